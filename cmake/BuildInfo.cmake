# Writes the build record at configure time: the program's version and the
# version of every library the executable links.

include(${CMAKE_CURRENT_LIST_DIR}/ProgramVersion.cmake)
quorbit_program_version(QUORBIT_VERSION "${PROJECT_SOURCE_DIR}" "${PROJECT_VERSION}")
# The same version as Debian writes it; --version, the man page and the
# package all show this form.
include(${CMAKE_CURRENT_LIST_DIR}/DebianVersion.cmake)
quorbit_debian_version(QUORBIT_DEBIAN_VERSION "${QUORBIT_VERSION}")

# Each linked library: its upstream project name, its pkg-config module and the
# Debian source package that ships it. The record keeps the version pkg-config
# reports and the shared library's soname, by which the self-check finds the
# library the program loads at run time (none for header-only parts).
set(QUORBIT_COMPONENT_PACKAGES
  "openssl=openssl=openssl"
  "curl=libcurl=curl"
  "gmime=gmime-3.0=gmime"
  "glib=glib-2.0=glib2.0"
  "qpdf=libqpdf=qpdf"
  "expat=expat=expat"
  "yaml-cpp=yaml-cpp=yaml-cpp"
  "fmt=fmt=fmtlib"
  "nlohmann-json=nlohmann_json=nlohmann-json3"
  "zlib=zlib=zlib"
  "libjpeg-turbo=libjpeg=libjpeg-turbo")
set(QUORBIT_COMPONENT_ENTRIES "")
foreach(entry IN LISTS QUORBIT_COMPONENT_PACKAGES)
  string(REPLACE "=" ";" fields "${entry}")
  list(GET fields 0 upstream)
  list(GET fields 1 module)
  list(GET fields 2 debian_source)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --modversion ${module}
    OUTPUT_VARIABLE module_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR module_version STREQUAL "")
    continue()
  endif()
  # The first library the module links ("-lssl -lcrypto": libssl) and its soname.
  set(soname "")
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs-only-l ${module}
    OUTPUT_VARIABLE module_libs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=libdir ${module}
    OUTPUT_VARIABLE module_libdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(module_libs MATCHES "^-l([^ ]+)" AND CMAKE_OBJDUMP)
    set(library_file "${module_libdir}/lib${CMAKE_MATCH_1}.so")
    if(EXISTS "${library_file}")
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${library_file}"
        OUTPUT_VARIABLE dynamic_section ERROR_QUIET)
      if(dynamic_section MATCHES "SONAME +([^\n ]+)")
        set(soname "${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
  string(APPEND QUORBIT_COMPONENT_ENTRIES
    "    {\"${upstream}\", \"v${module_version}\", \"${soname}\", \"${debian_source}\"},\n")
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_record.cpp.in
  ${PROJECT_BINARY_DIR}/generated/build_record.cpp @ONLY)
