# Shared by the package checks (source it): a work directory and the server started in it, both
# gone on exit; the failure line; and a start behind systemd-socket-activate on a loopback port.

work=$(mktemp -d)
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# activate [socket-activate options...] -- COMMAND...: runs COMMAND behind systemd-socket-activate
# on a random loopback port, trying another port when that one is taken; sets port and server,
# with the activator's output in $work/out and $work/err.
activate() {
  local options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    systemd-socket-activate -l "127.0.0.1:$port" "${options[@]}" "$@" >"$work/out" 2>"$work/err" &
    server=$!
    # Up to 3 s for the socket to listen (or for the port to turn out taken).
    for _ in $(seq 30); do
      grep -q "Listening on" "$work/err" 2>/dev/null && break
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$server" 2>/dev/null && return 0
    wait "$server" || true
    server=""
  done
  fail "systemd-socket-activate did not start: $(cat "$work/err")"
}
