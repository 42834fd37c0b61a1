#!/usr/bin/env bash
# Sets up (idempotent), builds and runs Vantrel. Without a display it runs
# headless and prints the address of its UI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Relative paths in the cache key let a fresh clone in another folder hit the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/}"
cmake --preset default >/dev/null
cmake --build --preset default --target vantrel
exec ./build/default/src/app/vantrel "$@"
