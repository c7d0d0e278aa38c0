# Writes the version header: the project's version and the commit the
# sources came from ("+" when the work tree differed from it). Run at every
# build, so that the commit is never stale; the header is rewritten only
# when its text changes.
#   cmake -DSOURCE=DIR -DOUT=FILE -DVERSION=X.Y.Z -P version.cmake
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    set(commit ${head})
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      string(APPEND commit "+")
    endif()
  endif()
endif()
set(text "// Made by cmake/version.cmake.\n#pragma once\n#define ANC_VERSION \"${VERSION}\"\n#define ANC_COMMIT \"${commit}\"\n")
include(${CMAKE_CURRENT_LIST_DIR}/write-if-changed.cmake)
write_if_changed(${OUT} "${text}")
