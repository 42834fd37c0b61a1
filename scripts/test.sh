#!/usr/bin/env bash
# Sets up (idempotent), builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Relative paths in the cache key let a fresh clone in another folder hit the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/}"
# With -g the compiler's working folder is part of the key unless this is set.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
cmake --preset default >/dev/null
cmake --build --preset default
if [ -f frontend/package.json ] && [ -x scripts/frontend-test.sh ]; then
  bash scripts/frontend-test.sh
fi
ctest --preset default -j "$(( $(nproc) * 2 ))"
