# Writes the build record at configure time: the program's version, derived
# from git, and the version of every library the executable links.

set(QUORBIT_VERSION "(devel)")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match --match "v[0-9]*" HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE exact_tag
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE exact_rc)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd%n%H --date=format-local:%Y%m%d%H%M%S
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE head_info
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE head_rc)
  if(exact_rc EQUAL 0 AND NOT exact_tag STREQUAL "")
    set(QUORBIT_VERSION "${exact_tag}")
  elseif(head_rc EQUAL 0 AND NOT head_info STREQUAL "")
    string(REPLACE "\n" ";" head_info "${head_info}")
    list(GET head_info 0 commit_time)
    list(GET head_info 1 commit_hash)
    string(SUBSTRING "${commit_hash}" 0 12 commit_prefix)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --abbrev=0 --match "v[0-9]*" HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE last_tag
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE last_rc)
    if(last_rc EQUAL 0 AND last_tag MATCHES "^v([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
      math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
      set(QUORBIT_VERSION "v${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}-0.${commit_time}-${commit_prefix}")
    else()
      set(QUORBIT_VERSION "v0.0.0-${commit_time}-${commit_prefix}")
    endif()
  endif()
endif()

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
