#!/usr/bin/env bash
# The library as a consumer sees it: installs a built tree into a temporary
# prefix, checks that the public header is the only header installed, then
# builds the small C host of tests/consumer against that prefix twice, once
# with pkg-config and once with CMake's find_package(tavrin), with the same
# #include line, and runs both.
#
# Usage: scripts/check-consumer.sh [BUILD_DIR]   (default: build; already built,
# without sanitizers, whose runtimes a plain C program does not load)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$top/build}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "check-consumer: $*" >&2
    exit 1
}

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

headers=$(cd "$prefix/include" && find . -type f | sort)
[[ "$headers" == "./tavrin/tavrin.h" ]] || fail "installed headers are not just tavrin/tavrin.h:"$'\n'"$headers"

pc=$(find "$prefix" -name tavrin.pc -print -quit)
[[ -n "$pc" ]] || fail "no tavrin.pc installed"
export PKG_CONFIG_PATH=${pc%/*}
libdir=$(pkg-config --variable=libdir tavrin)
[[ -f "$libdir/libtavrin.so" ]] || fail "pkg-config's libdir $libdir holds no libtavrin.so"

# pkg-config, as a Makefile would use it.
# shellcheck disable=SC2046 # the flags are meant to split into words
cc -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags tavrin) \
    "$top/tests/consumer/consumer.c" -o "$work/consumer-pkgconfig" \
    $(pkg-config --libs tavrin) -Wl,-rpath,"$libdir"
"$work/consumer-pkgconfig" || fail "the consumer built with pkg-config failed"

# find_package(tavrin), as a CMake project would use it.
cmake -S "$top/tests/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" || fail "the consumer built with find_package failed"
