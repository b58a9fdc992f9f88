# The program's version in semantic-version form, from the one set in
# project(VERSION ...). A build of the commit tagged v<version> is that
# release; any other commit gets its commit time and hash as a suffix: before
# the release's tag exists the build is a pre-release of it
# ("v0.1.0-0.<time>-<hash>", sorting before 0.1.0), after it a later build
# ("v0.1.0+<time>.<hash>", sorting after). A source tree without git is taken
# for the release it names.
function(quorbit_program_version out source_dir release)
  set(version "v${release}")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${source_dir}/.git")
    set(release_tag "v${release}")
    execute_process(COMMAND ${GIT_EXECUTABLE} tag --points-at HEAD --list ${release_tag}
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE tag_at_head
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd%n%H --date=format-local:%Y%m%d%H%M%S
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE head_info
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE head_rc)
    if(NOT tag_at_head STREQUAL release_tag AND head_rc EQUAL 0 AND NOT head_info STREQUAL "")
      string(REPLACE "\n" ";" head_info "${head_info}")
      list(GET head_info 0 commit_time)
      list(GET head_info 1 commit_hash)
      string(SUBSTRING "${commit_hash}" 0 12 commit_prefix)
      execute_process(COMMAND ${GIT_EXECUTABLE} merge-base --is-ancestor ${release_tag} HEAD
        WORKING_DIRECTORY ${source_dir} RESULT_VARIABLE released_rc OUTPUT_QUIET ERROR_QUIET)
      if(released_rc EQUAL 0)
        set(version "v${release}+${commit_time}.${commit_prefix}")
      else()
        set(version "v${release}-0.${commit_time}-${commit_prefix}")
      endif()
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
