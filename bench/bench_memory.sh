#!/usr/bin/env bash
# Resident memory over time under a steady load of GET "/" on a directory of 10,000 stored files:
# a few clients, each request on a fresh connection (so that the requests reach every event loop
# in turn), for ten minutes, the server's resident memory sampled meanwhile. Memory that the load
# holds must level off, whatever the time or the number of threads.
# Usage: bench/bench_memory.sh [path/to/tavik-dropwell] [seconds] [interval]
#   CONNECTIONS (default 4), FILES (default 10000), CPUS (a taskset list for the server, e.g. 0,1)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/tavik-dropwell}")
seconds=${2:-600}
interval=${3:-30}
connections=${CONNECTIONS:-4}
files=${FILES:-10000}
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh bench)" >&2; exit 1; }
done
source bench/lib.sh

token=0123456789abcdef0123456789abcdef
store="$work/store"
mkdir -p "$store"
seq -f "$store/stored-file-%05g.bin" 1 "$files" | xargs truncate -s 1000
port=$(free_port)
launch=("$bin" -listen "127.0.0.1:$port" -dir "$store" -token "$token")
[[ -n ${CPUS:-} ]] && launch=(taskset -c "$CPUS" "${launch[@]}")
"${launch[@]}" >"$work/server.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_port "$port"
url="http://127.0.0.1:$port/?token=$token"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$url") == 200 ]] || { echo "GET / is not 200" >&2; exit 1; }

field() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo "GET / over $files files, $connections clients, a fresh connection each request, ${seconds}s"
echo "server: ${CPUS:+taskset -c $CPUS, }$(field Threads) threads${MALLOC_ARENA_MAX:+, MALLOC_ARENA_MAX=$MALLOC_ARENA_MAX}"
printf '%8s %10s %10s\n' "seconds" "RSS MiB" "peak MiB"
printf '%8d %10s %10s\n' 0 "$(mib "$(field VmRSS)")" "$(mib "$(field VmHWM)")"
wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "$url" >"$work/wrk.log" &
load=$!
pids+=("$load")
for ((t = interval; t <= seconds; t += interval)); do
  sleep "$interval"
  kill -0 "$pid" 2>/dev/null || { echo "server gone" >&2; exit 1; }
  printf '%8d %10s %10s\n' "$t" "$(mib "$(field VmRSS)")" "$(mib "$(field VmHWM)")"
done
wait "$load" || true
sleep 5
printf '%8s %10s %10s\n' "idle+5" "$(mib "$(field VmRSS)")" "$(mib "$(field VmHWM)")"
awk '/requests in/ {print "requests: " $1} /Requests\/sec/ {print "requests/s: " $2}
     /Non-2xx/ {print "non-2xx: " $NF}' "$work/wrk.log"
