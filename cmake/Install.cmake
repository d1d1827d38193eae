# What `cmake --install build --prefix DIR` puts into DIR, for people who
# copy the drivers into a firmware's or a boot manager's drivers folder
# (docs/using-the-drivers.md describes it):
#   drivers_<arch>/sectorgate.efi, recordpost.efi   x64, aa64 and ia32, in
#                            folders named as refind names its driver folders
#   u-boot/boot.cmd          the U-Boot boot script that starts drivers and a loader
#   u-boot/boot.scr          the same, made by mkimage, ready for a FAT partition
#   u-boot/enable_sse.efi    x86-64: turns SSE on for the images that need it
#   SHA256SUMS               every file above, as `sha256sum -c` reads it
# The boot test copies its files from such a tree, so what is installed is
# what boots.

find_program(MKIMAGE mkimage REQUIRED)

set(BOOT_SCRIPT_SOURCE ${PROJECT_SOURCE_DIR}/firmware_test/boot/boot.cmd)
set(BOOT_SCRIPT_IMAGE ${CMAKE_BINARY_DIR}/u-boot/boot.scr)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/u-boot)
# A script image's processor field is not looked at when U-Boot runs it
# (the boot test runs this one on x86-64 and AArch64).
add_custom_command(
  OUTPUT ${BOOT_SCRIPT_IMAGE}
  # mkimage stamps the image with SOURCE_DATE_EPOCH when given, else the time.
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${MKIMAGE} -A arm64 -O linux -T script -C none -n boot -d ${BOOT_SCRIPT_SOURCE} ${BOOT_SCRIPT_IMAGE}
  DEPENDS ${BOOT_SCRIPT_SOURCE}
  COMMENT "Making u-boot/boot.scr"
  VERBATIM)
add_custom_target(boot_script ALL DEPENDS ${BOOT_SCRIPT_IMAGE})

set(installed_files)
foreach(arch IN LISTS EFI_ARCHES)
  foreach(driver sectorgate recordpost)
    install(FILES ${EFI_IMAGE_DIR}/${arch}/${driver}.efi DESTINATION drivers_${arch})
    list(APPEND installed_files drivers_${arch}/${driver}.efi)
  endforeach()
endforeach()
install(FILES ${BOOT_SCRIPT_SOURCE} ${BOOT_SCRIPT_IMAGE} ${EFI_IMAGE_DIR}/x64/enable_sse.efi DESTINATION u-boot)
list(APPEND installed_files u-boot/boot.cmd u-boot/boot.scr u-boot/enable_sse.efi)

# Written after the files, from the installed copies.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(sums \"\")
  foreach(file ${installed_files})
    file(SHA256 \"\${root}/\${file}\" hash)
    string(APPEND sums \"\${hash}  \${file}\\n\")
  endforeach()
  file(WRITE \"\${root}/SHA256SUMS\" \"\${sums}\")
  message(STATUS \"Installing: \${root}/SHA256SUMS\")
")

# The install test, and the tree it leaves, which the boot tests copy from.
set(INSTALL_TEST_PREFIX ${CMAKE_BINARY_DIR}/install-test)
add_test(NAME install.layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${INSTALL_TEST_PREFIX}
          -DIMAGE_DIR=${EFI_IMAGE_DIR} "-DARCHES=${EFI_ARCHES}" -DBOOT_SCRIPT_IMAGE=${BOOT_SCRIPT_IMAGE}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
set_tests_properties(install.layout PROPERTIES LABELS image TIMEOUT 60 FIXTURES_SETUP install_tree)
