# Runs PROGRAM with ARGS and fails unless it exits with EXPECTED and says
# something: on standard error when it fails, on standard output when not.
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL EXPECTED)
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit ${status}, expected ${EXPECTED}\n${out}${err}")
endif()
if(EXPECTED EQUAL 0 AND out STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: nothing on standard output")
endif()
if(NOT EXPECTED EQUAL 0 AND err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: no message on standard error")
endif()
