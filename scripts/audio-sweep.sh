#!/usr/bin/env bash
# The corrupted-file sweep: valid files of every format the engine decodes and
# damaged or crafted variants of each (truncated, bytes flipped, ranges zeroed
# or repeated, junk inserted, header fields at extreme values), each opened
# from its path and through file procedures, decoded, repositioned and
# analysed, under AddressSanitizer and UndefinedBehaviorSanitizer. It fails on
# any sanitizer report or crash, any decode that does not end within the
# time-out, any length that differs from what was decoded once the end was
# reached, and any impossible analysis result.
#
# Usage: scripts/audio-sweep.sh [FILE|DIR...]
#   With no arguments it makes the corpus; given files or folders (a fuzzer's
#   findings, say), it checks those as well.
#
# Environment:
#   BUILD_DIR    sanitizer build folder (default: build-asan)
#   PER_FORMAT   variants per original file (default: 40; the full sweep: 500)
#   SEED         corpus seed (default: 1)
#   JOBS         files checked at once (default: 6)
#   TIMEOUT      seconds one file may take before it counts as a hang (default: 120)
#   CORPUS       corpus folder (default: a fresh temporary folder)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build_dir=${BUILD_DIR:-build-asan}
jobs=${JOBS:-6}
corpus=${CORPUS:-$(mktemp -d "${TMPDIR:-/tmp}/audio-sweep.XXXXXX")}
logs=$corpus.logs

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=address,undefined >/dev/null
cmake --build "$build_dir" -j "$jobs" --target audio_sweep

# A report ends the checked file's process with a non-zero status.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:exitcode=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

tool=$build_dir/tests/sweep/audio_sweep
"$tool" make-corpus "$corpus" --per-format "${PER_FORMAT:-40}" --seed "${SEED:-1}"
"$tool" check --jobs "$jobs" --timeout "${TIMEOUT:-120}" --logs "$logs" "$corpus" "$@"
