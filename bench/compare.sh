#!/usr/bin/env bash
# Two builds of the server side by side, for a change that should leave speed as it was: the
# 4 KiB file and the 301 redirect at 64 connections (wrk), alternating between the builds.
# Usage: bench/compare.sh OLD_BINARY NEW_BINARY [seconds per run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
old=$(realpath "$1") new=$(realpath "$2")
seconds=${3:-8} rounds=${4:-4}
command -v wrk >/dev/null || { echo "missing wrk (scripts/setup.sh bench)" >&2; exit 1; }
source bench/lib.sh

mkdir -p "$work/store"
head -c 4096 /dev/urandom >"$work/store/small.bin"
token=0123456789abcdef0123456789abcdef
declare -A port
for name in old new; do
  port[$name]=$(free_port)
  bin=$old; [[ $name == new ]] && bin=$new
  "$bin" -listen "127.0.0.1:${port[$name]}" -dir "$work/store" -token "$token" >/dev/null 2>&1 &
  pids+=("$!")
  wait_port "${port[$name]}"
done

rate() { wrk -t2 -c64 -d"${seconds}s" "$1" | awk '/^Requests\/sec/ {printf "%.0f", $2}'; }
declare -A runs
for round in $(seq 1 "$rounds"); do
  for name in old new; do
    runs[$name-file]+="$(rate "http://127.0.0.1:${port[$name]}/files/small.bin?token=$token") "
    runs[$name-301]+="$(rate "http://127.0.0.1:${port[$name]}/files?token=$token") "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for what in file 301; do
  o=$(median "${runs[old-$what]}") n=$(median "${runs[new-$what]}")
  echo "$what: old $o req/s (${runs[old-$what]% }), new $n req/s (${runs[new-$what]% }), new/old $(awk -v a="$n" -v b="$o" 'BEGIN {printf "%.3f", a/b}')"
done
