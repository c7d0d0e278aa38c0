# Runs PROGRAM with ARGS and fails unless it exits with EXPECTED and says why.
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL EXPECTED)
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit ${status}, expected ${EXPECTED}\n${out}${err}")
endif()
if(err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: no message on standard error")
endif()
