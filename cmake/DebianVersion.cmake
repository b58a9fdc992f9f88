# A Debian version from the build record's: "v1.2.3" -> 1.2.3; a pre-release
# such as "v1.2.4-0.20261215120244-fa5fc0e2dee5" -> 1.2.4~0.20261215120244.fa5fc0e2dee5,
# which sorts before 1.2.4 as it should; "(devel)" -> 0~dev.
function(quorbit_debian_version out version)
  string(REGEX REPLACE "^v" "" v "${version}")
  string(FIND "${v}" "-" dash)
  if(dash GREATER -1)
    string(SUBSTRING "${v}" 0 ${dash} release)
    math(EXPR rest_start "${dash} + 1")
    string(SUBSTRING "${v}" ${rest_start} -1 prerelease)
    string(REPLACE "-" "." prerelease "${prerelease}")
    set(v "${release}~${prerelease}")
  endif()
  if(NOT v MATCHES "^[0-9][A-Za-z0-9.+~]*$")
    set(v "0~dev")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
