#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on a copy of its seed corpus, with its dictionary
# (fuzz/<name>.dict) where it has one.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1 seconds=$2
status=0
for bin in "$build"/fuzz/fuzz_*; do
  [[ -x "$bin" ]] || continue
  name=$(basename "$bin")
  seeds="fuzz/corpus/${name#fuzz_}"
  dict="fuzz/${name#fuzz_}.dict"
  options=()
  [[ -f "$dict" ]] && options+=("-dict=$dict")
  work=$(mktemp -d)
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/
  echo "-- $name for ${seconds}s"
  if ! "$bin" "${options[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>"$work.log"; then
    tail -n 40 "$work.log"
    status=1
  else
    grep -E '^(#[0-9]+ *DONE|Done)' "$work.log" | tail -n 1 || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
