# Builds UEFI images with clang and lld-link, beside the host build of the
# same sources, for every processor the firmware runs on: x64 (PE32+,
# machine 0x8664), aa64 (PE32+, 0xAA64) and ia32 (PE32, 0x014C). Each image
# compiles its own copy of what it links, so two images never share an object.
# Images go to build/images/<arch>/, named by the UEFI short name of the
# processor.

find_program(EFI_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(EFI_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
set(EFI_ARCHES x64 aa64 ia32)
foreach(arch IN LISTS EFI_ARCHES)
  file(MAKE_DIRECTORY ${EFI_IMAGE_DIR}/${arch})
endforeach()

set(EFI_TARGET_x64 x86_64-unknown-windows)
set(EFI_TARGET_aa64 aarch64-unknown-windows)
set(EFI_TARGET_ia32 i686-unknown-windows)
set(EFI_MACHINE_x64 x64)
set(EFI_MACHINE_aa64 arm64)
set(EFI_MACHINE_ia32 x86)
# The red zone is an x86-64 notion: interrupts in firmware may use the stack
# below the stack pointer.
set(EFI_ARCH_FLAGS_x64 -mno-red-zone)
set(EFI_ARCH_FLAGS_aa64)
set(EFI_ARCH_FLAGS_ia32)

set(EFI_COMPILE_FLAGS
  -std=c++20 -Os
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mgeneral-regs-only -mno-stack-arg-probe
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror
  -I${PROJECT_SOURCE_DIR})

# Bytes on disk that a driver image may take, on every processor.
set(EFI_DRIVER_IMAGE_BUDGET 6144)

# add_efi_image(NAME ENTRY symbol SUBSYSTEM efi_boot_service_driver|efi_application
#               [BUDGET bytes] [ARCHES x64 aa64 ia32] SOURCES ...)
# Makes the target NAME_efi, which builds build/images/<arch>/NAME.efi for
# each processor in ARCHES (all three unless given). Each image also links
# what the compiler calls on its processor (EFI_RUNTIME_SOURCES_<arch>).
function(add_efi_image NAME)
  cmake_parse_arguments(ARG "" "ENTRY;SUBSYSTEM;BUDGET" "SOURCES;ARCHES" ${ARGN})
  if(NOT ARG_BUDGET AND ARG_SUBSYSTEM STREQUAL "efi_boot_service_driver")
    set(ARG_BUDGET ${EFI_DRIVER_IMAGE_BUDGET})
  elseif(NOT ARG_BUDGET)
    set(ARG_BUDGET 1048576)
  endif()
  if(NOT ARG_ARCHES)
    set(ARG_ARCHES ${EFI_ARCHES})
  endif()
  set(images)
  foreach(arch IN LISTS ARG_ARCHES)
    set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.efi.objects/${arch})
    set(objects)
    foreach(source IN LISTS ARG_SOURCES EFI_RUNTIME_SOURCES_${arch})
      get_filename_component(source ${source} ABSOLUTE)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      string(REPLACE "/" "_" stem ${relative})
      set(object ${object_dir}/${stem}.obj)
      add_custom_command(
        OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
        COMMAND ${EFI_CLANG} --target=${EFI_TARGET_${arch}} ${EFI_ARCH_FLAGS_${arch}} ${EFI_COMPILE_FLAGS}
                -MD -MF ${object}.d -c ${source} -o ${object}
        DEPENDS ${source}
        DEPFILE ${object}.d
        COMMENT "Compiling ${relative} for ${arch}/${NAME}.efi"
        VERBATIM)
      list(APPEND objects ${object})
    endforeach()

    set(image ${EFI_IMAGE_DIR}/${arch}/${NAME}.efi)
    add_custom_command(
      OUTPUT ${image}
      COMMAND ${EFI_LLD_LINK} /nologo /machine:${EFI_MACHINE_${arch}} /subsystem:${ARG_SUBSYSTEM}
              /entry:${ARG_ENTRY} /nodefaultlib /opt:ref /opt:icf /Brepro /out:${image} ${objects}
      COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -DARCH=${arch} -DBUDGET=${ARG_BUDGET} -DOBJDUMP=${EFI_OBJDUMP}
              -P ${PROJECT_SOURCE_DIR}/cmake/CheckEfiImage.cmake
      DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/cmake/CheckEfiImage.cmake
      COMMENT "Linking ${arch}/${NAME}.efi"
      VERBATIM)
    list(APPEND images ${image})
  endforeach()
  add_custom_target(${NAME}_efi ALL DEPENDS ${images})
endfunction()
