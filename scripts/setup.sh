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
