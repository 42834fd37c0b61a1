#!/usr/bin/env bash
# Installs everything Vantrel needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, so a second run takes seconds.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev zlib1g-dev libc-ares-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl lsof openssl ca-certificates python3 python3-requests procps iproute2
  nginx-light wrk hey
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# nginx is only a benchmark upstream; never leave the distribution's service running.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
pkill -f 'nginx: master process /usr/sbin/nginx' >/dev/null 2>&1 || true
echo "setup: system packages ready"
