#!/usr/bin/env bash
# The installed package under a booted systemd: a Debian 12 root (made once, then kept in the build
# directory) booted by systemd-nspawn on a network of its own, with the package installed in it.
# Loopback only (the container's), every wait bounded. Skipped where no container can be booted.
# Usage: tests/package/booted.sh PACKAGE.deb [build dir]
set -euo pipefail
deb=$(realpath "$1")
cache=$(realpath "${2:-build}")/booted
run=$cache/run
store=$run/var/lib/private/tavik-dropwell
units=$run/etc/systemd/system

skip() {
  echo "SKIP: the package under a booted systemd: $*"
  exit 0
}
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
[[ $(id -u) == 0 ]] || skip "it needs root"

nspawn=""
files=$(mktemp -d)
cleanup() {
  if [[ -n "$nspawn" ]]; then
    # SIGTERM asks the container to shut down; 30 s for it, then it is killed.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 60); do
      kill -0 "$nspawn" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$run" "$files"
}
trap cleanup EXIT

# The root holds systemd and what the package depends on, since the container has no network. It is
# made again only when that list changes.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/[[:space:]]//g')
include=systemd,systemd-sysv,dbus,$depends
if [[ ! -d "$cache/root" || "$(cat "$cache/root.include" 2>/dev/null)" != "$include" ]]; then
  echo "-- making a Debian 12 root for the container (once)"
  mkdir -p "$cache"
  rm -rf "$cache/root" "$cache/root.new"
  if ! timeout 900 debootstrap --variant=minbase --include="$include" bookworm "$cache/root.new" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -5 "$cache/debootstrap.log"
    rm -rf "$cache/root.new"
    skip "debootstrap could not make the root (log above)"
  fi
  mv "$cache/root.new" "$cache/root"
  printf '%s' "$include" >"$cache/root.include"
fi

# Each run boots a fresh copy, so that no run sees what an earlier one left.
rm -rf "$run"
cp -a --reflink=auto "$cache/root" "$run"
cp "$deb" "$run/root/"

echo "-- the container boots"
systemd-nspawn -q -D "$run" -b --register=no --keep-unit --private-network --console=read-only \
  >"$cache/boot.log" 2>&1 &
nspawn=$!
pid1=""
for _ in $(seq 100); do
  kill -0 "$nspawn" 2>/dev/null || skip "systemd-nspawn could not boot: $(tail -3 "$cache/boot.log")"
  # shellcheck disable=SC2013 # the list of children is one line of numbers
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    # The container's init is process 1 of its own PID namespace.
    [[ "$(awk '/^NSpid:/ { print $NF }' "/proc/$child/status" 2>/dev/null)" == 1 ]] && pid1=$child
  done
  [[ -n "$pid1" ]] && break
  sleep 0.1
done
[[ -n "$pid1" ]] || skip "no init appeared in the container: $(tail -3 "$cache/boot.log")"

inside() { timeout 60 nsenter -t "$pid1" -a "$@"; }
# A command of this machine on the container's network only (the container has no curl).
innet() { timeout 60 nsenter -t "$pid1" -n "$@"; }
fail() {
  echo "FAIL: $*" >&2
  inside journalctl -u tavik-dropwell.socket -u tavik-dropwell.service -n 40 --no-pager >&2 || true
  exit 1
}
prop() { inside systemctl show -P "$2" "tavik-dropwell.$1"; }
# Up to 30 s for a unit's property to take a value.
waitFor() {
  for _ in $(seq 300); do
    [[ "$(prop "$1" "$2")" == "$3" ]] && return 0
    sleep 0.1
  done
  fail "tavik-dropwell.$1: $2 is $(prop "$1" "$2"), not $3"
}
# The status code of an answer (000: none); curl's options follow the URL.
status() { innet curl -s -o /dev/null -w '%{http_code}' --max-time 20 "${@:2}" "$1" || true; }
# curl's own exit status for a request that is to get no answer.
refusal() {
  local code=0
  innet curl -s -o /dev/null --max-time 30 "$1" || code=$?
  echo "$code"
}

state=""
for _ in $(seq 120); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.5
done
[[ $state == running || $state == degraded ]] || fail "the container's systemd is $state"

echo "-- installed, the socket listens and the service waits for the first connection"
inside dpkg -i "/root/$(basename "$deb")" >"$files/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(tail -3 "$files/dpkg.log")"
[[ $(prop socket ActiveState) == active ]] || fail "the socket is $(prop socket ActiveState)"
[[ $(prop service ActiveState) == inactive ]] || fail "the service is $(prop service ActiveState)"
token=$(<"$run/etc/tavik-dropwell/token")
url=http://127.0.0.1:8088

# Each route once: the page on both families, an upload and its download, the paste, a resumable
# upload; $1 names the files.
flow() {
  local host location
  for host in 127.0.0.1 '[::1]'; do
    [[ $(status "http://$host:8088/?token=$token") == 200 ]] || fail "the page through $host"
  done
  head -c 300000 /dev/urandom >"$files/$1.bin"
  [[ $(status "$url/upload?token=$token" -F "file=@$files/$1.bin") == 303 ]] ||
    fail "the upload of $1.bin"
  innet curl -sf --max-time 20 -o "$files/$1.back" "http://[::1]:8088/files/$1.bin?token=$token" ||
    fail "the download of $1.bin"
  cmp -s "$files/$1.bin" "$files/$1.back" || fail "$1.bin came back changed"
  printf 'paste %s' "$1" >"$files/$1.paste"
  [[ $(status "$url/paste?token=$token" --data-binary "@$files/$1.paste") == 303 ]] || fail "the paste"
  [[ $(innet curl -sf --max-time 20 "$url/paste?token=$token") == "paste $1" ]] ||
    fail "the paste came back changed"
  location=$(innet curl -s -o /dev/null --max-time 20 -w '%header{location}' -X POST \
    -H "X-Token: $token" -H "Tus-Resumable: 1.0.0" -H "Upload-Length: 300000" \
    -H "Upload-Metadata: filename $(printf '%s' "$1.tus" | base64)" "$url/resumable/")
  [[ $location == /resumable/* ]] || fail "the resumable upload's creation: location $location"
  [[ $(status "$url$location" -X PATCH -H "X-Token: $token" -H "Tus-Resumable: 1.0.0" \
    -H "Upload-Offset: 0" -H "Content-Type: application/offset+octet-stream" \
    --data-binary "@$files/$1.bin") == 204 ]] ||
    fail "the resumable upload's PATCH"
  cmp -s "$files/$1.bin" "$store/$1.tus" || fail "the resumable upload was not stored as $1.tus"
}
flow first
[[ $(prop service ActiveState) == active ]] || fail "the first connection did not start the service"

echo "-- a crash is restarted"
main=$(prop service MainPID)
inside sh -c "kill -SEGV $main"
waitFor service NRestarts 1
waitFor service ActiveState active
[[ $(prop service MainPID) != "$main" ]] || fail "the crashed process $main is still the service's"
[[ $(status "$url/?token=$token") == 200 ]] || fail "the page after the restart"

echo "-- a stop with an upload in flight ends in order and stores nothing of it"
head -c 8000000 /dev/urandom >"$files/slow.bin"
before=$(ls -A "$store")
innet curl -s -o /dev/null -w '%{http_code}' --max-time 60 --limit-rate 100k -F "file=@$files/slow.bin" \
  "$url/upload?token=$token" >"$files/slow.status" 2>&1 &
client=$!
# Up to 10 s for its connection to be established (a connection to port 8088, 1F98, in state 01).
for _ in $(seq 100); do
  innet grep -Eq ':1F98 [0-9A-F]+:[0-9A-F]+ 01 ' /proc/net/tcp /proc/net/tcp6 && break
  sleep 0.1
done
started=$SECONDS
inside systemctl stop tavik-dropwell.service 2>/dev/null || fail "systemctl stop"
echo "stopped in about $((SECONDS - started)) s"
wait "$client" || true
[[ $(prop service Result) == success && $(prop service ExecMainStatus) == 15 ]] ||
  fail "the stop: result $(prop service Result), status $(prop service ExecMainStatus)"
[[ $(cat "$files/slow.status") != 303 ]] || fail "the upload was answered as stored"
[[ $(ls -A "$store") == "$before" ]] || fail "the stop left $(ls -A "$store")"

echo "-- with SystemCallErrorNumber=kill no system call is denied"
mkdir -p "$units/tavik-dropwell.service.d"
printf '[Service]\nSystemCallErrorNumber=kill\n' >"$units/tavik-dropwell.service.d/kill.conf"
inside systemctl daemon-reload
flow second
[[ $(prop service NRestarts) == 0 && $(prop service ActiveState) == active ]] || fail "the service died"
inside systemctl stop tavik-dropwell.service 2>/dev/null || fail "systemctl stop"
[[ $(prop service Result) == success && $(prop service ExecMainStatus) == 15 ]] ||
  fail "the stop: result $(prop service Result), status $(prop service ExecMainStatus)"
! grep -q 'status=31/SYS' <<<"$(inside journalctl -u tavik-dropwell.service --no-pager)" ||
  fail "a system call was denied"
rm -r "$units/tavik-dropwell.service.d"
inside systemctl daemon-reload

echo "-- another port: restarting the socket restarts the service on it"
mkdir -p "$units/tavik-dropwell.socket.d"
printf '[Socket]\nListenStream=\nListenStream=9000\n' >"$units/tavik-dropwell.socket.d/port.conf"
[[ $(status "$url/?token=$token") == 200 ]] || fail "the page before the port's change"
main=$(prop service MainPID)
inside systemctl daemon-reload
inside systemctl restart tavik-dropwell.socket
[[ $(prop service ActiveState) == active && $(prop service MainPID) != "$main" ]] ||
  fail "the service was not restarted with the socket"
for host in 127.0.0.1 '[::1]'; do
  [[ $(status "http://$host:9000/?token=$token") == 200 ]] || fail "the page through $host:9000"
done
[[ $(refusal "$url/") == 7 ]] || fail "port 8088 still answers"
rm -r "$units/tavik-dropwell.socket.d"
inside systemctl daemon-reload
inside systemctl restart tavik-dropwell.socket

echo "-- a start that cannot succeed is not retried: the units fail and clients are refused"
cp "$run/etc/tavik-dropwell/token" "$files/token"
cp "$run/etc/default/tavik-dropwell" "$files/default"
for case in empty-token no-token bad-option; do
  inside systemctl stop tavik-dropwell.service 2>/dev/null
  case $case in
    empty-token)
      : >"$run/etc/tavik-dropwell/token"
      want=1 reason="credential /run/credentials/tavik-dropwell.service/token: the file is empty" ;;
    no-token)
      rm "$run/etc/tavik-dropwell/token"
      want=243 reason="status=243/CREDENTIALS" ;;
    bad-option)
      echo 'DROPWELL_OPTIONS="-no-such-option"' >>"$run/etc/default/tavik-dropwell"
      want=2 reason="flag provided but not defined: -no-such-option" ;;
  esac
  # A client that connects while the start fails is refused (7) or cut off (52, 56), never left
  # waiting until its own time-out (28).
  code=$(refusal "$url/?token=$token")
  [[ $code == 7 || $code == 52 || $code == 56 ]] ||
    fail "$case: the first client ended with curl status $code"
  waitFor service ActiveState failed
  waitFor socket ActiveState failed
  [[ $(prop service ExecMainStatus) == "$want" && $(prop service NRestarts) == 0 ]] ||
    fail "$case: status $(prop service ExecMainStatus), $(prop service NRestarts) restarts"
  [[ $(refusal "http://[::1]:8088/") == 7 ]] || fail "$case: a later client is not refused"
  grep -qF "$reason" <<<"$(inside journalctl -u tavik-dropwell.service --no-pager)" ||
    fail "$case: no reason in the journal"
  # Mended, and started again as the manual says.
  cp "$files/token" "$run/etc/tavik-dropwell/token"
  cp "$files/default" "$run/etc/default/tavik-dropwell"
  inside systemctl reset-failed tavik-dropwell.socket tavik-dropwell.service
  inside systemctl start tavik-dropwell.socket
  [[ $(status "$url/?token=$token") == 200 ]] || fail "$case: the page once mended"
done

inside systemd-analyze security tavik-dropwell.service | tail -1
echo "booted systemd checks passed (${SECONDS} s)"
