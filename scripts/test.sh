#!/usr/bin/env bash
# Builds and runs every test: unit and server tests, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, bounded fuzz runs, the browser test, the package and service, and the
# arm64 and armhf packages under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDROPWELL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [[ -d fuzz ]] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz (bounded runs)"
  CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROPWELL_FUZZ=ON -DDROPWELL_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-30}"
fi

if [[ -x tests/e2e/run.sh ]]; then
  echo "== browser and QR tests"
  tests/e2e/run.sh build/tavik-dropwell
fi

echo "== package and service tests"
tests/package/run.sh build

echo "== arm64 and armhf packages, their unit tests and their program under qemu"
tests/package/cross.sh arm64
tests/package/cross.sh armhf
