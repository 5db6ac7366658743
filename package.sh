#!/usr/bin/env bash
# Installs what is missing (Debian packages), builds the program with Debian's hardening flags and
# makes dist/tavik-dropwell_<version>_<arch>.deb, then checks each package with lintian.
# Usage: ./package.sh [ARCH...]   this machine's architecture, arm64 and armhf when none is named;
#                                 any but this machine's is cross-compiled
set -euo pipefail
cd "$(dirname "$0")"
native=$(dpkg --print-architecture)
named=("$@")
((${#named[@]})) || named=("$native" arm64 armhf)
archs=() cross=()
for arch in "${named[@]}"; do
  [[ " ${archs[*]} " == *" $arch "* ]] && continue
  archs+=("$arch")
  [[ "$arch" == "$native" ]] || cross+=("$arch")
done
scripts/setup.sh package "${cross[@]}"

# Builds and packs for one architecture into its own build folder, in a subshell since dpkg's
# variables for that architecture are exported.
package() {
  local arch=$1 build=${BUILD:-build-package} toolchain=()
  if [[ "$arch" != "$native" ]]; then
    build=build-package-$arch
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null).cmake")
  fi
  # DEB_HOST_ARCH and the rest: dpkg-buildflags gives that architecture's flags.
  eval "$(dpkg-architecture -a "$arch" -s 2>/dev/null)"
  # Debian's flags (fortified, stack protector, read-only relocations, bound now) without debug
  # information: the package holds the program stripped.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
  local cxxflags ldflags
  cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  cmake -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DDROPWELL_TESTS=OFF -DDROPWELL_PACKAGE=ON \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tavik-dropwell package_docs

  rm -rf "$build/cpack"
  (cd "$build" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
  local debs=("$build"/cpack/*.deb)
  mkdir -p dist
  cp "${debs[0]}" dist/
  local deb
  deb=dist/$(basename "${debs[0]}")
  echo "package: $deb"

  # Errors fail the build; warnings are shown.
  echo "== lintian ($arch)"
  lintian --fail-on error --display-info "$deb"
  echo "lintian: no errors"
}

for arch in "${archs[@]}"; do
  (package "$arch")
done
