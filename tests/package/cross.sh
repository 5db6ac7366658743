#!/usr/bin/env bash
# The cross-compiled package for another architecture (arm64 by default), checked on this machine
# under qemu's user mode: its control fields and program, the unit tests built for it, and the
# packaged program serving on loopback. The server tests, which start the program many times, stay
# with this machine's build: emulation is slow.
# Usage: tests/package/cross.sh [arm64|armhf]
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${1:-arm64}
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
case "$arch" in
  arm64) qemu=qemu-aarch64-static elf="ELF 64-bit LSB pie executable, ARM aarch64" ;;
  armhf) qemu=qemu-arm-static elf="ELF 32-bit LSB pie executable, ARM, EABI5" ;;
  *) echo "usage: $0 [arm64|armhf]" >&2; exit 2 ;;
esac
build=build-$arch
jobs=${JOBS:-$(nproc)}

source tests/package/lib.sh

echo "-- the $arch package builds, lintian-clean"
version=$(sed -n 's/^project(tavik-dropwell VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=dist/tavik-dropwell_${version}_$arch.deb
rm -f "$deb"  # a package left by an earlier run proves nothing
JOBS=$jobs ./package.sh "$arch" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package.sh $arch"; }
[[ -f "$deb" ]] || fail "no $deb: $(grep '^package:' "$work/package.log")"

echo "-- dpkg-deb -I: the architecture and its libraries"
info=$(dpkg-deb -I "$deb")
grep -qx " Architecture: $arch" <<<"$info" || fail "control: $(grep Architecture <<<"$info")"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "Depends: $depends"
# The libraries of the board, as multiarch packages give them; a cross toolchain's own copies
# (libc6-arm64-cross and the like) exist on no board.
names=$(sed 's/, /\n/g' <<<"$depends" | sed 's/ .*//')
for lib in libc6 libgcc-s1 libstdc++6 libpng16-16 libqrcodegencpp1; do
  grep -Fqx "$lib" <<<"$names" || fail "Depends lacks $lib"
done
! grep -q -- "-cross$" <<<"$names" || fail "Depends names a cross toolchain's package"
dpkg-deb -x "$deb" "$work/root"
binary=$work/root/usr/bin/tavik-dropwell
description=$(file -b "$binary")
echo "file: $description"
[[ "$description" == "$elf"* ]] || fail "the program is no $arch ELF"

echo "-- unit tests under $qemu"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triplet.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target unit_tests >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
"$qemu" "$build/tests/unit_tests" --gtest_brief=1

echo "-- the packaged program serves under $qemu"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# systemd-socket-activate holds the port before the program starts, so no other server answers.
activate -- "$qemu" "$binary" -dir "$work/store" -token "$token"
base=http://127.0.0.1:$port
ask() { curl -s --max-time 60 -H "X-Token: $token" "$@"; }

page=$(ask -w '\n%{http_code}' "$base/")
[[ "$(tail -1 <<<"$page")" == 200 ]] || fail "the page answered $(tail -1 <<<"$page"): $(cat "$work/err")"
grep -q "<form" <<<"$page" || fail "the page holds no form"

head -c 300000 /dev/urandom >"$work/photo.bin"
status=$(ask -o /dev/null -w '%{http_code}' -F "file=@$work/photo.bin" "$base/upload")
[[ "$status" == 303 ]] || fail "the upload answered $status"
cmp -s "$work/photo.bin" "$work/store/photo.bin" || fail "the stored upload differs"

status=$(ask -o "$work/range" -w '%{http_code}' -H "Range: bytes=1000-1999" "$base/files/photo.bin")
[[ "$status" == 206 ]] || fail "the range answered $status"
cmp -s "$work/range" <(tail -c +1001 "$work/photo.bin" | head -c 1000) || fail "the range's bytes differ"

printf 'from the board\n' >"$work/paste.txt"
status=$(ask -o /dev/null -w '%{http_code}' --data-binary "@$work/paste.txt" "$base/paste")
[[ "$status" == 303 ]] || fail "the paste answered $status"
ask -o "$work/paste.got" "$base/paste"
cmp -s "$work/paste.txt" "$work/paste.got" || fail "the paste reads $(cat "$work/paste.got")"

head -c 100000 /dev/urandom >"$work/tus.bin"
created=$(ask -i -X POST -H "Tus-Resumable: 1.0.0" -H "Upload-Length: 100000" \
  -H "Upload-Metadata: filename $(printf tus.bin | base64)" "$base/resumable/" | tr -d '\r')
location=$(sed -n 's/^Location: //Ip' <<<"$created")
[[ "$(head -1 <<<"$created")" == *" 201 "* && "$location" == /resumable/* ]] || fail "creation: $created"
patched=$(ask -i -X PATCH -H "Tus-Resumable: 1.0.0" -H "Upload-Offset: 0" \
  -H "Content-Type: application/offset+octet-stream" --data-binary "@$work/tus.bin" "$base$location" | tr -d '\r')
[[ "$(head -1 <<<"$patched")" == *" 204 "* ]] || fail "the PATCH: $patched"
grep -qix "Upload-Offset: 100000" <<<"$patched" || fail "the PATCH's offset: $patched"
cmp -s "$work/tus.bin" "$work/store/tus.bin" || fail "the resumable upload differs"

status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "$base/?token=wrong")
[[ "$status" == 403 ]] || fail "a wrong token answered $status"

kill -TERM "$server"
code=0
wait "$server" || code=$?
server=""
[[ $code == 143 ]] || fail "the stop ended with status $code"

echo "$arch package tests passed"
