#!/usr/bin/env bash
# Rate of GET "/" with the token at 64 connections, side by side with nginx's autoindex listing
# of the same storage directory (which also reads the directory on every request).
# Starts both servers on loopback with their own files in a temporary directory, stops them by
# pid, and prints requests per second and the ratio.
# Usage: bench/bench_index.sh [path/to/tavik-dropwell] [seconds per run] [files in the directory] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/tavik-dropwell}")
seconds=${2:-10}
nfiles=${3:-20}
rounds=${4:-3}
connections=64
threads=2

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool (scripts/setup.sh bench)" >&2; exit 1; }
done
source bench/lib.sh

store="$work/store"
mkdir -p "$store"
for i in $(seq 1 "$nfiles"); do head -c $((i * 1000)) /dev/zero >"$store/file-$i.bin"; done
echo "some text" >"$store/paste.txt"

token=0123456789abcdef0123456789abcdef
drop_port=$(free_port)
"$bin" -listen "127.0.0.1:$drop_port" -dir "$store" -token "$token" >"$work/dropwell.log" 2>&1 &
pids+=($!)
wait_port "$drop_port"

nginx_port=$(free_port)
start_nginx "$nginx_port" "$threads" "" "location / { root $store; autoindex on; }"

# Both must answer 200 with a listing before they are timed.
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$drop_port/?token=$token") == 200 ]]
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/") == 200 ]]
drop_bytes=$(curl -s "http://127.0.0.1:$drop_port/?token=$token" | wc -c)
nginx_bytes=$(curl -s "http://127.0.0.1:$nginx_port/" | wc -c)

rate() {  # url
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

# Alternate the two, several rounds, so that a burst of other load on a shared machine hits
# both alike; the best round of each is compared.
drop_rates=()
nginx_rates=()
for _ in $(seq 1 "$rounds"); do
  drop_rates+=("$(rate "http://127.0.0.1:$drop_port/?token=$token")")
  nginx_rates+=("$(rate "http://127.0.0.1:$nginx_port/")")
done

best() { printf '%s\n' "$@" | sort -g | tail -1; }
drop=$(best "${drop_rates[@]}")
nginx=$(best "${nginx_rates[@]}")
echo "GET / with the token, $connections connections, ${seconds}s x $rounds runs each, $nfiles files + paste.txt"
echo "  tavik-dropwell page: ${drop_rates[*]} req/s (best $drop; $drop_bytes-byte page)"
echo "  nginx autoindex:     ${nginx_rates[*]} req/s (best $nginx; $nginx_bytes-byte listing)"
awk -v a="$drop" -v b="$nginx" 'BEGIN { printf "  ratio dropwell/nginx: %.2f (goal: at least 1.00)\n", a / b }'
