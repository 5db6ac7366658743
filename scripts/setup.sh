#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/setup.sh run|test|bench|package [arm64|armhf ...]
set -euo pipefail

run_pkgs=(build-essential cmake pkg-config libboost1.81-dev libqrcodegencpp-dev
          libpng-dev zlib1g-dev media-types)
test_pkgs=(libgtest-dev clang libclang-rt-14-dev zbar-tools curl chromium nodejs npm)
# The package's tests boot a Debian root made by debootstrap with systemd-nspawn.
test_pkgs+=(debootstrap systemd-container)
bench_pkgs=(nginx-light wrk curl libbenchmark-dev python3 valgrind iproute2)
# CPack's DEB generator reads binaries with file and finds their libraries with dpkg-shlibdeps;
# lintian checks the package; systemd gives systemd-analyze and systemd-socket-activate.
package_pkgs=(dpkg-dev file binutils lintian systemd)
# Another architecture's package: Debian's cross compiler and that architecture's libraries through
# multiarch; qemu runs its program and unit tests here (the tests' set only).
cross_pkgs() { echo "crossbuild-essential-$1" libboost1.81-dev:$1 libqrcodegencpp-dev:$1 libpng-dev:$1 zlib1g-dev:$1; }
cross_test_pkgs() { echo libgtest-dev:$1 qemu-user-static; }

want=("${run_pkgs[@]}")
case "${1:-run}" in
  run) ;;
  test) want+=("${test_pkgs[@]}" "${package_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  package) want+=("${package_pkgs[@]}") ;;
  *) echo "usage: $0 run|test|bench|package [arm64|armhf ...]" >&2; exit 2 ;;
esac
# The tests check the arm64 and armhf packages too.
[[ "${1:-run}" == test ]] && set -- "$@" arm64 armhf
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
native=$(dpkg --print-architecture)
for arch in "${@:2}"; do
  [[ "$arch" == arm64 || "$arch" == armhf ]] || { echo "$0: no cross build for $arch" >&2; exit 2; }
  [[ "$arch" == "$native" ]] && continue
  # A foreign architecture's package lists come with the next apt-get update, made below since
  # its packages are missing then.
  dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
  read -ra pkgs <<<"$(cross_pkgs "$arch")"
  want+=("${pkgs[@]}")
  if [[ "$1" == test ]]; then read -ra pkgs <<<"$(cross_test_pkgs "$arch")" && want+=("${pkgs[@]}"); fi
done

# A name without an architecture means this machine's (or all); with multiarch, dpkg-query gives a
# line for each architecture a package is installed for.
installed() {
  local arch=$native
  [[ "$1" == *:* ]] && arch=${1#*:}
  dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null | grep -Eqx "install ok installed ($arch|all)"
}

missing=()
for p in "${want[@]}"; do
  installed "$p" && continue
  # A Node.js build that bundles npm conflicts with Debian's separate npm package.
  [[ "$p" == npm ]] && command -v npm >/dev/null && continue
  missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
