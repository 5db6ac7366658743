#!/usr/bin/env bash
# Token guessing among IPv6 neighbours, in a network namespace of its own (as root): the server at
# fd00:db8:1:1::10, a guesser at ::20 and a phone with the token at ::30 beside it; then a guesser
# rotating through 256, and 4,096 fresh, addresses of the same /64 (the columns of those rows are
# those of bench_hostile.sh); then, for each count of connections, a guesser taking a fresh address
# of the /64 for each guess of a 4-digit token: the checks a second it gets, whether it finds the
# token within SECONDS_LIMIT, the slowest answer of a phone that showed the token before, and how long a
# device new to the server waits, during the attack and after it. Each on a fresh server.
# Usage: bench/bench_guess6.sh [BUILD_DIR]   (default build; needs -DDROPWELL_BENCH=ON)
#   CONNECTIONS="64 256" SECONDS_LIMIT=30 TOKEN=5000 ATTACKS="15 16" (ATTACKS= skips those rows)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${DROPWELL_IN_NETNS:-} ]]; then
  exec env DROPWELL_IN_NETNS=1 unshare --net "$0" "$@"
fi
build=${1:-build}
program=$build/tavik-dropwell tool=$build/bench/tool_hostile guesser=$build/bench/tool_guess6
for bin in "$program" "$tool" "$guesser"; do
  [[ -x "$bin" ]] || { echo "not found: $bin (build with -DDROPWELL_BENCH=ON)" >&2; exit 2; }
done

source bench/lib.sh

ip link set lo up
{
  for host in 10 20 30 40 41; do echo "addr add fd00:db8:1:1::$host/64 dev lo nodad"; done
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

attacks=${ATTACKS-15 16}
if [[ -n $attacks ]]; then
  printf '%-32s %10s %16s  %s\n' "attack" "peak MiB" "wait ms med/max" "outcome"
  for attack in $attacks; do
    run_attack "$attack" "[::]"
  done
fi

token=${TOKEN:-5000}
for connections in ${CONNECTIONS:-64 256}; do
  port=$(free_port)
  store="$work/store-guess-$connections"
  mkdir -p "$store"
  "$program" -listen "[::]:$port" -dir "$store" -token "$token" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  "$guesser" "$port" "$token" "$connections" "${SECONDS_LIMIT:-30}" || echo "$connections connections: tool failed"
  kill -0 "$pid" 2>/dev/null || echo "(server gone)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$store"
done
