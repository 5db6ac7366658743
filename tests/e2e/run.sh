#!/usr/bin/env bash
# Runs the browser test, the QR decoding test and the resumable upload client (also over a link a
# loopback proxy fails: about a minute, for a silence longer than the server's body stall) against
# a server this script starts on loopback, and stops it by its pid.
# Usage: tests/e2e/run.sh path/to/tavik-dropwell
set -euo pipefail
bin=$(realpath "${1:?usage: $0 path/to/tavik-dropwell}")
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

# The packages come from the lock file only; the browser is the system's, never a download. A
# lock file newer than what was installed from it installs again.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi

work=$(mktemp -d)
artifacts="$(dirname "$bin")/e2e-artifacts"
mkdir -p "$artifacts"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# start_server NAME [options...]: starts the program on a free loopback port with its own
# storage directory and sets NAME_port and NAME_token (read from the banner). A port taken
# between choosing and binding gets another try.
start_server() {
  local name=$1 port pid out
  shift
  out="$work/$name.out"
  for _ in 1 2 3; do
    port=$(free_port)
    "$bin" -listen "127.0.0.1:$port" -dir "$work/$name" "$@" >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        pids+=("$pid")
        printf -v "${name}_port" '%s' "$port"
        printf -v "${name}_token" '%s' "$(sed -n 's/^token: //p' "$out")"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "server $name did not start:" >&2
  cat "$out" >&2
  return 1
}

# One server with the generated token, as a user runs it, and one whose token needs encoding
# on its way through the base URL and the QR code.
start_server plain
start_server odd -token 'e2e+tok&en'

# One file at a time: Node 18's runner has no concurrency option, and both files use one server.
export DROPWELL_PORT="$plain_port" DROPWELL_TOKEN="$plain_token" DROPWELL_DIR="$work/plain" \
  DROPWELL_ODD_PORT="$odd_port" DROPWELL_ODD_TOKEN="$odd_token" DROPWELL_ARTIFACTS="$artifacts"
status=0
for file in "$here"/*.test.mjs; do
  node --test "$file" || status=1
done
exit "$status"
