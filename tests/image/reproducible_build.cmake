# Configures a fresh build tree of the same sources, builds only the image
# targets there and requires each image to equal, byte for byte, the one in
# IMAGE_DIR. Run with -P; SOURCE_DIR, SCRATCH_DIR, IMAGE_DIR, TARGETS and
# GENERATOR come from the test definition.
file(REMOVE_RECURSE "${SCRATCH_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -G "${GENERATOR}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the second build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${SCRATCH_DIR}" --target ${TARGETS}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the second build of the images failed")
endif()
set(differing)
set(compared 0)
foreach(target IN LISTS TARGETS)
  string(REGEX REPLACE "_efi$" ".efi" name "${target}")
  # Every processor the target was built for.
  file(GLOB built RELATIVE "${IMAGE_DIR}" "${IMAGE_DIR}/*/${name}")
  foreach(image IN LISTS built)
    math(EXPR compared "${compared} + 1")
    execute_process(COMMAND cmp "${IMAGE_DIR}/${image}" "${SCRATCH_DIR}/images/${image}" RESULT_VARIABLE same)
    if(NOT same EQUAL 0)
      list(APPEND differing ${image})
    else()
      message(STATUS "${image}: identical in both builds")
    endif()
  endforeach()
endforeach()
if(compared EQUAL 0)
  message(FATAL_ERROR "no built image found under ${IMAGE_DIR}")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(differing)
  message(FATAL_ERROR "not reproducible: ${differing}")
endif()
