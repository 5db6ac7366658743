#!/usr/bin/env bash
# Upload throughput and memory: a 256 MiB single-file multipart upload with curl on loopback,
# side by side with the two limits it cannot beat (the same curl command against a do-nothing
# endpoint, and a plain copy of the file into the same directory) and with nginx storing the same
# file from a WebDAV PUT (sendfile, tcp_nopush, a worker per core; its temporary files on the same
# file system, so the store is a rename); then 200 uploads of 64 KiB,
# 8 at a time from one curl process, against the same do-nothing endpoint.
# Usage: bench/bench_upload.sh [PROGRAM [TOOL_DISCARD]]  (default: build/tavik-dropwell and
# build/bench/tool_discard). Builds nothing; starts its own servers on loopback and stops them.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/tavik-dropwell}
discard=${2:-build/bench/tool_discard}
size_mib=${SIZE_MIB:-256}
runs=${RUNS:-5}
for bin in "$program" "$discard"; do
  [[ -x "$bin" ]] || { echo "not found: $bin (build with -DDROPWELL_BENCH=ON, or pass the paths)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

source bench/lib.sh
store="$work/store"
mkdir -p "$store"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mibps() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.0f", b / 1048576 / t}'; }

token=benchtoken
dport=$(free_port)
"$program" -listen "127.0.0.1:$dport" -dir "$store" -token "$token" -max-upload $(( (size_mib + 16) << 20 )) >/dev/null 2>&1 &
dpid=$!; pids+=("$dpid")
xport=$(free_port)
"$discard" "127.0.0.1:$xport" 2>/dev/null &
pids+=("$!")
wait_port "$dport"; wait_port "$xport"
nport=$(free_port)
mkdir -p "$work/nginx-store"
start_nginx "$nport" auto "" "location /up/ { alias $work/nginx-store/; dav_methods PUT; client_max_body_size 0; }"

big="$work/big.bin"
head -c "$((size_mib << 20))" /dev/urandom > "$big"
bytes=$(stat -c %s "$big")

# One curl upload; prints its time in seconds and fails unless the answer is a 303.
curl_upload() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -F "file=@$big" "$1")
  [[ ${out%% *} == 303 ]] || { echo "upload to $1 answered ${out%% *}" >&2; exit 1; }
  echo "${out#* }"
}

echo "== ${size_mib} MiB single-file upload, median of $runs runs"
sync
cp "$big" "$store/warmup.bin"; rm -f "$store/warmup.bin"   # the first write after a pause is slow
# One PUT of the file to nginx; prints its time in seconds and fails unless nginx stored it.
nginx_put() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$big" "$1")
  [[ ${out%% *} == 201 || ${out%% *} == 204 ]] || { echo "PUT to $1 answered ${out%% *}" >&2; exit 1; }
  echo "${out#* }"
}
copy_t=(); discard_t=(); upload_t=(); nginx_t=()
for _ in $(seq 1 "$runs"); do
  sync
  t0=$(now); cp "$big" "$store/copy.bin"; t1=$(now)
  copy_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  rm -f "$store/copy.bin"
  sync   # every measurement starts with no writeback pending from the one before
  discard_t+=("$(curl_upload "http://127.0.0.1:$xport/upload")")
  sync
  upload_t+=("$(curl_upload "http://127.0.0.1:$dport/upload?token=$token")")
  cmp -s "$big" "$store/big.bin" || { echo "stored file differs" >&2; exit 1; }
  rm -f "$store/big.bin"
  sync
  nginx_t+=("$(nginx_put "http://127.0.0.1:$nport/up/big.bin")")
  cmp -s "$big" "$work/nginx-store/big.bin" || { echo "nginx stored other bytes" >&2; exit 1; }
  rm -f "$work/nginx-store/big.bin"
  sync
done
copy=$(printf '%s\n' "${copy_t[@]}" | median)
disc=$(printf '%s\n' "${discard_t[@]}" | median)
up=$(printf '%s\n' "${upload_t[@]}" | median)
nup=$(printf '%s\n' "${nginx_t[@]}" | median)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$dpid/status")
limit=$(awk -v a="$copy" -v b="$disc" 'BEGIN {print (a > b) ? a : b}')
printf '%-34s %8.3f s %6s MiB/s\n' "plain copy (disk limit)" "$copy" "$(mibps "$bytes" "$copy")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl to discard (client limit)" "$disc" "$(mibps "$bytes" "$disc")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl to /upload" "$up" "$(mibps "$bytes" "$up")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl PUT to nginx" "$nup" "$(mibps "$bytes" "$nup")"
awk -v n="$nup" -v u="$up" 'BEGIN {printf "upload throughput ratio dropwell/nginx: %.2f\n", n / u}'
awk -v l="$limit" -v u="$up" 'BEGIN {printf "upload / lower limit: %.2f (goal >= 0.80)\n", l / u}'
echo "server peak resident memory (VmHWM): $((hwm / 1024)) MiB (goal < 32 MiB)"

echo "== 200 uploads of 64 KiB, 8 at a time, one curl process"
small="$work/small.bin"
head -c 65536 /dev/urandom > "$small"
# One curl process, its transfers listed in a config file: curl 7.88 with a URL glob and -Z sends
# the form with only one of the transfers, and empty bodies with the others.
make_config() {
  : > "$2"
  for i in $(seq 1 200); do
    [[ $i -gt 1 ]] && echo next >> "$2"
    printf 'url = "%s&n=%d"\nform = "file=@%s"\nwrite-out = "%%{http_code}\\n"\nsilent\noutput = "/dev/null"\n' \
      "$1" "$i" "$small" >> "$2"
  done
}
many() {
  local codes
  codes=$(curl -Z --parallel-max 8 -K "$1" 2>/dev/null | grep -c '^303$' || true)
  [[ $codes == 200 ]] || { echo "only $codes of 200 uploads in $1 answered 303" >&2; exit 1; }
}
make_config "http://127.0.0.1:$xport/upload?x=1" "$work/discard.cfg"
make_config "http://127.0.0.1:$dport/upload?token=$token" "$work/upload.cfg"
many_t=(); many_d=()
for _ in $(seq 1 "$runs"); do
  t0=$(now); many "$work/discard.cfg"; t1=$(now)
  many_d+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  t0=$(now); many "$work/upload.cfg"; t1=$(now)
  many_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  stored=$(find "$store" -maxdepth 1 -name 'small*' | wc -l)
  [[ $stored == 200 ]] || { echo "stored $stored of 200 small files" >&2; exit 1; }
  find "$store" -maxdepth 1 -name 'small*' -delete
done
md=$(printf '%s\n' "${many_d[@]}" | median)
mt=$(printf '%s\n' "${many_t[@]}" | median)
printf '%-34s %8.3f s\n' "curl to discard" "$md"
printf '%-34s %8.3f s\n' "curl to /upload" "$mt"
awk -v d="$md" -v t="$mt" 'BEGIN {printf "upload / discard time: %.2f\n", t / d}'
