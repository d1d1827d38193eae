# The host build as 32-bit x86 on a 64-bit x86 Linux host, so that the drivers
# run with a 32-bit UINTN and pointers, as in ia32 firmware. Needs gcc-multilib
# and g++-multilib. Usage: cmake -B build-32 --toolchain cmake/host-i386.cmake
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
