#!/usr/bin/env bash
# A slow storage device: the server runs under an LD_PRELOAD shim that makes each write to a
# regular file wait SLOW_WRITE_MS (default 30 ms, a USB stick once the page cache's dirty limit is
# reached). Four 16 MiB uploads run at once while an ordinary request (a fresh connection,
# GET /paste) is sampled every 5 ms; prints that request's wait at p50, p90 and its longest, and
# the uploads' time. Writes held on an event loop show as waits of tens or hundreds of ms.
# Usage: bench/bench_slow_device.sh [PROGRAM [SHIM]]  (default: build/tavik-dropwell and
# build/bench/libshim_slow_write.so). Builds nothing; starts its own server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/tavik-dropwell}
shim=$(realpath "${2:-build/bench/libshim_slow_write.so}")
runs=${RUNS:-3}
uploads=${UPLOADS:-4}
size_mib=${SIZE_MIB:-16}
export SLOW_WRITE_MS=${SLOW_WRITE_MS:-30}
for f in "$program" "$shim"; do
  [[ -e "$f" ]] || { echo "not found: $f (build with -DDROPWELL_BENCH=ON, or pass the paths)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

source bench/lib.sh
store="$work/store"
mkdir -p "$store"
token=benchtoken
port=$(free_port)
LD_PRELOAD="$shim" "$program" -listen "127.0.0.1:$port" -dir "$store" -token "$token" >/dev/null 2>&1 &
pids+=("$!")
wait_port "$port"
for i in $(seq 1 "$uploads"); do head -c "$((size_mib << 20))" /dev/urandom > "$work/up$i.bin"; done


echo "== $uploads uploads of $size_mib MiB at once, each file write slowed by $SLOW_WRITE_MS ms; GET /paste meanwhile"
p90s=()
for run in $(seq 1 "$runs"); do
  rm -f "$work/stop" "$store"/up*.bin
  sample_waits "$port" "$token" "$work/stop" > "$work/waits" &
  sampler=$!
  sleep 0.2
  t0=$(date +%s.%N)
  curls=()
  for i in $(seq 1 "$uploads"); do
    curl -s -o /dev/null -w '%{http_code}\n' -F "file=@$work/up$i.bin" \
      "http://127.0.0.1:$port/upload?token=$token" > "$work/code$i" &
    curls+=("$!")
  done
  for c in "${curls[@]}"; do wait "$c"; done
  t1=$(date +%s.%N)
  touch "$work/stop"
  wait "$sampler"
  for i in $(seq 1 "$uploads"); do
    [[ $(cat "$work/code$i") == 303 ]] || { echo "upload $i answered $(cat "$work/code$i")" >&2; exit 1; }
    cmp -s "$work/up$i.bin" "$store/up$i.bin" || { echo "stored up$i.bin differs" >&2; exit 1; }
  done
  read -r p50 p90 _ max n < "$work/waits"
  p90s+=("$p90")
  echo "  run $run: uploads $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}') s; GET /paste wait p50 $p50 ms, p90 $p90 ms, max $max ms ($n samples)"
done
echo "median p90 wait: $(printf '%s\n' "${p90s[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') ms (goal <= 25 ms)"
