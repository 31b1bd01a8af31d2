# Cross build for the unit's 32-bit ARM Linux (armhf), with Debian's cross
# compiler and the armhf multiarch -dev packages (scripts/bootstrap --armhf).
# Test programs run under qemu-user; ctest and gtest_discover_tests go through
# the emulator by themselves.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(KR40_ARMHF_SYSROOT /usr/arm-linux-gnueabihf)
find_program(KR40_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
# The test programs load the armhf multiarch libraries under / (glibc among
# them), so the loader must be the multiarch one too: the cross package's
# loader under the sysroot is another glibc build than the libc it would load,
# and with that pair pthread_create crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KR40_QEMU_ARM} -L /)

# Libraries, headers and package configs of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH ${KR40_ARMHF_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
