# aarch64-linux-gnu.cmake -- builds for 64-bit ARM Linux with Debian's cross compiler, against
# arm64 libraries from Debian's multiarch packages, and runs what it builds under qemu-aarch64.
# SPDX-License-Identifier: MIT
#
# What it needs (scripts/packages-aarch64.txt): g++-aarch64-linux-gnu, whose libc6-dev-arm64-cross
# has the static C library; zlib1g-dev:arm64, libdeflate-dev:arm64, liblua5.3-dev:arm64 and
# libgtest-dev:arm64 (dpkg --add-architecture arm64 first); qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian keeps an arm64 package's libraries and CMake packages in /usr/lib/aarch64-linux-gnu and
# shares /usr/include; the cross compiler searches both. Programs run at build time (pkg-config,
# gzip) are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the arm64 modules only, never the host's .pc files of the same name.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# binfmt_misc may not be there to run aarch64 programs by themselves: the build names the
# emulator for whatever it runs (the packer at build time, the tests), by its full path since
# the tests hand it to execve.
find_program(QEMU_AARCH64 qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64}")
endif()
