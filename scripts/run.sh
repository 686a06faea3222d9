#!/usr/bin/env bash
# The one command to try the agent on this machine:
#
#   scripts/run.sh
#
# Installs what building and running need, builds the agent (release, in
# build-release/), then starts, in ./run:
#   - without TREVLA_SERVER: the development vault (data in ./run/vault) and
#     the agent wired to it;
#   - with TREVLA_SERVER set: the agent alone, talking to that vault.
# Prints the console's address, the development API key and where the
# archives land; Ctrl+C stops both. A second run reuses the build and the
# data. The agent's port comes from run/config.json (created with 7471);
# the vault's from VELK_DEVVAULT_PORT (7472) and VELK_DEVVAULT_PAGE_PORT (7473).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mkdir -p run
# One run at a time per checkout: the lock lasts as long as this script.
exec 9>run/.run.lock
if ! flock -n 9; then
  echo "scripts/run.sh is already running for $root (see its terminal; Ctrl+C there stops it)." >&2
  exit 1
fi

scripts/install-deps.sh run

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "Building the agent in build-release/ ..."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-release -j"$(nproc)" --target velkbkup
agent_bin=$root/build-release/backend/velkbkup

# The agent reads its configuration from run/ (or the folder above it).
config=""
for ext in json toml yaml yml properties props prop hcl; do
  for dir in run .; do
    if [ -z "$config" ] && [ -f "$dir/config.$ext" ]; then config=$dir/config.$ext; fi
  done
done
if [ -z "$config" ]; then
  printf '{\n  "APIPort": 7471\n}\n' >run/config.json
  config=run/config.json
fi
agent_port=$(grep -io 'apiport[^0-9]*[0-9]\+' "$config" | grep -o '[0-9]\+$' | head -n1 || true)
if [ -z "$agent_port" ] || [ "$agent_port" -eq 0 ]; then
  echo "$config sets no APIPort; give the agent a port there (for example 7471)." >&2
  exit 1
fi

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
check_port() {
  if port_in_use "$1"; then
    echo "Port $1 ($2) is already in use on this machine: is velkbkup already running? $3" >&2
    exit 1
  fi
}

agent_pid=""
vault_pid=""
stop_all() {
  trap - INT TERM EXIT
  for pid in $agent_pid $vault_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop_all; echo; echo "Stopped."; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all' EXIT

check_port "$agent_port" "the agent's console" "Change APIPort in $config to use another."
# The two programs run in process groups of their own: Ctrl+C reaches this
# script alone, which then stops both, whichever way they take a signal.
set -m
if [ -z "${TREVLA_SERVER+set}" ]; then
  vault_port=${VELK_DEVVAULT_PORT:-7472}
  page_port=${VELK_DEVVAULT_PAGE_PORT:-7473}
  check_port "$vault_port" "the development vault" "Set VELK_DEVVAULT_PORT to use another."
  check_port "$page_port" "the development vault's page" "Set VELK_DEVVAULT_PAGE_PORT to use another."
  scripts/devvault-deps.sh
  mkdir -p run/vault
  node devvault/vault.js --data run/vault --port "$vault_port" --page-port "$page_port" \
    </dev/null >run/vault/vault.log 2>&1 9>&- &
  vault_pid=$!
  for _ in $(seq 300); do
    grep -q '^Archives: ' run/vault/vault.log && break
    if ! kill -0 "$vault_pid" 2>/dev/null; then
      echo "The development vault did not start:" >&2
      cat run/vault/vault.log >&2
      vault_pid=""
      exit 1
    fi
    sleep 0.1
  done
  vault_url=$(sed -n 's/^Vault: //p' run/vault/vault.log)
  api_key=$(sed -n 's/^API key: //p' run/vault/vault.log)
  archives=$(sed -n 's/^Archives: //p' run/vault/vault.log)
  page_url=$(sed -n 's/^Page: //p' run/vault/vault.log)
  if [ -z "$vault_url" ] || [ -z "$api_key" ]; then
    echo "The development vault did not say where it listens; see run/vault/vault.log." >&2
    exit 1
  fi
  export TREVLA_SERVER=$vault_url
fi

(cd run && exec "$agent_bin") </dev/null 9>&- &
agent_pid=$!
for _ in $(seq 600); do
  port_in_use "$agent_port" && break
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    wait "$agent_pid" || status=$?
    agent_pid=""
    echo "The agent stopped at start-up (exit status ${status:-0}); see run/error.log." >&2
    exit 1
  fi
  sleep 0.1
done

echo
echo "Console: http://127.0.0.1:$agent_port/"
if [ -n "$vault_pid" ]; then
  echo "API key: $api_key"
  echo "Archives: $archives"
  echo "Vault page: $page_url"
  echo "Passwords: node devvault/vault.js list --data run/vault"
else
  echo "Vault: ${TREVLA_SERVER} (TREVLA_SERVER)"
  echo "API key: the one your vault's provider gave you"
  echo "Archives: kept by that vault"
fi
echo "Logs: run/info.log, run/error.log${vault_pid:+, run/vault/vault.log}"
echo "Press Ctrl+C to stop."
echo

# Until Ctrl+C, or until either process ends by itself.
set +e
wait -n $agent_pid $vault_pid
status=$?
set -e
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "The agent stopped (exit status $status); see run/error.log." >&2
else
  echo "The development vault stopped (exit status $status); see run/vault/vault.log." >&2
fi
exit 1
