#!/usr/bin/env bash
# Upload throughput and memory: a 256 MiB single-file multipart upload with curl on loopback,
# side by side with the two limits it cannot beat (the same curl command against a do-nothing
# endpoint, and dd writing the file into the same directory and flushing it, as the server must
# before its answer) and with nginx storing the same file from a WebDAV PUT (sendfile, tcp_nopush,
# a worker per core; its temporary files on the same file system, so the store is a rename); then
# one form of 200 files of 3 MiB (a phone's gallery) against the do-nothing endpoint and against a
# plain loop that writes and flushes the same files into the same directory, with an ordinary
# request's wait sampled meanwhile; then 200 uploads of 64 KiB, 8 at a time from one curl process,
# against the same do-nothing endpoint. PARTS (default "big form small") picks the parts to run.
# Usage: bench/bench_upload.sh [PROGRAM [TOOL_DISCARD]]  (default: build/tavik-dropwell and
# build/bench/tool_discard). Builds nothing; starts its own servers on loopback and stops them.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/tavik-dropwell}
discard=${2:-build/bench/tool_discard}
size_mib=${SIZE_MIB:-256}
runs=${RUNS:-5}
parts=${PARTS:-big form small}
form_files=${FORM_FILES:-200}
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
"$program" -listen "127.0.0.1:$dport" -dir "$store" -token "$token" -max-upload $(( (size_mib + 16 + form_files * 3) << 20 )) >/dev/null 2>&1 &
dpid=$!; pids+=("$dpid")
xport=$(free_port)
"$discard" "127.0.0.1:$xport" 2>/dev/null &
pids+=("$!")
wait_port "$dport"; wait_port "$xport"
nport=$(free_port)
mkdir -p "$work/nginx-store"
start_nginx "$nport" auto "" "location /up/ { alias $work/nginx-store/; dav_methods PUT; client_max_body_size 0; }"

echo "storage directory on: $(df -T "$store" | awk 'NR == 2 {print $1, $2}')"

# One curl upload; prints its time in seconds and fails unless the answer is a 303.
curl_upload() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -F "file=@$big" "$1")
  [[ ${out%% *} == 303 ]] || { echo "upload to $1 answered ${out%% *}" >&2; exit 1; }
  echo "${out#* }"
}

if [[ " $parts " == *" big "* ]]; then
big="$work/big.bin"
head -c "$((size_mib << 20))" /dev/urandom > "$big"
bytes=$(stat -c %s "$big")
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
  t0=$(now); dd if="$big" of="$store/copy.bin" bs=1M conv=fsync status=none; t1=$(now)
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
printf '%-34s %8.3f s %6s MiB/s\n' "dd conv=fsync (disk limit)" "$copy" "$(mibps "$bytes" "$copy")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl to discard (client limit)" "$disc" "$(mibps "$bytes" "$disc")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl to /upload" "$up" "$(mibps "$bytes" "$up")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl PUT to nginx" "$nup" "$(mibps "$bytes" "$nup")"
awk -v n="$nup" -v u="$up" 'BEGIN {printf "upload throughput ratio dropwell/nginx: %.2f\n", n / u}'
awk -v l="$limit" -v u="$up" 'BEGIN {printf "upload / lower limit: %.2f (goal >= 0.80)\n", l / u}'
echo "server peak resident memory (VmHWM): $((hwm / 1024)) MiB (goal < 32 MiB)"
rm -f "$big"
fi

if [[ " $parts " == *" form "* ]]; then
echo "== one form of $form_files files of 3 MiB, median of $runs runs"
mkdir -p "$work/photos" "$work/plain"
form_args=()
for i in $(seq 1 "$form_files"); do
  head -c $((3 << 20)) /dev/urandom > "$work/photos/IMG_$i.jpg"
  form_args+=(-F "file=@$work/photos/IMG_$i.jpg")
done
form_bytes=$((form_files * 3 << 20))
# The form with curl; prints its time and fails unless the answer is a 303.
curl_form() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "${form_args[@]}" "$1")
  [[ ${out%% *} == 303 ]] || { echo "form to $1 answered ${out%% *}" >&2; exit 1; }
  echo "${out#* }"
}
# The floor for storing them durably: each file written and its data flushed, then the directory.
plain_loop() {
  python3 - "$work/plain" "$work"/photos/IMG_*.jpg <<'PY'
import os, sys
dst = sys.argv[1]
for src in sys.argv[2:]:
    with open(src, "rb") as f:
        data = f.read()
    fd = os.open(os.path.join(dst, os.path.basename(src)), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.fdatasync(fd)
    os.close(fd)
d = os.open(dst, os.O_RDONLY)
os.fsync(d)
os.close(d)
PY
}
form_d=(); form_u=(); form_p=(); wait_max=(); wait_p99=()
for run in $(seq 1 "$runs"); do
  sync
  form_d+=("$(curl_form "http://127.0.0.1:$xport/upload")")
  sync
  rm -f "$work/stop"
  sample_waits "$dport" "$token" "$work/stop" > "$work/waits" &
  sampler=$!
  sleep 0.2
  form_u+=("$(curl_form "http://127.0.0.1:$dport/upload?token=$token")")
  touch "$work/stop"
  wait "$sampler"
  read -r _ _ wp99 wmax wn < "$work/waits"
  wait_max+=("$wmax"); wait_p99+=("$wp99")
  for f in "$work"/photos/IMG_*.jpg; do
    cmp -s "$f" "$store/$(basename "$f")" || { echo "stored $(basename "$f") differs" >&2; exit 1; }
  done
  find "$store" -maxdepth 1 -name 'IMG_*' -delete
  sync
  t0=$(now); plain_loop; t1=$(now)
  form_p+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  rm -f "$work"/plain/*
  echo "  run $run: sink ${form_d[-1]} s, dropwell ${form_u[-1]} s, plain loop ${form_p[-1]} s, wait max ${wmax} ms (p99 ${wp99} ms, $wn samples)"
done
fd_=$(printf '%s\n' "${form_d[@]}" | median)
fu=$(printf '%s\n' "${form_u[@]}" | median)
fp=$(printf '%s\n' "${form_p[@]}" | median)
wm=$(printf '%s\n' "${wait_max[@]}" | sort -g | tail -1)
printf '%-34s %8.3f s %6s MiB/s\n' "curl form to discard (client limit)" "$fd_" "$(mibps "$form_bytes" "$fd_")"
printf '%-34s %8.3f s %6s MiB/s\n' "write-and-flush loop (disk limit)" "$fp" "$(mibps "$form_bytes" "$fp")"
printf '%-34s %8.3f s %6s MiB/s\n' "curl form to /upload" "$fu" "$(mibps "$form_bytes" "$fu")"
awk -v d="$fd_" -v p="$fp" -v u="$fu" 'BEGIN {l = (d > p) ? d : p; printf "form / larger limit: %.2f (goal <= 1.30)\n", u / l}'
echo "ordinary request's longest wait during the form: $wm ms (goal <= 20 ms)"
rm -rf "$work/photos" "$work/plain"
fi

if [[ " $parts " == *" small "* ]]; then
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
fi
