#!/usr/bin/env bash
# Installs what is missing (Debian packages), builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh test
exec scripts/test.sh
