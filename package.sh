#!/usr/bin/env bash
# Installs what is missing (Debian packages), builds the program with Debian's hardening flags and
# makes dist/tavik-dropwell_<version>_<arch>.deb, then checks the package with lintian.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh package
build=${BUILD:-build-package}

# Debian's flags (fortified, stack protector, read-only relocations, bound now) without debug
# information: the package holds the program stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDROPWELL_TESTS=OFF -DDROPWELL_PACKAGE=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavik-dropwell package_docs

rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
debs=("$build"/cpack/*.deb)
mkdir -p dist
cp "${debs[0]}" dist/
deb=dist/$(basename "${debs[0]}")
echo "package: $deb"

# Errors fail the build; warnings are shown.
echo "== lintian"
lintian --fail-on error --display-info "$deb"
echo "lintian: no errors"
