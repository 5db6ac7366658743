#!/usr/bin/env bash
# Downloads side by side with nginx (sendfile, tcp_nopush, a worker per core), on loopback, in one run:
#  - a 1 GiB file fetched with curl: throughput, and each server's peak resident memory;
#  - a 4 KiB file with wrk at each number of connections of CONNECTIONS (default 64): requests per
#    second, 99th percentile latency, and the server's CPU time per request in user space and in
#    the kernel.
# Unless SERVER_CPUS and LOAD_CPUS (taskset lists) put the servers and the load generator on
# separate processors, both share the machine's cores; either way runs alternate between the
# servers. Starts both servers with their own files in a temporary directory and stops them by pid.
# Usage: [CONNECTIONS="1 64 256 2000"] [SERVER_CPUS=2,3 LOAD_CPUS=4,5] \
#          bench/bench_files.sh [path/to/tavik-dropwell] [seconds per wrk run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/tavik-dropwell}")
seconds=${2:-10}
rounds=${3:-2}
read -r -a connection_counts <<<"${CONNECTIONS:-64}"
threads=2

for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool (scripts/setup.sh bench)" >&2; exit 1; }
done
source bench/lib.sh

# The servers start from this shell and take its processors; curl and wrk run on their own.
[[ -n ${SERVER_CPUS:-} ]] && taskset -cp "$SERVER_CPUS" $$ >/dev/null
load() { if [[ -n ${LOAD_CPUS:-} ]]; then taskset -c "$LOAD_CPUS" "$@"; else "$@"; fi; }

store="$work/store"
mkdir -p "$store"
head -c $((1 << 30)) /dev/urandom >"$store/big.bin"
head -c 4096 /dev/urandom >"$store/small.bin"
cat "$store/big.bin" >/dev/null  # into the page cache, so the disk is not what is measured

token=0123456789abcdef0123456789abcdef
drop_port=$(free_port)
"$bin" -listen "127.0.0.1:$drop_port" -dir "$store" -token "$token" >"$work/dropwell.log" 2>&1 &
drop_pid=$!
pids+=("$drop_pid")
drop_url="http://127.0.0.1:$drop_port/files"
drop_q="?token=$token"
wait_port "$drop_port"

nginx_port=$(free_port)
start_nginx "$nginx_port" auto "types { application/octet-stream bin; }" "location /files/ { alias $store/; }"
nginx_url="http://127.0.0.1:$nginx_port/files"

# Both must give back the exact bytes before they are timed.
want=$(sha256sum <"$store/small.bin")
[[ $(curl -s "$drop_url/small.bin$drop_q" | sha256sum) == "$want" ]] || { echo "dropwell sent other bytes" >&2; exit 1; }
[[ $(curl -s "$nginx_url/small.bin" | sha256sum) == "$want" ]] || { echo "nginx sent other bytes" >&2; exit 1; }

# Peak resident memory (VmHWM, KiB) of a process and, for nginx, its workers: the largest one.
peak_kib() {  # pid
  local best=0 p v
  for p in "$1" $(pgrep -P "$1" || true); do
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    ((v > best)) && best=$v
  done
  echo "$best"
}

big() {  # url -> MiB/s
  load curl -s -o /dev/null -w '%{size_download} %{speed_download}\n' "$1" |
    awk -v want=$((1 << 30)) '$1 != want { print "short download: " $1 > "/dev/stderr"; exit 1 } { printf "%.0f", $2 / 1048576 }'
}

# CPU time (clock ticks, user and system) of a process and its children (nginx's workers).
cpu_ticks() {  # pid -> "user system"
  local p user=0 sys=0 u s
  for p in "$1" $(pgrep -P "$1" || true); do
    read -r u s < <(awk '{print $14, $15}' "/proc/$p/stat" 2>/dev/null || echo "0 0")
    user=$((user + u)) sys=$((sys + s))
  done
  echo "$user $sys"
}

small() {  # url pid connections -> "req/s p99 user-us-per-request system-us-per-request"
  local before after t=$threads
  ((t > $3)) && t=$3  # wrk wants a connection for each thread
  before=$(cpu_ticks "$2")
  load wrk -t"$t" -c"$3" -d"${seconds}s" --latency "$1" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" -v s="$seconds" '
    /Requests\/sec/ {rate=$2} $1 == "99%" {p99=$2}
    END {split(b, x, " "); split(a, y, " "); n = rate * s
         printf "%s %s %.1f %.1f\n", rate, p99, (y[1] - x[1]) / hz / n * 1e6, (y[2] - x[2]) / hz / n * 1e6}' "$work/wrk.out"
}

# wrk prints latencies with units; milliseconds make them comparable.
to_ms() {
  awk '{ v=$1; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.3f", v }' <<<"$1"
}

drop_big=() nginx_big=()
for round in $(seq 1 "$rounds"); do
  drop_big+=("$(big "$drop_url/big.bin$drop_q")")
  nginx_big+=("$(big "$nginx_url/big.bin")")
done
drop_mem=$(peak_kib "$drop_pid")
nginx_mem=$(peak_kib "$nginx_pid")

best() { printf '%s\n' "$@" | sort -g | tail -1; }
least() { printf '%s\n' "$@" | sort -g | head -1; }
db=$(best "${drop_big[@]}") nb=$(best "${nginx_big[@]}")
echo "1 GiB file with curl, $rounds runs each, alternating"
echo "  tavik-dropwell: ${drop_big[*]} MiB/s (best $db); peak resident $((drop_mem / 1024)) MiB after the large downloads"
echo "  nginx:          ${nginx_big[*]} MiB/s (best $nb); peak resident of its largest process $((nginx_mem / 1024)) MiB"
awk -v a="$db" -v b="$nb" -v m="$drop_mem" 'BEGIN { printf "  throughput ratio dropwell/nginx: %.2f (goal: at least 1.00); resident under 16 MiB: %s\n", a / b, (m < 16384 ? "yes" : "no") }'
[[ -n ${SERVER_CPUS:-} ]] && echo "servers on processors $SERVER_CPUS, curl and wrk on ${LOAD_CPUS:-any}"

for connections in "${connection_counts[@]}"; do
  drop_rate=() nginx_rate=() drop_p99=() nginx_p99=() drop_cpu=() nginx_cpu=()
  for round in $(seq 1 "$rounds"); do
    read -r r p u k <<<"$(small "$drop_url/small.bin$drop_q" "$drop_pid" "$connections")"
    drop_rate+=("$r") drop_p99+=("$(to_ms "$p")") drop_cpu+=("$u/$k")
    read -r r p u k <<<"$(small "$nginx_url/small.bin" "$nginx_pid" "$connections")"
    nginx_rate+=("$r") nginx_p99+=("$(to_ms "$p")") nginx_cpu+=("$u/$k")
  done
  dr=$(best "${drop_rate[@]}") nr=$(best "${nginx_rate[@]}")
  dp=$(least "${drop_p99[@]}") np=$(least "${nginx_p99[@]}")
  echo "4 KiB file with wrk, $connections connections, ${seconds}s x $rounds runs, alternating"
  echo "  tavik-dropwell: ${drop_rate[*]} req/s (best $dr); p99 ${drop_p99[*]} ms (best $dp)"
  echo "  nginx:          ${nginx_rate[*]} req/s (best $nr); p99 ${nginx_p99[*]} ms (best $np)"
  echo "  server CPU per request, user/system microseconds: tavik-dropwell ${drop_cpu[*]}; nginx ${nginx_cpu[*]}"
  awk -v a="$dr" -v b="$nr" -v p="$dp" -v q="$np" 'BEGIN { printf "  rate ratio dropwell/nginx: %.2f (goal: at least 1.10); p99 ratio dropwell/nginx: %.2f (goal: at most 1.00)\n", a / b, p / q }'
done
