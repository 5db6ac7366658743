#!/usr/bin/env bash
# The Debian package and its service, checked without installing anything: the package builds from
# the test build and holds its files; the units pass systemd's checks; the packaged program serves
# on a socket handed over as systemd does, with its token from a credentials directory; and the
# sandbox's exposure figure is printed. Loopback only.
# Usage: tests/package/run.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}

source tests/package/lib.sh

echo "-- the package builds"
cmake -S . -B "$build" -DDROPWELL_PACKAGE=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavik-dropwell package_docs >/dev/null
(cd "$build" && cpack -G DEB -B "$work/cpack" >/dev/null)
debs=("$work"/cpack/*.deb)
deb=${debs[0]}
version=$(sed -n 's/^project(tavik-dropwell VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ "$(basename "$deb")" == "tavik-dropwell_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package named $(basename "$deb")"

echo "-- dpkg-deb -c shows its files"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/tavik-dropwell ./usr/share/man/man1/tavik-dropwell.1.gz \
  ./usr/share/doc/tavik-dropwell/copyright ./usr/share/doc/tavik-dropwell/changelog.gz \
  ./lib/systemd/system/tavik-dropwell.service ./lib/systemd/system/tavik-dropwell.socket \
  ./etc/default/tavik-dropwell; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done
info=$(dpkg-deb -I "$deb")
for want in "Version: $version" "Depends: .*libc6" " postinst" " prerm" " postrm" " conffiles"; do
  grep -q -- "$want" <<<"$info" || fail "control lacks $want"
done
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/default/tavik-dropwell "$work/control/conffiles" || fail "settings are no conffile"
zcat "$work/root/usr/share/man/man1/tavik-dropwell.1.gz" | grep -q '^\.SH THE SERVICE' || fail "manual page"

echo "-- the units pass systemd-analyze verify"
# Checked inside the unpacked package, so that the program and its manual page named in the units
# are those of the package; the targets the units refer to come from this system's systemd.
cp -n /lib/systemd/system/*.target "$work/root/lib/systemd/system/"
MANPATH=$work/root/usr/share/man systemd-analyze verify --root="$work/root" \
  /lib/systemd/system/tavik-dropwell.socket /lib/systemd/system/tavik-dropwell.service
rm "$work/root/lib/systemd/system/"*.target

echo "-- exposure"
exposure=$(systemd-analyze security --offline=yes --root="$work/root" tavik-dropwell.service | tail -1)
echo "$exposure"
figure=$(sed -n 's/.*exposure level for tavik-dropwell.service: \([0-9.]*\).*/\1/p' <<<"$exposure")
[[ -n "$figure" ]] || fail "no exposure figure"
awk -v e="$figure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $figure is over 2.0"

echo "-- the packaged program serves on a handed-over socket with its token from a credential"
binary=$work/root/usr/bin/tavik-dropwell
mkdir -m 0700 "$work/credentials"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$token" >"$work/credentials/token"
# Only the variables named with -E reach the program, as with systemd.
activate -E "CREDENTIALS_DIRECTORY=$work/credentials" -- "$binary" -dir "$work/store"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/?token=$token")
[[ "$status" == 200 ]] || fail "the page answered $status: $(cat "$work/err")"
printf 'dropped\n' >"$work/a.txt"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -F "file=@$work/a.txt" \
  "http://127.0.0.1:$port/upload?token=$token")
[[ "$status" == 303 ]] || fail "the upload answered $status"
[[ "$(cat "$work/store/a.txt")" == dropped ]] || fail "the upload was not stored"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/?token=wrong")
[[ "$status" == 403 ]] || fail "a wrong token answered $status"
grep -qx "listen: http://127.0.0.1:$port" "$work/out" || fail "banner: $(cat "$work/out")"
grep -qx "token: from the credential token (systemd)" "$work/out" || fail "banner: $(cat "$work/out")"
! grep -q "$token" "$work/out" "$work/err" || fail "the token was written out"
kill -TERM "$server"
code=0
wait "$server" || code=$?
server=""
[[ $code == 143 ]] || fail "the stop ended with status $code"

echo "-- a descriptor 3 that is no listening socket stops the start"
code=0
bash -c 'export LISTEN_PID=$$ LISTEN_FDS=1; exec 3</dev/null; exec "$0" -dir "$1"' "$binary" "$work/store" \
  >"$work/out" 2>"$work/err" || code=$?
[[ $code == 1 ]] || fail "status $code"
[[ "$(cat "$work/err")" == "server error: socket handed over as descriptor 3: socket operation on non-socket" ]] ||
  fail "message: $(cat "$work/err")"

echo "-- the installed package under a booted systemd"
tests/package/booted.sh "$deb" "$build"

echo "package tests passed"
