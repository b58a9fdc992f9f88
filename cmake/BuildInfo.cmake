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

# Each linked library by its upstream project name and the version pkg-config reports.
set(QUORBIT_COMPONENT_PACKAGES
  "openssl=openssl"
  "curl=libcurl"
  "gmime=gmime-3.0"
  "glib=glib-2.0"
  "qpdf=libqpdf"
  "expat=expat"
  "yaml-cpp=yaml-cpp"
  "fmt=fmt"
  "nlohmann-json=nlohmann_json"
  "zlib=zlib"
  "libjpeg-turbo=libjpeg")
set(QUORBIT_COMPONENT_ENTRIES "")
foreach(entry IN LISTS QUORBIT_COMPONENT_PACKAGES)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 upstream)
  list(GET pair 1 module)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --modversion ${module}
    OUTPUT_VARIABLE module_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND NOT module_version STREQUAL "")
    string(APPEND QUORBIT_COMPONENT_ENTRIES "    {\"${upstream}\", \"v${module_version}\"},\n")
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_record.cpp.in
  ${PROJECT_BINARY_DIR}/generated/build_record.cpp @ONLY)
