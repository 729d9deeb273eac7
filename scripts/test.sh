#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#
# Environment:
#   BUILD_DIR   build folder (default: build)
#   SANITIZE    address,undefined | thread | empty (default: empty)
#   TEST_LABEL  run only the tests with this CTest label (default: all)
#   JOBS        parallel build and test jobs (default: nproc)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
# Release, so that what users build (and -O3's extra warnings) is what the suite checks.
build_type=Release
[[ -n "${SANITIZE:-}" ]] && build_type=Debug

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DTAVRIN_SANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$build_dir" -j "$jobs"

ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300)
[[ -n "${TEST_LABEL:-}" ]] && ctest_args+=(-L "$TEST_LABEL")
ctest "${ctest_args[@]}"
