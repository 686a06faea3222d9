#!/usr/bin/env bash
# The README's run command, tried as a newcomer would: a scratch copy of the
# checkout, scripts/run.sh started in the background, the printed console
# address, then one backup through the agent's HTTP API against the
# development vault. The archive the vault holds must open with the password
# it lists and give back the folder. Then: a second run at once is refused,
# Ctrl+C stops both programs, a new run reuses the build and the data, and a
# run with the port taken says so.
#
#   tests/run/run_test.sh            (scripts/test.sh runs it after CTest)
set -euo pipefail
set -m  # each background run gets a process group of its own, as in a terminal

src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-run-test.XXXXXX")
copy=$work/velkbkup
run_pid=""
holder_pid=""

fail() {
  echo "run test: FAILED: $*" >&2
  for f in "$work"/run*.out "$copy/run/error.log" "$copy/run/vault/vault.log"; do
    [ -f "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
cleanup() {
  local st=$?
  set +e
  [ -n "$run_pid" ] && { interrupt "$run_pid" || kill -KILL -- "-$run_pid"; wait "$run_pid"; } 2>/dev/null
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  rm -rf "$work"
  exit "$st"
}
trap cleanup EXIT

# Ctrl+C to a run's process group; false if it is still there a minute later.
interrupt() {  # interrupt PID
  kill -INT -- "-$1" 2>/dev/null || return 0
  for _ in $(seq 120); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.5
  done
  return 1
}

# A port free a moment ago.
free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}
json_get() {  # json_get FIELD < body
  node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{const v=JSON.parse(t)[process.argv[1]];console.log(typeof v==="object"?JSON.stringify(v):v)})' "$1"
}

# Starts scripts/run.sh in the copy; waits for its console line.
start_run() {  # start_run OUTFILE
  local out=$1
  # Ctrl+C reaches a program in a terminal, but a test started in the
  # background may have inherited "ignore SIGINT", which bash cannot undo
  # for its traps: the run starts with the default restored.
  (cd "$copy" && exec python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' scripts/run.sh) >"$out" 2>&1 &
  run_pid=$!
  for _ in $(seq 3600); do  # the first run builds the agent
    grep -q '^Console: ' "$out" && return 0
    kill -0 "$run_pid" 2>/dev/null || { wait "$run_pid" || true; run_pid=""; fail "scripts/run.sh ended before printing the console"; }
    sleep 1
  done
  fail "no console address after an hour"
}
# Ctrl+C in the run's terminal: SIGINT to its whole process group.
stop_run() {
  local st=0
  interrupt "$run_pid" || fail "scripts/run.sh still runs a minute after Ctrl+C"
  wait "$run_pid" || st=$?
  run_pid=""
  [ "$st" -eq 130 ] || fail "scripts/run.sh ended with status $st on Ctrl+C, not 130"
  for p in "$agent_port" "$vault_port" "$page_port"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then fail "port $p still answers after Ctrl+C"; fi
  done
}
label() {  # label NAME OUTFILE
  sed -n "s/^$1: //p" "$2" | head -n1
}

echo "run test: copying the checkout to $copy"
mkdir -p "$copy"
(cd "$src" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$src" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$copy"

agent_port=$(free_port)
vault_port=$(free_port)
page_port=$(free_port)
export VELK_DEVVAULT_PORT=$vault_port VELK_DEVVAULT_PAGE_PORT=$page_port
unset TREVLA_SERVER
mkdir -p "$copy/run"
printf '{"APIPort": %s}\n' "$agent_port" >"$copy/run/config.json"

echo "run test: starting scripts/run.sh (builds the agent)"
start_run "$work/run1.out"
console=$(label Console "$work/run1.out")
key=$(label 'API key' "$work/run1.out")
archives=$(label Archives "$work/run1.out")
[ "$console" = "http://127.0.0.1:$agent_port/" ] || fail "console line: '$console'"
[ -n "$key" ] || fail "no API key line"
[ "$archives" = "$copy/run/vault/archives" ] || fail "archives line: '$archives'"

# A second run of the same checkout at once is refused.
st=0
(cd "$copy" && scripts/run.sh) >"$work/run-twice.out" 2>&1 || st=$?
[ "$st" -ne 0 ] || fail "a second scripts/run.sh at once succeeded"
grep -q 'already running' "$work/run-twice.out" || fail "the second run did not say why it stopped"

api=${console%/}/api/velk-bkup/v1
call() {  # call METHOD PATH [BODY] -> body in $body, status in $code
  local args=(-sS -o "$work/body" -w '%{http_code}' -X "$1" "$api$2" -H 'Content-Type: application/json')
  [ -n "${token:-}" ] && args+=(-H "X-Token: $token")
  # A body, empty when none is given, as a browser sends it.
  [ "$1" != GET ] && args+=(--data-binary "${3:-}")
  code=$(curl "${args[@]}")
  body=$(cat "$work/body")
}

token=""
call POST /reset-pswd '{"pswd":"Admin-Prueba-1"}'
[ "$code" = 200 ] || fail "reset-pswd: $code $body"
call POST /login '{"pswd":"Admin-Prueba-1"}'
[ "$code" = 200 ] || fail "login: $code $body"
token=$(json_get token <<<"$body")
call POST /cuentas "{\"apikey\":\"$key\"}"
[ "$code" = 201 ] || fail "adding the printed key: $code $body"
idcta=$(json_get id <<<"$body")

folder=$work/datos
mkdir -p "$folder/sub/hondo" "$folder/vacía"
printf 'hola\n' >"$folder/a.txt"
head -c 5000000 /dev/urandom >"$folder/sub/grande.bin"
: >"$folder/sub/vacio.txt"
printf 'año\n' >"$folder/sub/hondo/año.txt"
call POST /respaldos-programados "{\"nombre\":\"prueba\",\"idcta\":\"$idcta\",\"frecuencia\":1,\"hora\":\"03:00:00\",\"carpeta\":\"$folder\",\"limitearchivos\":3}"
[ "$code" = 201 ] || fail "creating the backup: $code $body"
id=$(json_get id <<<"$body")
call PATCH "/respaldos-programados/$id"
[ "$code" = 202 ] || fail "starting the backup: $code $body"

echo "run test: waiting for the backup to complete"
status=""
for _ in $(seq 300); do
  call GET "/respaldos-programados/$id"
  status=$(json_get estatus <<<"$body")
  [ "$status" = 2 ] && break
  [ "$status" = 3 ] && fail "the backup failed: $(json_get errormsg <<<"$body")"
  sleep 1
done
[ "$status" = 2 ] || fail "the backup did not complete in 5 minutes: $body"

# The vault's own list: the archive, its state and its password.
records=$(cd "$copy" && node devvault/vault.js list --data run/vault --json)
count=$(node -e 'console.log(JSON.parse(process.argv[1]).length)' "$records")
[ "$count" = 1 ] || fail "the vault holds $count records: $records"
read -r state path pw sha checksum < <(node -e 'const [r]=JSON.parse(process.argv[1]);console.log(r.state,r.path,r.password,r.sha256,r.checksum)' "$records")
[ "$state" = complete ] || fail "archive state $state"
[ "$sha" = "$checksum" ] || fail "announced checksum $checksum, received $sha"
[ "$(dirname "$path")" = "$archives/$(json_get idtrevla <<<"$body")" ] || fail "archive at $path"
[ "$(sha256sum "$path" | cut -c1-64)" = "$sha" ] || fail "archive on disk differs from what was checked"
listed=$(cd "$copy" && node devvault/vault.js list --data run/vault)
grep -q "password: $pw" <<<"$listed" || fail "the list shows no password: $listed"

sevenz=$(command -v 7zz || command -v 7z) || fail "7-Zip (7zz) is not installed"
mkdir -p "$work/abierto"
"$sevenz" x -p"$pw" -o"$work/abierto" "$path" >"$work/7z.out" 2>&1 || { cat "$work/7z.out" >&2; fail "7z could not open the archive"; }
diff -r "$folder" "$work/abierto" || fail "the archive does not match the folder"
st=0
"$sevenz" t -p"wrong-$pw" "$path" >/dev/null 2>&1 || st=$?
[ "$st" -ne 0 ] || fail "the archive opens with a wrong password"

echo "run test: Ctrl+C, then a second run with the same build and data"
stop_run
start_run "$work/run2.out"
[ "$(label 'API key' "$work/run2.out")" = "$key" ] || fail "the API key changed across runs"
grep -q 'Building CXX object' "$work/run2.out" && fail "the second run compiled again"
token=""
call POST /login '{"pswd":"Admin-Prueba-1"}'
[ "$code" = 200 ] || fail "login after the restart: $code $body"
token=$(json_get token <<<"$body")
call GET "/respaldos-programados/$id"
[ "$(json_get estatus <<<"$body")" = 2 ] || fail "the backup's state was lost: $body"
stop_run

echo "run test: a run with the agent's port taken"
node -e 'require("net").createServer().listen(Number(process.argv[1]),"127.0.0.1")' "$agent_port" &
holder_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null && break; sleep 0.1; done
st=0
(cd "$copy" && scripts/run.sh) >"$work/run-port.out" 2>&1 || st=$?
[ "$st" -ne 0 ] || fail "scripts/run.sh started with its port taken"
grep -q "Port $agent_port .*already in use" "$work/run-port.out" || fail "the run did not say the port is taken"
if (exec 3<>"/dev/tcp/127.0.0.1/$vault_port") 2>/dev/null; then fail "the vault was left running"; fi

echo "run test: passed"
