#!/usr/bin/env bash
# Token guessing among IPv6 neighbours, in a network namespace of its own (as root): the server at
# fd00:db8:1:1::10, a guesser at ::20 and a phone with the token at ::30 beside it; then a guesser
# rotating through 256, and 4,096 fresh, addresses of the same /64. Each on a fresh server; the
# columns are those of bench_hostile.sh. About a minute.
# Usage: bench/bench_guess6.sh [BUILD_DIR]   (default build; needs -DDROPWELL_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${DROPWELL_IN_NETNS:-} ]]; then
  exec env DROPWELL_IN_NETNS=1 unshare --net "$0" "$@"
fi
build=${1:-build}
program=$build/tavik-dropwell tool=$build/bench/tool_hostile
for bin in "$program" "$tool"; do
  [[ -x "$bin" ]] || { echo "not found: $bin (build with -DDROPWELL_BENCH=ON)" >&2; exit 2; }
done

source bench/lib.sh

ip link set lo up
{
  for host in 10 20 30; do echo "addr add fd00:db8:1:1::$host/64 dev lo nodad"; done
  for ((i = 0; i < 4096; i++)); do printf -- 'addr add fd00:db8:1:1::1:%x/64 dev lo nodad\n' "$i"; done
} >"$work/addresses"
ip -batch "$work/addresses"
ulimit -n "$(ulimit -Hn)"

describe() {
  case $1 in
    15) echo "15 IPv6 guesser beside a phone" ;;
    16) echo "16 IPv6 guesser rotating in /64" ;;
  esac
}

printf '%-32s %10s %16s  %s\n' "attack" "peak MiB" "wait ms med/max" "outcome"
for attack in ${ATTACKS:-15 16}; do
  run_attack "$attack" "[::]"
done
