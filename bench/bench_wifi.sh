#!/usr/bin/env bash
# Transfers over a link shaped like a phone's Wi-Fi (40 Mbit/s, MTU 1500), in a network namespace
# of its own: a 90 MiB upload, a form of 30 photos of 3 MiB and a 400 MB download, each side by
# side with a plain Python server on the same link (the goodput ratio); then a reader that stops
# reading, a body that stops arriving, and an upload declared over the cap.
# Usage: bench/bench_wifi.sh [PROGRAM]  (default: build/tavik-dropwell). Needs root (for the
# namespace and tc), curl, python3 and iproute2. Builds nothing; starts its own servers inside the
# namespace and stops them.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/tavik-dropwell}")
[[ -x "$program" ]] || { echo "not found: $program" >&2; exit 2; }
for tool in curl python3 tc ip unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done

# Everything below runs in a network namespace whose only link is a shaped loopback.
if [[ -z "${DROPWELL_SHAPED:-}" ]]; then
  exec unshare --net env DROPWELL_SHAPED=1 "$0" "$program"
fi
ip link set lo mtu 1500 up
tc qdisc add dev lo root tbf rate 40mbit burst 32kb latency 50ms

source bench/lib.sh
mkdir -p "$work/drop" "$work/plain" "$work/src"

# The plain server: GET serves a file, POST stores the body as it comes, nothing more.
cat >"$work/plain.py" <<'PY'
import http.server, os, shutil, sys
root = sys.argv[2]
class Plain(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path.split("?")[0]))
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            shutil.copyfileobj(f, self.wfile, 1 << 20)
    def do_POST(self):
        left = int(self.headers["Content-Length"])
        with open(os.path.join(root, "upload.bin"), "wb") as f:
            while left > 0:
                piece = self.rfile.read(min(left, 1 << 20))
                if not piece: break
                f.write(piece)
                left -= len(piece)
        self.send_response(303)
        self.send_header("Location", "/")
        self.send_header("Content-Length", "0")
        self.end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Plain).serve_forever()
PY

token=benchtoken
dport=$(free_port)
"$program" -listen "127.0.0.1:$dport" -dir "$work/drop" -token "$token" >/dev/null 2>&1 &
pids+=("$!")
pport=$(free_port)
python3 "$work/plain.py" "$pport" "$work/plain" &
pids+=("$!")
wait_port "$dport"; wait_port "$pport"

head -c $((90 << 20)) /dev/urandom >"$work/src/video.mp4"
photos=()
for i in $(seq 1 30); do
  head -c $((3 << 20)) /dev/urandom >"$work/src/IMG_$i.jpg"
  photos+=(-F "file=@$work/src/IMG_$i.jpg")
done
head -c 400000000 /dev/urandom >"$work/drop/big.bin"
cp "$work/drop/big.bin" "$work/plain/big.bin"

mbps() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.2f", b / 1e6 / t}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# transfer NAME BYTES 'dropwell curl arguments' 'plain curl arguments': one of each, with their
# statuses, goodputs in MB/s and the ratio.
transfer() {
  local name=$1 bytes=$2 out d p
  out=$(eval "curl -s -o /dev/null -w '%{http_code} %{time_total}' $3") || true
  d=${out#* }
  out2=$(eval "curl -s -o /dev/null -w '%{http_code} %{time_total}' $4") || true
  p=${out2#* }
  printf '%-34s dropwell %s in %6.1f s = %s MB/s | plain %s in %6.1f s = %s MB/s | ratio %s\n' "$name" \
    "${out%% *}" "$d" "$(mbps "$bytes" "$d")" "${out2%% *}" "$p" "$(mbps "$bytes" "$p")" \
    "$(ratio "$(mbps "$bytes" "$d")" "$(mbps "$bytes" "$p")")"
}

echo "== 40 Mbit/s link, MTU 1500"
transfer "90 MiB video, curl -F" $((90 << 20)) \
  "-F 'file=@$work/src/video.mp4' 'http://127.0.0.1:$dport/upload?token=$token'" \
  "--data-binary '@$work/src/video.mp4' 'http://127.0.0.1:$pport/up'"
cmp -s "$work/src/video.mp4" "$work/drop/video.mp4" && echo "  stored intact" || echo "  NOT STORED INTACT"

printf '%s\n' "${photos[@]}" >/dev/null
transfer "30 photos of 3 MiB in one form" $((90 << 20)) \
  "${photos[*]} 'http://127.0.0.1:$dport/upload?token=$token'" \
  "${photos[*]} 'http://127.0.0.1:$pport/up'"
intact=0
for i in $(seq 1 30); do cmp -s "$work/src/IMG_$i.jpg" "$work/drop/IMG_$i.jpg" && intact=$((intact + 1)); done
echo "  $intact of 30 stored intact"

transfer "400 MB download" 400000000 \
  "'http://127.0.0.1:$dport/files/big.bin?token=$token'" "'http://127.0.0.1:$pport/big.bin'"

# The peers that stop: each prints how long the server took to give up on it.
python3 - "$dport" "$token" <<'PY'
import socket, subprocess, sys, time
port, token = int(sys.argv[1]), sys.argv[2]

def established():
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return len(out.splitlines())

# A reader that takes 1 MB, then stops reading: the server's side of the connection goes
# once its send has made no progress for its limit.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"GET /files/big.bin?token={token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
got = 0
while got < 1_000_000:
    got += len(s.recv(65536))
stopped = time.monotonic()
while established() > 0 and time.monotonic() - stopped < 150:
    time.sleep(1)
print(f"reader that stops reading: cut off after {time.monotonic() - stopped:.0f} s"
      f" ({'still open' if established() else 'closed'})")
s.close()

# A body that stops arriving after 1 MB of 10 MB: answered once the wait passes its limit.
s = socket.create_connection(("127.0.0.1", port))
s.sendall((f"POST /upload?token={token} HTTP/1.1\r\nHost: x\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n").encode())
s.sendall(b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + b"x" * 1_000_000)
stalled = time.monotonic()
s.settimeout(60)
answer = s.recv(4096).split(b"\r\n")[0].decode()
print(f"body that stops arriving: '{answer}' after {time.monotonic() - stalled:.1f} s")
s.close()
PY

# An upload declared over the cap (200 MiB against 100 MiB): the answer, how soon, and how much
# was sent before it; with and without Expect: 100-continue.
head -c $((200 << 20)) /dev/zero >"$work/src/huge.bin"
for expect in "" "-H Expect:"; do
  out=$(curl -s -o /dev/null $expect -w '%{http_code} %{time_total} %{size_upload}' \
    -F "file=@$work/src/huge.bin" "http://127.0.0.1:$dport/upload?token=$token") || true
  read -r code secs sent <<<"$out"
  printf 'upload over the cap%-22s %s after %.2f s, %s MiB sent\n' "${expect:+ (no Expect)}" "$code" "$secs" \
    "$(awk -v b="$sent" 'BEGIN {printf "%.1f", b / 1048576}')"
done
