#!/usr/bin/env bash
# The HTTP layer side by side with nginx on loopback: the rate of tiny answers at 64 connections
# (our 403 against an nginx location returning a tiny body, our 301 against nginx's own
# "return 301"), alternating servers; 2,000 idle connections
# (growth of resident memory, and one request's time meanwhile); exec to first answer.
# Usage: bench/bench_basic.sh [BUILD_DIR]   (default build; needs -DDROPWELL_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=$build/tavik-dropwell idle=$build/bench/tool_idle startup=$build/bench/tool_startup
for bin in "$program" "$idle" "$startup"; do
  [[ -x "$bin" ]] || { echo "not found: $bin (build with -DDROPWELL_BENCH=ON)" >&2; exit 2; }
done
duration=${DURATION:-8}

source bench/lib.sh
# Resident memory in KiB of a process and its children (nginx's workers).
rss_kib() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
rate() { wrk -t2 -c64 -d"${duration}s" "$1" | awk '/^Requests\/sec/ {printf "%.0f", $2}'; }

ours_port=$(free_port)
mkdir -p "$work/store"
"$program" -listen "127.0.0.1:$ours_port" -dir "$work/store" -token benchtoken >/dev/null 2>&1 &
ours=$!; pids+=("$ours")

nginx_port=$(free_port)
start_nginx "$nginx_port" auto "" 'location / { return 200 "forbidden\n"; } location = /files { return 301 /files/; }'
nginx=$nginx_pid
wait_port "$ours_port"

echo "== tiny answers, 64 connections, ${duration}s each, alternating"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ours_port/files?token=x") == 301 ]]
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/files") == 301 ]]
ours403=() ours301=() theirs=() theirs301=()
for round in 1 2; do
  ours403+=("$(rate "http://127.0.0.1:$ours_port/")")
  theirs+=("$(rate "http://127.0.0.1:$nginx_port/")")
  ours301+=("$(rate "http://127.0.0.1:$ours_port/files?token=x")")
  theirs301+=("$(rate "http://127.0.0.1:$nginx_port/files")")
done
best() { printf '%s\n' "$@" | sort -n | tail -n 1; }
b403=$(best "${ours403[@]}") b301=$(best "${ours301[@]}") bnginx=$(best "${theirs[@]}") bn301=$(best "${theirs301[@]}")
echo "ours 403 forbidden:   $b403 req/s (runs: ${ours403[*]})"
echo "nginx tiny body:      $bnginx req/s (runs: ${theirs[*]})"
echo "ours 301 redirect:    $b301 req/s (runs: ${ours301[*]})"
echo "nginx 301 redirect:   $bn301 req/s (runs: ${theirs301[*]})"
awk -v a="$b403" -v b="$b301" -v n="$bnginx" -v m="$bn301" \
  'BEGIN {printf "ratio to nginx: 403/tiny body %.2f, 301/301 %.2f (goal: at least 1.00)\n", a/n, b/m}'

echo "== 2,000 idle connections"
for name in ours nginx; do
  if [[ $name == ours ]]; then pid=$ours port=$ours_port path="/"; else pid=$nginx port=$nginx_port path="/"; fi
  before=$(rss_kib "$pid")
  fifo="$work/idle-$name"
  "$idle" "$port" 2000 3 "$path" > "$fifo" &
  tool=$!
  for _ in $(seq 1 100); do grep -q '^opened' "$fifo" 2>/dev/null && break; sleep 0.05; done
  sleep 0.5
  during=$(rss_kib "$pid")
  wait "$tool"
  echo "$name: $(grep opened "$fifo"), rss ${before} KiB -> ${during} KiB (+$((during - before)) KiB)," \
       "one request meanwhile: $(awk '/latency_us/ {print $2}' "$fifo") us"
done

echo "== exec to first answered request (median of 20)"
for i in $(seq 1 20); do
  port=$(free_port)
  "$startup" "$port" "$program" -listen "127.0.0.1:$port" -dir "$work/store" -token t | awk '{print $2}'
done | sort -n | awk '{a[NR]=$1} END {printf "ours: %.2f ms (min %.2f, max %.2f)\n", a[int((NR+1)/2)]/1000, a[1]/1000, a[NR]/1000}'
