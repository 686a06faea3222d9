#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it in ./run with a
# default configuration (config.json, APIPort 7471).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DVELK_TESTS=OFF -DVELK_BENCH=OFF
mkdir -p run
[ -f run/config.json ] || printf '{\n  "APIPort": 7471\n}\n' > run/config.json
port=$(sed -n 's/.*"APIPort"[^0-9]*\([0-9]*\).*/\1/p' run/config.json)
echo "Consola: http://127.0.0.1:${port:-7471}/"
cd run
exec ../build/backend/velkbkup
