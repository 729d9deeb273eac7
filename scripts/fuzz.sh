#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz and runs one, or all, of them.
#
#   scripts/fuzz.sh NAME SECONDS   run harness NAME (fuzz_NAME) for SECONDS
#   scripts/fuzz.sh all SECONDS    run every harness for SECONDS each
#   scripts/fuzz.sh list           print the harnesses' names
#
# Each run starts from the harness's kept inputs (tests/fuzz/corpus/NAME), the
# seeds made at build time (BUILD/tests/fuzz/seeds/NAME) and what earlier runs
# found (BUILD/fuzz-corpus/NAME, where new inputs go). A crash, a sanitizer
# report, a leak, a hang (-timeout) or an allocation beyond the memory limit
# stops the run with a non-zero status and leaves the input in
# BUILD/fuzz-artifacts/NAME/; mend the fault and copy the input into
# tests/fuzz/corpus/NAME/ as a regression case.
#
# Environment:
#   FUZZ_BUILD_DIR   build folder (default: build-fuzz)
#   FUZZ_PARALLEL    harnesses run at once by "all" (default: 1)
#   FUZZ_TIMEOUT     seconds one input may take before it counts as a hang (default: 25)
#   FUZZ_RSS_MB      memory limit of one harness in MiB (default: 2048)
#   JOBS             parallel build jobs (default: nproc)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[[ $# -ge 1 ]] || usage
name=$1
seconds=${2:-}
[[ "$name" == list || "$seconds" =~ ^[0-9]+$ ]] || usage

bash scripts/install-deps.sh

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-1}
timeout=${FUZZ_TIMEOUT:-25}
rss_mb=${FUZZ_RSS_MB:-2048}

if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAVRIN_BUILD_FUZZERS=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCHMARKS=OFF >/dev/null
else
    cmake "$build_dir" >/dev/null
fi
list_file="$build_dir/tests/fuzz/fuzzers.txt"
mapfile -t names < <(grep -v '^$' "$list_file")

if [[ "$name" == list ]]; then
    printf '%s\n' "${names[@]}"
    exit 0
fi
if [[ "$name" == all ]]; then
    cmake --build "$build_dir" -j "$jobs" --target fuzzers
else
    printf '%s\n' "${names[@]}" | grep -qx "$name" || { echo "fuzz.sh: no harness named $name" >&2; exit 2; }
    cmake --build "$build_dir" -j "$jobs" --target "fuzz_$name" "fuzz_seeds_$name"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Runs one harness; its output goes to BUILD/fuzz-logs/NAME.log.
run_one() {
    local harness=$1
    local work="$build_dir/fuzz-corpus/$harness"
    local artifacts="$build_dir/fuzz-artifacts/$harness"
    local log="$build_dir/fuzz-logs/$harness.log"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    local dirs=("$work")
    [[ -d "tests/fuzz/corpus/$harness" ]] && dirs+=("tests/fuzz/corpus/$harness")
    [[ -d "$build_dir/tests/fuzz/seeds/$harness" ]] && dirs+=("$build_dir/tests/fuzz/seeds/$harness")
    local options=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb"
        -artifact_prefix="$artifacts/" -print_final_stats=1)
    [[ -f "tests/fuzz/dict/$harness.dict" ]] && options+=(-dict="tests/fuzz/dict/$harness.dict")
    if [[ -f "tests/fuzz/options/$harness.options" ]]; then
        mapfile -t extra < <(grep -v '^\s*\(#\|$\)' "tests/fuzz/options/$harness.options")
        options+=("${extra[@]}")
    fi
    echo "fuzz: $harness for ${seconds}s"
    if "$build_dir/tests/fuzz/fuzz_$harness" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $harness /" || true
        return 0
    fi
    echo "fuzz: $harness FAILED; the input is in $artifacts/, the output in $log" >&2
    tail -n 60 "$log" >&2
    return 1
}

if [[ "$name" != all ]]; then
    run_one "$name"
    exit
fi

failed=0
running=0
for harness in "${names[@]}"; do
    run_one "$harness" &
    running=$((running + 1))
    if [[ $running -ge $parallel ]]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [[ $running -gt 0 ]]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
