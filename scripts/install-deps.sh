#!/usr/bin/env bash
# Installs the Debian packages the project needs:
#   scripts/install-deps.sh run    what building and running the agent and the
#                                  development vault need (scripts/run.sh)
#   scripts/install-deps.sh [test] all of that, plus what the tests and
#                                  benchmarks need (scripts/test.sh)
# Idempotent: when everything is present it only runs dpkg-query and returns.
set -euo pipefail

RUN_PKGS=(
  build-essential cmake pkg-config ca-certificates tzdata
  libsqlite3-dev libleveldb-dev libsnappy-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libboost1.81-dev libcpp-httplib-dev libtomlplusplus-dev libyaml-cpp-dev
  libcli11-dev libfmt-dev
)
TEST_PKGS=(
  git curl sqlite3 libgtest-dev googletest
  7zip libarchive-tools pigz restic time
  mingw-w64 wine wine64
  chromium fonts-liberation
)

case "${1:-test}" in
  run) PKGS=("${RUN_PKGS[@]}") ;;
  test) PKGS=("${RUN_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js 18 or newer, from Debian unless one is already there.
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

if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "Node.js 18 or newer is needed; found $(node --version)" >&2
  exit 1
fi
