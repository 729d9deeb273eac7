#!/usr/bin/env bash
# Fails unless the shared library exports exactly the functions that the
# public header declares (all of them tavrin_*, and the expected number of
# them), nothing else, under the SONAME libtavrin.so.1.
set -euo pipefail
lib=$1
header=$2
expected=$3
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [[ -z "$symbols" ]]; then
    echo "no exported symbols in $lib"
    exit 1
fi
stray=$(grep -v '^tavrin_' <<<"$symbols" || true)
if [[ -n "$stray" ]]; then
    echo "symbols exported besides tavrin_*:"
    echo "$stray"
    exit 1
fi
declared=$(grep '^TAVRIN_EXPORT' "$header" | grep -oE 'tavrin_[a-z0-9_]+\(' | tr -d '(' | sort -u)
if [[ "$symbols" != "$declared" ]]; then
    echo "exports and header differ (< exported only, > declared only):"
    diff <(echo "$symbols") <(echo "$declared") | grep '^[<>]' || true
    exit 1
fi
count=$(wc -l <<<"$symbols")
if [[ "$count" -ne "$expected" ]]; then
    echo "$count functions exported, $expected expected"
    exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
if [[ "$soname" != "libtavrin.so.1" ]]; then
    echo "SONAME is '$soname', not libtavrin.so.1"
    exit 1
fi
echo "exports: $count tavrin_ functions, all declared in tavrin.h, SONAME $soname"
