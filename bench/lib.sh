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
