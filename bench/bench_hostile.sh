#!/usr/bin/env bash
# Hostile loads on loopback, each against a fresh server with its own storage directory: what
# each costs the server in resident memory (growth of the peak over the idle server) and how long
# an ordinary request (the 403 of "/" without a token; with the token against guessing) waits
# meanwhile. Every attack is bounded in count and time; the whole run takes about three minutes.
# Usage: bench/bench_hostile.sh [BUILD_DIR]   (default build; needs -DDROPWELL_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=$build/tavik-dropwell tool=$build/bench/tool_hostile
for bin in "$program" "$tool"; do
  [[ -x "$bin" ]] || { echo "not found: $bin (build with -DDROPWELL_BENCH=ON)" >&2; exit 2; }
done

source bench/lib.sh

# Attack 4 holds 10,000 connections: the tool and the server each need that many descriptors.
ulimit -n "$(ulimit -Hn)"

describe() {
  case $1 in
    3) echo "3 token guessing, 32 clients" ;;
    4) echo "4 10,000 x 32 KB unfinished headers" ;;
    5) echo "5 1 MiB of parameters (type, part)" ;;
    6) echo "6 chunk ext/trailers/zeros" ;;
    7) echo "7 10 x 262,000 ranges" ;;
    8) echo "8 3 forms x 1,000 files" ;;
    11a) echo "11 400 slow 1 MiB pastes" ;;
    11b) echo "11 400 x 0.92 MiB headers" ;;
    12) echo "12 999 parts over 50,000 files" ;;
    13) echo "13 20 x 260,000 'a:'" ;;
    14) echo "14 800 pipelined after big" ;;
    17) echo "17 header flood, then browsers" ;;
  esac
}

# Attack 8 runs with descriptors limited to 1,024.
printf '%-32s %10s %16s  %s\n' "attack" "peak MiB" "wait ms med/max" "outcome"
for attack in ${ATTACKS:-3 4 5 6 7 8 11a 11b 12 13 14 17}; do
  if [[ $attack == 8 ]]; then run_attack "$attack" 127.0.0.1 1024; else run_attack "$attack" 127.0.0.1; fi
done
