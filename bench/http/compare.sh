#!/usr/bin/env bash
# Measures the agent's HTTP API under load with the engine of this tree and
# with the engine of an earlier commit (BASE_COMMIT, default 19fdadf), in the
# same run: requests per second and latency percentiles of GET /hello, a
# sign-in and the list of 50 scheduled backups, from 1, 16 and 256 keep-alive
# clients, and the agent's resident memory idle and at the peak of each load.
#
#   bench/http/compare.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds a release build of this tree with the velkbkup and
# http_load targets. The earlier commit is checked out with git worktree in
# WORK_DIR (default /tmp/velk-http-bench) and built there; the worktree is
# removed at the end, its build folder kept for the next run.
# SECONDS_PER_RUN (default 5) is the length of each measurement;
# KEEP_WORKTREE=1 keeps the worktree (no rebuild next time); BUILD_ONLY=1
# stops after building.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: compare.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/velk-http-bench}
base=${BASE_COMMIT:-19fdadf}
seconds=${SECONDS_PER_RUN:-5}
load=$build/bench/http/http_load
new_bin=$build/backend/velkbkup
api=/api/velk-bkup/v1

for tool in curl sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$load" ] && [ -x "$new_bin" ] || { echo "build the velkbkup and http_load targets in $build first" >&2; exit 1; }
mkdir -p "$work"

# The earlier engine, built from its own commit.
old_src=$work/old-src
old_build=$work/old-build
if [ ! -d "$old_src" ]; then git -C "$repo" worktree add --detach "$old_src" "$base" >/dev/null; fi
cleanup() { [ "${KEEP_WORKTREE:-0}" = 1 ] || git -C "$repo" worktree remove --force "$old_src" 2>/dev/null || true; }
trap cleanup EXIT
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "building $base in $old_build..." >&2
cmake -S "$old_src" -B "$old_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TESTS=OFF -DVELK_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$old_build" -j2 --target velkbkup >/dev/null
old_bin=$old_build/backend/velkbkup
[ "${BUILD_ONLY:-0}" = 1 ] && exit 0

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Seeds one account and 50 scheduled backups straight into the store.
seed() {
  sqlite3 "$1" <<'SQL'
INSERT INTO cuentas (rfc, activa, nombre, apikey) VALUES ('XAXX010101000', 1, 'Cuenta de prueba', 'bench-apikey');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
INSERT INTO respaldos_programados (nombre, idcta, uuid, idtrevla, limitearchivos, frecuencia, hora, carpeta)
SELECT 'respaldo-' || i, 1, 'uuid-' || i, 1000 + i, 5, 1, '23:00', '/srv/datos/carpeta-' || i FROM n;
SQL
}

printf '%-6s %-6s %7s %9s %9s %9s %9s %9s %10s %8s\n' engine load clients rps p50_ms p90_ms p99_ms max_ms rss_MiB errors
run_engine() {
  local label=$1 bin=$2 dir=$work/run-$1 port pid token code
  rm -rf "$dir" && mkdir -p "$dir"
  port=$(free_port)
  echo "{\"APIPort\": $port}" >"$dir/config.json"
  (cd "$dir" && exec "$bin" >agent.out 2>&1) &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/hello" >/dev/null && break; sleep 0.1; done
  curl -sf -X POST -d '{"pswd":"bench-secreto"}' "http://127.0.0.1:$port$api/reset-pswd" >/dev/null
  token=$(curl -sf -X POST -d '{"pswd":"bench-secreto"}' "http://127.0.0.1:$port$api/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  seed "$dir/velkbkup.db"
  sleep 1
  printf '%-6s %-6s %7s %9s %9s %9s %9s %9s %10s %8s\n' "$label" idle - - - - - - "$(mib "$(rss $pid)")" -

  code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Token: $token" "http://127.0.0.1:$port$api/respaldos-programados")
  local loads=(hello login)
  if [ "$code" = 200 ]; then loads+=(list); else echo "($label: the backups list answers $code; its rows are skipped)" >&2; fi
  for what in "${loads[@]}"; do
    for clients in 1 16 256; do
      local args=(--port "$port" --clients "$clients" --seconds "$seconds" --pid "$pid")
      case $what in
        hello) args+=(--path /hello) ;;
        login) args+=(--method POST --path "$api/login" --body '{"pswd":"bench-secreto"}') ;;
        list) args+=(--path "$api/respaldos-programados" --header "X-Token: $token") ;;
      esac
      local out
      out=$("$load" "${args[@]}")
      eval "$(echo "$out" | tr ' ' '\n' | sed 's/^/local /')"
      printf '%-6s %-6s %7s %9s %9s %9s %9s %9s %10s %8s\n' "$label" "$what" "$clients" "$rps" "$p50_ms" "$p90_ms" \
        "$p99_ms" "$max_ms" "$(mib "$rss_peak_kib")" "$((errors + non2xx))"
    done
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

run_engine before "$old_bin"
run_engine after "$new_bin"
