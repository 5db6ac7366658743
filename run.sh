#!/usr/bin/env bash
# Installs what is missing (Debian packages), builds, and serves. Options go to the program:
#   ./run.sh -dir /srv/drop -token mysecret -listen 0.0.0.0:8088
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh run
build=${BUILD:-build-run}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROPWELL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavik-dropwell
exec "$build/tavik-dropwell" "$@"
