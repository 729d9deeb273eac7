#!/usr/bin/env bash
# Fails when a source file of the project is not laid out as .clang-format says.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
git ls-files '*.h' '*.cpp' | xargs -r clang-format --dry-run --Werror
