#!/usr/bin/env bash
# Installs everything Vantrel needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, so a second run takes seconds.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev zlib1g-dev libc-ares-dev libnghttp2-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl lsof openssl ca-certificates python3 python3-requests procps iproute2
  nginx-light wrk hey nghttp2-client python3-h2 python3-grpcio socat
  chromium fonts-wqy-microhei
  libglib2.0-bin gsettings-desktop-schemas libkf5config-bin
  libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick
  libnss3-tools
  libpng-dev libgdk-pixbuf2.0-bin librsvg2-common
  microsocks
)
# Only for scripts/fuzz.sh: clang 16 and its libFuzzer runtime (the normal
# build and CI use g++).
if [ "${VANTREL_SETUP_FUZZ:-}" = "1" ]; then
  PKGS+=(clang-16 libclang-rt-16-dev)
fi

# One dpkg-query for the whole list keeps a run on a ready machine well under a second.
missing=()
declare -A installed=()
while read -r name status; do
  [ "$status" = "installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PKGS[@]}" 2>/dev/null || true)
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # nginx is only a benchmark upstream: stop the service the package starts, once,
  # right after installing it (never a server someone started on purpose later).
  if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
    if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
    if [ -f /run/nginx.pid ]; then kill "$(cat /run/nginx.pid)" >/dev/null 2>&1 || true; fi
  fi
fi
echo "setup: system packages ready"

# The web UI: Node 20.19 or newer (Debian's own nodejs 18 is too old), and the
# packages of frontend/package-lock.json, installed again only when it changed.
FE="$(cd "$(dirname "$0")/.." && pwd)/frontend"
if [ -f "$FE/package-lock.json" ]; then
  if ! command -v node >/dev/null 2>&1; then
    echo "setup: Node.js 20.19 or newer is needed for the web UI (not found); install it from nodejs.org, not Debian's nodejs 18" >&2
    exit 1
  fi
  NODE_VERSION="$(node -p 'process.versions.node')"
  if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
    echo "setup: Node.js $NODE_VERSION is too old for the web UI (20.19 or newer needed; Debian's nodejs 18 will not do)" >&2
    exit 1
  fi
  LOCK_HASH="$(sha256sum "$FE/package-lock.json" | cut -d' ' -f1)"
  STAMP="$FE/node_modules/.vantrel-lock-hash"
  if [ "$(cat "$STAMP" 2>/dev/null)" != "$LOCK_HASH" ]; then
    echo "setup: installing the web UI's packages (npm ci)"
    (cd "$FE" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$LOCK_HASH" > "$STAMP"
  fi
  echo "setup: web UI packages ready (Node $NODE_VERSION)"
fi

# Node packages of the end-to-end tests (the official MCP SDK clients), from
# the committed lock file; skipped while the lock is unchanged since the last run.
install_npm_lock() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: npm not found, skipping $dir" >&2
    return 0
  fi
  local sum stamp="$dir/node_modules/.package-lock.sha256"
  sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" > "$stamp"
  fi
}
install_npm_lock "$(dirname "$0")/../tests/e2e"
echo "setup: node packages ready"
