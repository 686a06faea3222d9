#!/usr/bin/env bash
# Installs the Debian packages the agent, its tests and benchmarks need.
# Idempotent: when everything is present it only runs dpkg-query and returns.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git ca-certificates curl tzdata
  libsqlite3-dev sqlite3 libleveldb-dev libsnappy-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libcpp-httplib-dev libtomlplusplus-dev libyaml-cpp-dev
  libcli11-dev libfmt-dev libgtest-dev googletest
  7zip libarchive-tools pigz time
  mingw-w64 wine wine64
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
