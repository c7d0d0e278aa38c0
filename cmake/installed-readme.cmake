# Writes the README the Debian package installs: the source tree's, speaking
# of the installed programs. Its set-up section (building from source) gives
# way to START, the Windows section (the zip, the cross build) goes, and the
# programs are named as the PATH has them, not by their place in a build.
#   cmake -DSOURCE=README.md -DSTART=FILE -DOUT=FILE -P installed-readme.cmake
file(READ ${SOURCE} text)
file(READ ${START} start)
string(STRIP "${start}" start)

# The section whose heading begins with HEADING: where it starts and where the
# next one does (the end of the text for the last).
function(find_section text heading begin_var end_var)
  string(FIND "${text}" "\n## ${heading}" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "${SOURCE} has no section '## ${heading}...': cmake/installed-readme.cmake "
                        "makes the package's README from it")
  endif()
  math(EXPR after "${begin} + 4")
  string(SUBSTRING "${text}" ${after} -1 rest)
  string(FIND "${rest}" "\n## " next)
  if(next EQUAL -1)
    string(LENGTH "${text}" end)
  else()
    math(EXPR end "${after} + ${next}")
  endif()
  set(${begin_var} ${begin} PARENT_SCOPE)
  set(${end_var} ${end} PARENT_SCOPE)
endfunction()

# text with [begin, end) replaced by WITH.
function(splice text begin end with out_var)
  string(SUBSTRING "${text}" 0 ${begin} head)
  string(SUBSTRING "${text}" ${end} -1 tail)
  set(${out_var} "${head}${with}${tail}" PARENT_SCOPE)
endfunction()

find_section("${text}" "Set up" begin end)
splice("${text}" ${begin} ${end} "\n${start}\n" text)
find_section("${text}" "Windows" begin end)
splice("${text}" ${begin} ${end} "" text)

string(REPLACE "build/bin/anc-" "anc-" text "${text}")
string(REPLACE "`build/bin/anc_bench`" "a source build's `anc_bench`" text "${text}")
string(REPLACE "tools/try-on-sound-server.sh" "anc-try-on-sound-server" text "${text}")

include(${CMAKE_CURRENT_LIST_DIR}/write-if-changed.cmake)
write_if_changed(${OUT} "${text}")
