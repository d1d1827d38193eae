# Run after each link: an image over its size budget, or one that uses a
# floating-point or vector register (firmware may run with them disabled, as
# U-Boot does with SSE on x86), fails the build and is removed so that the
# next build links it again. ARCH is the image's UEFI processor name.
file(SIZE "${IMAGE}" size)
if(size GREATER BUDGET)
  file(REMOVE "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} is ${size} bytes, over its budget of ${BUDGET}")
endif()

execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${IMAGE}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${IMAGE}")
  message(FATAL_ERROR "cannot disassemble ${IMAGE}")
endif()
if(ARCH STREQUAL "aa64")
  # v0-v31 and their scalar views q, d, s, h and b, among the operands that
  # follow the mnemonic's tab.
  set(vector_register "\t[^\n]*[\t ,{[][vqdshb]([0-9]|[12][0-9]|3[01])([].,} ]|\n|$)")
else()
  # SSE/AVX (xmm, ymm, zmm) and MMX (mm) registers, and any x87 instruction
  # (every x87 mnemonic begins with f; no other x86 one does).
  set(vector_register "(%[xyz]?mm[0-9]+|\tf[a-z0-9]*(\t|\n|$))")
endif()
string(REGEX MATCH "[^\n]*${vector_register}[^\n]*" vector_use "${listing}")
if(vector_use)
  file(REMOVE "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} uses a vector or floating-point register: ${vector_use}")
endif()
