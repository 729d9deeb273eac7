#!/usr/bin/env bash
# Builds the library with clang's lock checks (-Wthread-safety, as errors): a
# field marked GUARDED_BY reached without its lock, a REQUIRES function called
# without the lock it names, or a lock left held at the end of a scope fails
# the build. It only builds; nothing runs.
#
#   scripts/check-locks.sh          the library (what CI checks)
#   scripts/check-locks.sh all      the library, its tests and its tools
#
# Environment:
#   LOCKS_BUILD_DIR  build folder (default: build-clang)
#   JOBS             parallel build jobs (default: nproc)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

what=${1:-library}
[[ "$what" == library || "$what" == all ]] || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

bash scripts/install-deps.sh

build_dir=${LOCKS_BUILD_DIR:-build-clang}
jobs=${JOBS:-$(nproc)}
tests=OFF
[[ "$what" == all ]] && tests=ON

# Debug: the checks are the same at any optimisation, and -O0 builds fastest.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_THREAD_SAFETY=ON \
    -DTAVRIN_BUILD_TESTS="$tests" -DTAVRIN_BUILD_BENCHMARKS="$tests" >/dev/null
if [[ "$what" == all ]]; then
    cmake --build "$build_dir" -j "$jobs"
else
    cmake --build "$build_dir" -j "$jobs" --target tavrin
fi
