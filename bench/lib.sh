# Shared by the benchmark scripts (source it): a work directory removed on exit, processes
# stopped by pid on exit, free loopback ports, and an nginx with its own configuration, set up
# as its users run it for static files (sendfile, TCP_CORK through tcp_nopush, a worker per core).

work=$(mktemp -d "${TMPDIR:-/tmp}/dropwell-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
  else  # a random high port that nothing answers on
    local p
    for _ in $(seq 1 50); do
      p=$((20000 + RANDOM % 40000))
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
    echo "no free port found" >&2; exit 1
  fi
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2; exit 1
}

# start_nginx PORT WORKERS 'http-level directives' 'server-level directives'   (WORKERS: auto unless
# a script has a reason to differ)
# Starts nginx on 127.0.0.1:PORT in the foreground with its files under $work/nginx; sets nginx_pid.
start_nginx() {
  local port=$1 workers=$2 http_extra=$3 server_body=$4 user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  $http_extra
  server {
    listen 127.0.0.1:$port;
    $server_body
  }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
    >"$work/nginx/stdout.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$port"
}

# sample_waits PORT TOKEN STOPFILE: an ordinary request's wait (a fresh connection, GET /paste),
# sampled every 5 ms until STOPFILE exists; prints p50, p90, p99 and the largest wait in ms, then
# the sample count.
sample_waits() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, socket, sys, time
port, token, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
request = ("GET /paste?token=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % token).encode()
waits = []
while not os.path.exists(stop):
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    while s.recv(65536):
        pass
    s.close()
    waits.append(time.monotonic() - t)
    time.sleep(0.005)
waits.sort()
at = lambda q: 1000 * waits[int(q * (len(waits) - 1))]
print("%.1f %.1f %.1f %.1f %d" % (at(0.5), at(0.9), at(0.99), 1000 * waits[-1], len(waits)))
PY
}

# run_attack ATTACK LISTEN_HOST [NOFILE]: a fresh server on LISTEN_HOST (descriptors limited to
# NOFILE when given) with its own storage directory, the attack of $tool against it, and the row:
# what the attack cost in memory, an ordinary request's waits, and the outcome. The calling script
# sets program and tool and defines describe ATTACK.
run_attack() {
  local attack=$1 host=$2 nofile=${3:-} port store pid line
  port=$(free_port)
  store="$work/store-$attack"
  mkdir -p "$store"
  if [[ -n $nofile ]]; then
    (ulimit -n "$nofile"; exec "$program" -listen "$host:$port" -dir "$store" -token benchtoken) >/dev/null 2>&1 &
  else
    "$program" -listen "$host:$port" -dir "$store" -token benchtoken >/dev/null 2>&1 &
  fi
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  line=$("$tool" "$attack" "$port" "$pid" benchtoken "$store" || echo "$attack|-|-|-|tool failed")
  kill -0 "$pid" 2>/dev/null || line="$line (server gone)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$store"
  IFS='|' read -r _ growth median max outcome <<<"$line"
  printf '%-32s %10s %16s  %s\n' "$(describe "$attack")" "$growth" "$median / $max" "$outcome"
}
