# Cross build for the device: 32-bit ARM, hard-float, Debian's cross
# compiler. Programs and tests run under qemu-arm with the cross C library.
#
# Libraries of the target (zlib, OpenSSL for the tests) come from Debian's
# multiarch packages (zlib1g-dev:armhf, ...) in /usr/lib/arm-linux-gnueabihf;
# the library architecture below keeps the host's own out of every search.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(BUSPROBE_CROSS_PREFIX arm-linux-gnueabihf-)
set(CMAKE_C_COMPILER ${BUSPROBE_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${BUSPROBE_CROSS_PREFIX}g++)

set(BUSPROBE_SYSROOT /usr/arm-linux-gnueabihf)
find_program(BUSPROBE_QEMU_ARM qemu-arm REQUIRED)
# The C and C++ runtime come from the cross tree, next to its dynamic loader,
# even when Debian's multiarch libc6:armhf (pulled in by the -dev:armhf
# packages, often a newer release) sits in /lib/arm-linux-gnueabihf: that
# libc under the cross tree's loader crashes in fork and pthread_create.
set(BUSPROBE_EMULATOR_LIBRARY_PATH ${BUSPROBE_SYSROOT}/lib)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BUSPROBE_QEMU_ARM} -L ${BUSPROBE_SYSROOT}
    -E LD_LIBRARY_PATH=${BUSPROBE_EMULATOR_LIBRARY_PATH})

# Headers and libraries of the target only: the cross tree, and the system
# tree through its arm-linux-gnueabihf directories; build tools of the host.
set(CMAKE_FIND_ROOT_PATH ${BUSPROBE_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindOpenSSL asks it first) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
