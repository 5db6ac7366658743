#!/usr/bin/env bash
# Instructions and heap allocations per request in the server, for one keep-alive client asking
# the same thing again and again. The server runs under callgrind; the first requests warm it up,
# its counters are zeroed, and the requests after them are counted: every instruction, and every
# call of malloc (operator new calls it). The files are left alone for a few seconds before, as
# stored files are before they are fetched again.
# Usage: [PROFILE_OUT=file] bench/profile.sh [path/to/tavik-dropwell] [kind]
#   kind: small (a 4 KiB file, default), range (100 bytes of it), head (HEAD on it), unchanged (a
#   304 to If-Modified-Since), sniffed (a 4 KiB file without extension), large (256 KiB, sent from
#   the file), listing (the storage directory), page ("/"), redirect (the 301 of "/files")
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/tavik-dropwell}")
what=${2:-small}
warm=500 count=3000
command -v valgrind >/dev/null || { echo "missing valgrind" >&2; exit 1; }
source bench/lib.sh

mkdir -p "$work/store"
head -c 4096 /dev/urandom >"$work/store/small.bin"
head -c 4096 /dev/urandom >"$work/store/sniffed"
head -c $((256 << 10)) /dev/urandom >"$work/store/large.bin"
token=0123456789abcdef0123456789abcdef
method=GET header="" want=200
case $what in
  small) path="/files/small.bin?token=$token" ;;
  range) path="/files/small.bin?token=$token" header="Range: bytes=100-199" want=206 ;;
  head) path="/files/small.bin?token=$token" method=HEAD ;;
  unchanged) path="/files/small.bin?token=$token" header="If-Modified-Since: $(date -u -R -d '+1 day' | sed 's/+0000/GMT/')" want=304 ;;
  sniffed) path="/files/sniffed?token=$token" ;;
  large) path="/files/large.bin?token=$token" ;;
  listing) path="/files/?token=$token" ;;
  page) path="/?token=$token" ;;
  redirect) path="/files?token=$token" want=301 ;;
  *) echo "unknown kind: $what" >&2; exit 2 ;;
esac

# requests N: N sequential requests on one connection; fails unless each gets the status wanted.
requests() {
  python3 - "$port" "$path" "$1" "$method" "$header" "$want" <<'PY'
import http.client, sys
port, path, n, method, header, want = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
headers = dict([header.split(": ", 1)]) if header else {}
c = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(n):
    c.request(method, path, headers=headers)
    r = c.getresponse()
    r.read()
    if r.status != want:
        sys.exit(f"answer {r.status}")
PY
}

port=$(free_port)
valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" \
  "$bin" -listen "127.0.0.1:$port" -dir "$work/store" -token "$token" >"$work/server.log" 2>&1 &
server=$!; pids+=("$server")
for _ in $(seq 1 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
# Until the files have been left alone for 4 s.
sleep "$(python3 -c "import os, time; print(max(0, 4 - (time.time() - os.stat('$work/store/large.bin').st_ctime)))")"

requests "$warm"
callgrind_control -z "$server" >/dev/null 2>&1
requests "$count"
callgrind_control -d "$server" >/dev/null 2>&1
kill -KILL "$server"; wait "$server" 2>/dev/null || true
[[ -n ${PROFILE_OUT:-} ]] && cp "$work"/cg.*.1 "$PROFILE_OUT"  # for callgrind_annotate

# The dump after zeroing: its instruction total, and the calls made to malloc.
python3 - "$count" "$what" "$work"/cg.*.1 <<'PY'
import re, sys
count, what, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
names, instructions, mallocs, callee = {}, 0, 0, None
for line in open(path, errors="replace"):
    if line.startswith("summary:"):
        instructions = int(line.split()[1])
    elif line.startswith(("fn=", "cfn=")):
        # Names are given once, at an id's first use, whether as caller or callee.
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.strip())
        if m.group(2):
            names[m.group(1)] = m.group(2)
        if line.startswith("cfn="):
            callee = names.get(m.group(1))
    elif line.startswith("calls=") and callee == "malloc":
        mallocs += int(line.split("=")[1].split()[0])
print(f"{what}: {instructions / count:.0f} instructions and {mallocs / count:.1f} heap allocations per request")
PY
