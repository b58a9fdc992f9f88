# Run with cmake -P: the Debian version made from each form of the build
# record's version, and that dpkg orders them as their releases are ordered.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DebianVersion.cmake)

set(failures 0)
foreach(case
    "v1.2.3=1.2.3"
    "v0.0.0-20261215120244-fa5fc0e2dee5=0.0.0~20261215120244.fa5fc0e2dee5"
    "v1.2.4-0.20261215120244-fa5fc0e2dee5=1.2.4~0.20261215120244.fa5fc0e2dee5"
    "v0.1.0+20261216143000.0123456789ab=0.1.0+20261216143000.0123456789ab"
    "v2.0.0-rc1=2.0.0~rc1"
    "(devel)=0~dev"
    "=0~dev"
    "dev=0~dev"
    "v1.2.3_bad=0~dev")
  string(FIND "${case}" "=" eq)
  string(SUBSTRING "${case}" 0 ${eq} input)
  math(EXPR rest "${eq} + 1")
  string(SUBSTRING "${case}" ${rest} -1 expected)
  quorbit_debian_version(got "${input}")
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "\"${input}\" gives \"${got}\", want \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# Each version must sort before the next: devel builds, pre-releases, a
# release, the builds after it, the next release.
find_program(DPKG dpkg)
if(DPKG)
  set(ordered
    "(devel)"
    "v0.0.0-20261215120244-fa5fc0e2dee5"
    "v0.0.0-20261216080000-0123456789ab"
    "v1.2.3"
    "v1.2.3+20261216143000.0123456789ab"
    "v1.2.3+20261217080000.fedcba987654"
    "v1.2.4-0.20261215120244-fa5fc0e2dee5"
    "v1.2.4"
    "v1.10.0")
  set(previous "")
  foreach(input IN LISTS ordered)
    quorbit_debian_version(v "${input}")
    if(previous)
      execute_process(COMMAND ${DPKG} --compare-versions "${previous}" lt "${v}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(SEND_ERROR "dpkg does not order ${previous} before ${v}")
        math(EXPR failures "${failures} + 1")
      endif()
    endif()
    set(previous "${v}")
  endforeach()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
