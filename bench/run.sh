#!/usr/bin/env bash
# Builds with the benchmark tools and runs every benchmark script in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROPWELL_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"
for script in bench/bench_*.sh; do
  echo "##### $script"
  "$script"
done
