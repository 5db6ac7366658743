#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/setup.sh run|test|bench|package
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

want=("${run_pkgs[@]}")
case "${1:-run}" in
  run) ;;
  test) want+=("${test_pkgs[@]}" "${package_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  package) want+=("${package_pkgs[@]}") ;;
  *) echo "usage: $0 run|test|bench|package" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] && continue
  # A Node.js build that bundles npm conflicts with Debian's separate npm package.
  [[ "$p" == npm ]] && command -v npm >/dev/null && continue
  missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
