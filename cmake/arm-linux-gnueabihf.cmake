# Cross build for the device: 32-bit ARM, hard-float. By default Debian's
# cross compiler; a vendor toolchain through the cache variables below (see
# docs/device.md, "Build for your board"). With the tests on, programs and tests
# run under qemu-arm with the target's C library.
#
# Libraries of the target (zlib, OpenSSL for the tests and for busbridge's
# TLS) come from Debian's multiarch packages (zlib1g-dev:armhf, ...) in
# /usr/lib/arm-linux-gnueabihf; the library architecture below keeps the
# host's own out of every search.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(BUSPROBE_CROSS_PREFIX arm-linux-gnueabihf- CACHE STRING
    "The cross tools' prefix, a path or a name on PATH: PREFIXgcc, PREFIXg++, PREFIXstrip, ...")
# A board's own root given to the compiler (-DCMAKE_SYSROOT=DIR, --sysroot)
# is the target's root; Debian's cross compiler has its tree built in.
if(CMAKE_SYSROOT)
  set(busprobe_root ${CMAKE_SYSROOT})
else()
  set(busprobe_root /usr/arm-linux-gnueabihf)
endif()
set(BUSPROBE_SYSROOT ${busprobe_root} CACHE PATH
    "The target's root: its headers and libraries, and the C library qemu-arm runs the tests with")
# try_compile projects read this file again and see the two as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BUSPROBE_CROSS_PREFIX BUSPROBE_SYSROOT)

# A compiler given on the command line (-DCMAKE_CXX_COMPILER=...) is the
# one used; binutils are then found beside it under its own prefix.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${BUSPROBE_CROSS_PREFIX}gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${BUSPROBE_CROSS_PREFIX}g++)
endif()

# Only the tests need the emulator (tests/CMakeLists.txt asks for it).
find_program(BUSPROBE_QEMU_ARM qemu-arm)
if(BUSPROBE_QEMU_ARM)
  # The C and C++ runtime come from the target's root, next to its dynamic
  # loader, even when Debian's multiarch libc6:armhf (pulled in by the
  # -dev:armhf packages, often a newer release) sits in
  # /lib/arm-linux-gnueabihf: that libc under the cross tree's loader
  # crashes in fork and pthread_create.
  set(BUSPROBE_EMULATOR_LIBRARY_PATH ${BUSPROBE_SYSROOT}/lib)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BUSPROBE_QEMU_ARM} -L ${BUSPROBE_SYSROOT}
      -E LD_LIBRARY_PATH=${BUSPROBE_EMULATOR_LIBRARY_PATH})
endif()

# Headers and libraries of the target only: its root, and the system tree
# through its arm-linux-gnueabihf directories; build tools of the host.
set(CMAKE_FIND_ROOT_PATH ${BUSPROBE_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindOpenSSL asks it first; busbridge is built where it finds
# OpenSSL) reads the target's .pc files only: the board's root's, their
# -I and -L put under that root, else Debian's multiarch ones
# (libssl-dev:armhf). Never the build machine's, nor those its
# PKG_CONFIG_PATH names.
if(CMAKE_SYSROOT)
  string(JOIN : busprobe_pc_dirs ${busprobe_root}/usr/lib/arm-linux-gnueabihf/pkgconfig
         ${busprobe_root}/usr/lib/pkgconfig ${busprobe_root}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} ${busprobe_pc_dirs})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${busprobe_root})
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()
unset(ENV{PKG_CONFIG_PATH})
