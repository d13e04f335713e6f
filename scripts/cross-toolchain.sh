#!/usr/bin/env bash
# Prints the common part of a CMake toolchain file for a cross build against a sysroot of
# Debian packages (scripts/sysroot.sh): compilers, library architecture, and every library,
# header and package looked up in the sysroot only. The caller appends its own flags.
#
#   scripts/cross-toolchain.sh PROCESSOR CC CXX TRIPLET SYSROOT
set -euo pipefail
[ "$#" -eq 5 ] || { echo "usage: cross-toolchain.sh PROCESSOR CC CXX TRIPLET SYSROOT" >&2; exit 2; }
cat <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $1)
set(CMAKE_C_COMPILER $2)
set(CMAKE_CXX_COMPILER $3)
set(CMAKE_LIBRARY_ARCHITECTURE $4)
set(CMAKE_FIND_ROOT_PATH $5)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
