# Run after each link: an image over its size budget, or one that uses an SSE
# register (firmware may run with SSE disabled), fails the build and is removed
# so that the next build links it again.
file(SIZE "${IMAGE}" size)
if(size GREATER BUDGET)
  file(REMOVE "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} is ${size} bytes, over its budget of ${BUDGET}")
endif()

execute_process(COMMAND "${OBJDUMP}" -d "${IMAGE}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${IMAGE}")
  message(FATAL_ERROR "cannot disassemble ${IMAGE}")
endif()
string(REGEX MATCH "[^\n]*%[xyz]mm[0-9]+[^\n]*" vector_use "${listing}")
if(vector_use)
  file(REMOVE "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} uses a vector register: ${vector_use}")
endif()
