# write_if_changed(FILE TEXT): writes TEXT into FILE only when it differs,
# so that what depends on FILE is not rebuilt for nothing.
function(write_if_changed file text)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()
