#!/usr/bin/env bash
# Fails when the shared library exports any symbol other than tavrin_*.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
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
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
if [[ "$soname" != "libtavrin.so.1" ]]; then
    echo "SONAME is '$soname', not libtavrin.so.1"
    exit 1
fi
echo "exports: $(wc -l <<<"$symbols") tavrin_ symbols, SONAME $soname"
