#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the sources, with the compile commands of a
# build tree of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DDROPWELL_TESTS=OFF >/dev/null
files=("$@")
((${#files[@]})) || mapfile -t files < <(git ls-files 'src/*.cpp')
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build-tidy --quiet 2>/dev/null |
  grep -E '^[^ ].*(warning|error):' | sort -u || true
