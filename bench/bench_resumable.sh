#!/usr/bin/env bash
# Resumable uploads ("/resumable/", tus): on loopback, a 256 MiB file sent in one PATCH and in
# PATCHes of 8 MiB, each against the form upload of the same file (the ratio of their times, form
# over tus: 1 is as fast); then, on a link shaped like a phone's Wi-Fi (40 Mbit/s, MTU 1500, in a
# network namespace of its own, as root), a whole upload against one cut at half way and resumed:
# the time the rest takes over the time of the whole. Between the two, how long a stop (SIGTERM)
# takes while a PATCH's body trickles in.
# Usage: bench/bench_resumable.sh [PROGRAM]  (default: build/tavik-dropwell). SIZE_MIB, RUNS and
# WIFI_MIB change the sizes and the runs. Needs curl and python3; the Wi-Fi part needs root, tc,
# ip and unshare, and is skipped without them. Builds nothing; starts its own servers and stops them.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/tavik-dropwell}")
size_mib=${SIZE_MIB:-256}
runs=${RUNS:-3}
wifi_mib=${WIFI_MIB:-64}
[[ -x "$program" ]] || { echo "not found: $program" >&2; exit 2; }
for tool in curl python3; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }; done

source bench/lib.sh
token=benchtoken
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# start_server DIR: the program on a free loopback port storing into DIR; sets port.
start_server() {
  mkdir -p "$1"
  port=$(free_port)
  "$program" -listen "127.0.0.1:$port" -dir "$1" -token "$token" -max-upload $((1 << 40)) >/dev/null 2>&1 &
  pids+=("$!")
  wait_port "$port"
}

tus=(-H "X-Token: $token" -H "Tus-Resumable: 1.0.0")

# create LENGTH NAME: a new upload's URL path.
create() {
  curl -s -o /dev/null -D - -X POST "${tus[@]}" -H "Upload-Length: $1" \
    -H "Upload-Metadata: filename $(printf %s "$2" | base64 -w0)" "http://127.0.0.1:$port/resumable/" |
    tr -d '\r' | sed -n 's/^Location: //Ip'
}

# patch PATH OFFSET FILE: sends FILE from OFFSET; fails unless the answer is 204.
patch() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH "${tus[@]}" -H "Upload-Offset: $2" \
    -H "Content-Type: application/offset+octet-stream" -T "$3" "http://127.0.0.1:$port$1")
  [[ $code == 204 ]] || { echo "PATCH answered $code" >&2; exit 1; }
}

if [[ -z "${DROPWELL_SHAPED:-}" ]]; then
  store="$work/store"
  start_server "$store"
  big="$work/big.bin"
  head -c "$((size_mib << 20))" /dev/urandom >"$big"
  bytes=$(stat -c %s "$big")
  mkdir -p "$work/pieces"
  split -b 8M -d -a 4 "$big" "$work/pieces/p"
  pieces=("$work"/pieces/p*); offsets=(); offset=0
  for piece in "${pieces[@]}"; do offsets+=("$offset"); offset=$((offset + $(stat -c %s "$piece"))); done
  echo "== ${size_mib} MiB on loopback, median of $runs runs (seconds; ratio = form / tus, 1 is as fast)"
  form_t=(); one_t=(); pieces_t=()
  for _ in $(seq 1 "$runs"); do
    sync
    t=$(now)
    code=$(curl -s -o /dev/null -w '%{http_code}' -F "file=@$big" "http://127.0.0.1:$port/upload?token=$token")
    form_t+=("$(since "$t")")
    [[ $code == 303 ]] || { echo "form upload answered $code" >&2; exit 1; }
    cmp -s "$big" "$store/big.bin" || { echo "form upload stored something else" >&2; exit 1; }
    rm -f "$store/big.bin"

    sync
    t=$(now)
    path=$(create "$bytes" one.bin)
    patch "$path" 0 "$big"
    one_t+=("$(since "$t")")
    cmp -s "$big" "$store/one.bin" || { echo "one PATCH stored something else" >&2; exit 1; }
    rm -f "$store/one.bin"

    sync
    t=$(now)
    path=$(create "$bytes" pieces.bin)
    # One client on one connection, as tus clients keep theirs alive: one curl, a transfer a piece.
    transfers=()
    for i in "${!pieces[@]}"; do
      ((i == 0)) || transfers+=(--next)
      transfers+=(-s -o /dev/null -w '%{http_code} ' -X PATCH "${tus[@]}" -H "Upload-Offset: ${offsets[i]}"
        -H "Content-Type: application/offset+octet-stream" -T "${pieces[i]}" "http://127.0.0.1:$port$path")
    done
    codes=$(curl "${transfers[@]}")
    pieces_t+=("$(since "$t")")
    others=${codes//204/}
    [[ -z ${others// /} ]] || { echo "a PATCH failed: $codes" >&2; exit 1; }
    cmp -s "$big" "$store/pieces.bin" || { echo "8 MiB PATCHes stored something else" >&2; exit 1; }
    rm -f "$store/pieces.bin"
  done
  # What the device itself asks for the same bytes flushed once, and flushed every 8 MiB as each
  # PATCH's answer needs: the bound on the 8 MiB figure, whatever the server does.
  read -r dev_one dev_pieces < <(python3 - "$big" "$store/device.bin" <<'PY'
import os, sys, time
src, dst = sys.argv[1], sys.argv[2]
def write(flush_each):
    os.sync()
    fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.monotonic()
    with open(src, "rb") as f:
        while piece := f.read(8 << 20):
            os.write(fd, piece)
            if flush_each: os.fdatasync(fd)
    os.fdatasync(fd)
    took = time.monotonic() - start
    os.close(fd)
    os.unlink(dst)
    return took
once, each = [], []
for _ in range(3):
    once.append(write(False))
    each.append(write(True))
print(f"{sorted(once)[1]:.3f} {sorted(each)[1]:.3f}")
PY
  )
  form=$(printf '%s\n' "${form_t[@]}" | median)
  one=$(printf '%s\n' "${one_t[@]}" | median)
  pieces=$(printf '%s\n' "${pieces_t[@]}" | median)
  printf '%-28s %7.2f s\n' "form upload (curl -F)" "$form"
  printf '%-28s %7.2f s   ratio %s (goal >= 0.9)\n' "tus, one PATCH" "$one" "$(ratio "$form" "$one")"
  printf '%-28s %7.2f s   ratio %s (goal >= 0.8)\n' "tus, PATCHes of 8 MiB" "$pieces" "$(ratio "$form" "$pieces")"
  printf '%-28s %7.2f s against %.2f s flushed once: ratio %s, the bound on the line above\n' \
    "dd-like, flushed every 8 MiB" "$dev_pieces" "$dev_one" "$(ratio "$dev_one" "$dev_pieces")"

  # A stop (SIGTERM) while a PATCH's body trickles in at 5 KB/s: how long until the process ends
  # (requests in flight are given 10 s), and what the PATCH was answered.
  start_server "$work/stop"
  server=${pids[-1]}
  path=$(create 1000000 slow.bin)
  python3 - "$port" "$token" "$path" >"$work/stop.answer" <<'PY' &
import socket, sys, time
port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"PATCH {path} HTTP/1.1\r\nHost: x\r\nX-Token: {token}\r\nTus-Resumable: 1.0.0\r\n"
          f"Upload-Offset: 0\r\nContent-Type: application/offset+octet-stream\r\n"
          f"Content-Length: 1000000\r\n\r\n".encode())
s.setblocking(False)
answer = b""
for _ in range(600):  # 5 KB/s in 50 ms steps, at most 30 s
    try:
        s.send(b"x" * 250)
    except (BlockingIOError, BrokenPipeError, ConnectionResetError):
        pass
    try:
        piece = s.recv(4096)
        if not piece: break
        answer += piece
    except BlockingIOError:
        pass
    time.sleep(0.05)
lines = answer.decode("latin-1").split("\r\n")
offset = [l.split(":")[1].strip() for l in lines if l.lower().startswith("upload-offset:")]
print(lines[0] or "no answer", "offset", offset[0] if offset else "none")
PY
  sender=$!
  sleep 2
  t=$(now)
  kill -TERM "$server"
  wait "$server" 2>/dev/null || true
  stop_t=$(since "$t")
  wait "$sender" || true
  printf '%-28s %7.2f s   answered: %s\n' "stop, PATCH at 5 KB/s" "$stop_t" "$(cat "$work/stop.answer")"

  if [[ $(id -u) -ne 0 ]] || ! command -v tc >/dev/null || ! command -v unshare >/dev/null; then
    echo "(the Wi-Fi part needs root, tc and unshare: skipped)"
    exit 0
  fi
  # The rest runs again in a network namespace whose only link is a shaped loopback.
  unshare --net env DROPWELL_SHAPED=1 "$0" "$program"
  exit 0
fi

ip link set lo mtu 1500 up
tc qdisc add dev lo root tbf rate 40mbit burst 32kb latency 50ms
store="$work/store"
start_server "$store"
file="$work/video.mp4"
head -c "$((wifi_mib << 20))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
echo "== ${wifi_mib} MiB on a 40 Mbit/s link, MTU 1500"
t=$(now)
path=$(create "$bytes" whole.mp4)
patch "$path" 0 "$file"
whole=$(since "$t")
cmp -s "$file" "$store/whole.mp4" || { echo "the whole upload stored something else" >&2; exit 1; }

# A PATCH cut off at half way (the connection closed by the client), then HEAD and the rest from
# the offset the server reports, as a client that lost the link and found it again.
path=$(create "$bytes" resumed.mp4)
read -r offset rest < <(python3 - "$port" "$token" "$path" "$file" <<'PY'
import os, socket, sys, time
port, token, path, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
size = os.path.getsize(name)
head = (f"X-Token: {token}\r\nTus-Resumable: 1.0.0\r\n").encode()

def request(method, extra, body_from=None):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n".encode() + head + extra.encode() + b"\r\n")
    return s

def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece: break
        data += piece
    return data.decode("latin-1")

with open(name, "rb") as f:
    s = request("PATCH", f"Upload-Offset: 0\r\nContent-Type: application/offset+octet-stream\r\n"
                         f"Content-Length: {size}\r\n")
    s.sendfile(f, 0, size // 2)
    s.close()
    start = time.monotonic()
    # As a tus client does: the offset, then the rest from it; a PATCH answered 409 (the cut
    # request was still writing what it received) asks for the offset again.
    for _ in range(20):
        s = request("HEAD", "")
        text = answer(s)
        s.close()
        offset = int([l.split(":")[1] for l in text.split("\r\n") if l.lower().startswith("upload-offset:")][0])
        s = request("PATCH", f"Upload-Offset: {offset}\r\nContent-Type: application/offset+octet-stream\r\n"
                             f"Content-Length: {size - offset}\r\n")
        try:
            s.sendfile(f, offset, size - offset)
        except (BrokenPipeError, ConnectionResetError):
            pass
        status = answer(s).split("\r\n")[0]
        s.close()
        if " 409 " not in status: break
    if " 204 " not in status: sys.exit(f"the rest answered {status}")
print(offset, f"{time.monotonic() - start:.3f}")
PY
)
cmp -s "$file" "$store/resumed.mp4" || { echo "the resumed upload stored something else" >&2; exit 1; }
printf '%-40s %7.2f s\n' "whole upload (one PATCH)" "$whole"
printf '%-40s %7.2f s   %s of the whole (goal <= 0.6)\n' \
  "cut at $((offset * 100 / bytes))%, then HEAD and the rest" "$rest" "$(ratio "$rest" "$whole")"
