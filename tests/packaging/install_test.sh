#!/bin/sh
# Builds and installs the library into a scratch prefix, then builds the C
# round-trip program against the installed tree twice, once through
# pkg-config and once through the CMake package, and runs both.
# Usage: install_test.sh <source-dir> [cmake] [c-compiler]
set -eu
src=$(cd "$1" && pwd)
cmake=${2:-cmake}
cc=${3:-cc}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/lexora-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }

step "configure, build and install into $prefix"
"$cmake" -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DLEXORA_BUILD_TESTS=OFF -DLEXORA_BUILD_TOOLS=OFF -DLEXORA_SANITIZE=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/build" -j 4 > "$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
"$cmake" --install "$work/build" --prefix "$prefix"

test -f "$prefix/include/lexora.h"
pc=$(find "$prefix" -name lexora.pc | head -n 1)
test -n "$pc" || { echo "lexora.pc not installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
test -e "$libdir/liblexora.so.0" || { echo "liblexora.so.0 not in $libdir"; exit 1; }

step "build with pkg-config"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs lexora)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$here/c_api_test.c" -o "$work/with_pkgconfig" $flags
LD_LIBRARY_PATH=$libdir "$work/with_pkgconfig"

step "build with find_package(lexora)"
mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(lexora_consumer LANGUAGES C)
find_package(lexora REQUIRED)
add_executable(with_cmake "$here/c_api_test.c")
target_link_libraries(with_cmake PRIVATE lexora::lexora)
EOF
"$cmake" -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" > "$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; exit 1; }
"$cmake" --build "$work/consumer/build" > "$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log"; exit 1; }
LD_LIBRARY_PATH=$libdir "$work/consumer/build/with_cmake"

step "both consumers passed"
