#!/usr/bin/env bash
# Directory pages side by side with nginx's autoindex listing of the same storage directory (which
# also reads the directory on every request), at 64 connections, alternating servers:
#  - GET "/" with the token over a small directory;
#  - GET "/" and the "/files/" listing over 10,000 stored files.
# Starts both servers on loopback with their own files in a temporary directory, stops them by
# pid, and prints requests per second and the ratios.
# Usage: bench/bench_index.sh [path/to/tavik-dropwell] [seconds per run] [files in the small directory] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/tavik-dropwell}")
seconds=${2:-10}
nfiles=${3:-20}
rounds=${4:-3}
many=10000
connections=64
threads=2

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool (scripts/setup.sh bench)" >&2; exit 1; }
done
source bench/lib.sh

token=0123456789abcdef0123456789abcdef
rate() {  # url
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }

# start_pair DIR: our server and nginx's autoindex over DIR, after stopping the pair before;
# sets drop_port and nginx_port.
drop_pid="" nginx_pid=""
start_pair() {
  for p in $drop_pid $nginx_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  drop_port=$(free_port)
  "$bin" -listen "127.0.0.1:$drop_port" -dir "$1" -token "$token" >>"$work/dropwell.log" 2>&1 &
  drop_pid=$!
  pids+=("$drop_pid")
  wait_port "$drop_port"
  nginx_port=$(free_port)
  rm -rf "$work/nginx"
  start_nginx "$nginx_port" auto "" "location / { root $1; autoindex on; } location /files/ { alias $1/; autoindex on; }"
}

# compare LABEL OURS_URL NGINX_URL: checks both answer 200, then alternates the two for the given
# rounds, so that a burst of other load on a shared machine hits both alike; the best round of
# each is compared.
compare() {
  local label=$1 ours=$2 theirs=$3 drop_rates=() nginx_rates=()
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$ours") == 200 ]] || { echo "$label: ours is not 200" >&2; exit 1; }
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$theirs") == 200 ]] || { echo "$label: nginx is not 200" >&2; exit 1; }
  local drop_bytes nginx_bytes
  drop_bytes=$(curl -s "$ours" | wc -c)
  nginx_bytes=$(curl -s "$theirs" | wc -c)
  for _ in $(seq 1 "$rounds"); do
    drop_rates+=("$(rate "$ours")")
    nginx_rates+=("$(rate "$theirs")")
  done
  local drop nginx
  drop=$(best "${drop_rates[@]}")
  nginx=$(best "${nginx_rates[@]}")
  echo "$label, $connections connections, ${seconds}s x $rounds runs each"
  echo "  tavik-dropwell:  ${drop_rates[*]} req/s (best $drop; $drop_bytes bytes)"
  echo "  nginx autoindex: ${nginx_rates[*]} req/s (best $nginx; $nginx_bytes bytes)"
  awk -v a="$drop" -v b="$nginx" -v g="$4" 'BEGIN { printf "  ratio dropwell/nginx: %.2f (goal: at least %s)\n", a / b, g }'
}

small="$work/small"
mkdir -p "$small"
for i in $(seq 1 "$nfiles"); do head -c $((i * 1000)) /dev/zero >"$small/file-$i.bin"; done
echo "some text" >"$small/paste.txt"
start_pair "$small"
compare "GET / with the token, $nfiles files + paste.txt" \
  "http://127.0.0.1:$drop_port/?token=$token" "http://127.0.0.1:$nginx_port/" 1.00

large="$work/large"
mkdir -p "$large"
seq -f "$large/stored-file-%05g.bin" 1 "$many" | xargs truncate -s 1000
echo "some text" >"$large/paste.txt"
start_pair "$large"
compare "GET / with the token, $many files + paste.txt" \
  "http://127.0.0.1:$drop_port/?token=$token" "http://127.0.0.1:$nginx_port/" 2.00
compare "GET /files/ with the token, $many files + paste.txt" \
  "http://127.0.0.1:$drop_port/files/?token=$token" "http://127.0.0.1:$nginx_port/files/" 2.00
