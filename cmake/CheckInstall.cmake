# The install test: runs `cmake --install BUILD_DIR --prefix PREFIX` into an
# empty PREFIX, as the user guide says, and checks the tree: exactly the
# files of the layout, each image the same bytes as the build's and made for
# the processor its folder names, and a SHA256SUMS that `sha256sum -c`
# accepts and that lists every other file once.
# Inputs: BUILD_DIR, PREFIX, IMAGE_DIR, ARCHES (list), BOOT_SCRIPT_IMAGE.

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

# PE machine field of each processor's images.
set(machine_x64 "6486")
set(machine_aa64 "64aa")
set(machine_ia32 "4c01")

set(expected SHA256SUMS u-boot/boot.cmd u-boot/boot.scr u-boot/enable_sse.efi)
set(copies "u-boot/boot.scr=${BOOT_SCRIPT_IMAGE}" "u-boot/enable_sse.efi=${IMAGE_DIR}/x64/enable_sse.efi")
set(problems "")
foreach(arch IN LISTS ARCHES)
  foreach(driver sectorgate recordpost)
    set(file drivers_${arch}/${driver}.efi)
    list(APPEND expected ${file})
    list(APPEND copies "${file}=${IMAGE_DIR}/${arch}/${driver}.efi")
    if(EXISTS "${PREFIX}/${file}")
      # e_lfanew at 0x3C, then "PE\0\0" and the 2-byte machine field.
      file(READ "${PREFIX}/${file}" lfanew OFFSET 60 LIMIT 4 HEX)
      string(SUBSTRING "${lfanew}" 0 2 low)
      string(SUBSTRING "${lfanew}" 2 2 high)
      math(EXPR header "0x${high}${low}")
      math(EXPR machine_offset "${header} + 4")
      file(READ "${PREFIX}/${file}" machine OFFSET ${machine_offset} LIMIT 2 HEX)
      if(NOT machine STREQUAL "${machine_${arch}}")
        string(APPEND problems "${file}: PE machine bytes ${machine}, expected ${machine_${arch}}\n")
      endif()
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE found RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  string(APPEND problems "installed: ${found}\nexpected:  ${expected}\n")
endif()

foreach(pair IN LISTS copies)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 source)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${PREFIX}/${file}" "${source}" RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    string(APPEND problems "${file} differs from ${source}\n")
  endif()
endforeach()

file(STRINGS "${PREFIX}/SHA256SUMS" lines)
set(listed "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]+  (.+)$")
    string(APPEND problems "SHA256SUMS line not in sha256sum's form: ${line}\n")
    continue()
  endif()
  list(APPEND listed "${CMAKE_MATCH_1}")
endforeach()
set(want_listed ${expected})
list(REMOVE_ITEM want_listed SHA256SUMS)
list(SORT listed)
if(NOT listed STREQUAL want_listed)
  string(APPEND problems "SHA256SUMS lists ${listed}, expected ${want_listed}\n")
endif()
execute_process(COMMAND sha256sum -c SHA256SUMS WORKING_DIRECTORY "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  string(APPEND problems "sha256sum -c SHA256SUMS failed:\n${output}")
endif()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH expected count)
message(STATUS "install tree ${PREFIX}: ${count} files as documented, SHA256SUMS checked")
