# Builds PE32+ x86-64 UEFI images with clang and lld-link, beside the host
# build of the same sources. Each image compiles its own copy of what it
# links, so two images never share an object.

find_program(EFI_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(EFI_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${EFI_IMAGE_DIR})

set(EFI_COMPILE_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -Os
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -mgeneral-regs-only -mno-stack-arg-probe
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror
  -I${PROJECT_SOURCE_DIR})

# Bytes on disk that a driver image may take.
set(EFI_DRIVER_IMAGE_BUDGET 6144)

# add_efi_image(NAME ENTRY symbol SUBSYSTEM efi_boot_service_driver|efi_application
#               [BUDGET bytes] SOURCES ...)
function(add_efi_image NAME)
  cmake_parse_arguments(ARG "" "ENTRY;SUBSYSTEM;BUDGET" "SOURCES" ${ARGN})
  if(NOT ARG_BUDGET AND ARG_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set(ARG_BUDGET ${EFI_DRIVER_IMAGE_BUDGET})
  elseif(NOT ARG_BUDGET)
    set(ARG_BUDGET 1048576)
  endif()
  set(objects)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" stem ${relative})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.efi.objects/${stem}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.efi.objects
      COMMAND ${EFI_CLANG} ${EFI_COMPILE_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for ${NAME}.efi"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(image ${EFI_IMAGE_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY} /nodefaultlib
            /opt:ref /opt:icf /Brepro /out:${image} ${objects}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -DBUDGET=${ARG_BUDGET} -DOBJDUMP=${EFI_OBJDUMP}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckEfiImage.cmake
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/CheckEfiImage.cmake
    COMMENT "Linking ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_efi ALL DEPENDS ${image})
  set_property(TARGET ${NAME}_efi PROPERTY EFI_IMAGE ${image})
endfunction()
