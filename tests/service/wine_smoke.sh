#!/usr/bin/env bash
# Smoke test of the Windows service host under Wine.
#
#   wine_smoke.sh SOURCE_DIR WORK_DIR [KILL_TIMEOUT_MS]
#
# Cross-compiles velkbkup-service.exe with MinGW-w64 into WORK_DIR/build,
# together with two stand-ins: a velkbkup.exe that beats a heartbeat in its
# working directory and starts a child, and a taskkill.exe (Wine's own does
# not take "/T") that records its arguments and kills the process tree;
# and svcctl.exe, which reads the service's state.
# Then, in a private Wine prefix, drives the host through install, a start
# at a simulated boot, stop, start, restart, uninstall and a run by hand,
# with the exact failure lines. Nothing is asserted about the event log,
# which is a stub under Wine.
#
# With KILL_TIMEOUT_MS the prefix gets that WaitToKillServiceTimeout (a
# REG_SZ, as on Windows) before its boot, and the run is install, start,
# restart, restart of a service that is still stopping, stop, uninstall:
# every restart brings the service back with a new agent, and every stop
# returns only once the service reports stopped.
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
kill_timeout=${3:-}
mkdir -p "$work"
work=$(cd "$work" && pwd)
started=$(date +%s)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver wineboot timeout cmake; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# ---- Build ----
build=$work/build
cmake -S "$src/service" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/service/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVELK_SERVICE_TEST_TOOLS=ON >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "configure"; }
cmake --build "$build" -j2 >>"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
echo "built $build/velkbkup-service.exe in $(($(date +%s) - started)) s"
# One self-contained program: it may import only the system's own DLLs.
extra=$(x86_64-w64-mingw32-objdump -p "$build/velkbkup-service.exe" | awk '/DLL Name:/ { print $3 }' |
  grep -viE '^(kernel32|advapi32|msvcrt|user32|ntdll)\.dll$' || true)
[ -z "$extra" ] || fail "velkbkup-service.exe needs DLLs beside it: $extra"

# ---- A private Wine prefix, one wineserver for the whole test ----
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WINEPATH
winelog=$work/wine.log
: >"$winelog"

cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cleanup
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# Creating a prefix can leave two service managers running; so it is made
# first, everything is let go, and only then the one server is started.
timeout 180 wineboot -i >>"$winelog" 2>&1 || fail "wineboot -i"
timeout 60 wineserver -w || fail "wineserver -w"
timeout 30 wineserver -p || fail "wineserver did not start"
timeout 120 wineboot >>"$winelog" 2>&1 || fail "wineboot"
control_key='HKLM\SYSTEM\CurrentControlSet\Control'
if [ -n "$kill_timeout" ]; then
  timeout 60 wine reg add "$control_key" /v WaitToKillServiceTimeout /t REG_SZ /d "$kill_timeout" /f \
    >>"$winelog" 2>&1 || fail "reg add WaitToKillServiceTimeout"
  # A boot, so that the service manager too runs with the value.
  timeout 60 wine wineboot -k >>"$winelog" 2>&1 || fail "wineboot -k"
  timeout 120 wine wineboot >>"$winelog" 2>&1 || fail "wineboot"
fi
# No crash dialog and no debugger attaching to a crashing program.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$winelog" 2>&1
timeout 60 wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
  >>"$winelog" 2>&1 || true
echo "prefix ready after $(($(date +%s) - started)) s"

app=$work/app
rm -rf "$app"
mkdir -p "$app"
cp "$build/velkbkup-service.exe" "$build/standins/velkbkup.exe" "$build/standins/taskkill.exe" "$app/"
cd "$app"

# ---- Helpers ----
out=$work/host.out

# host ARGS...: runs the host, leaves its standard output in $out, and
# checks that it ended with status 0.
host() {
  local rc=0
  timeout -k 5 90 wine "$app/velkbkup-service.exe" "$@" >"$out" 2>>"$winelog" || rc=$?
  [ "$rc" -eq 0 ] || fail "velkbkup-service.exe $* ended with status $rc"
}

# expect_output TEXT: the host's last output, byte for byte.
expect_output() {
  local got
  got=$(cat "$out"; echo x)
  got=${got%x}
  [ "$got" = "$1" ] || fail "expected output $(printf '%q' "$1"), got $(printf '%q' "$got")"
}

now_ms() { date +%s%3N; }

wait_for_file() {
  local i
  for i in $(seq 1 300); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  fail "$1 did not appear"
}

# beating FILE: the counter in FILE moves.
beating() {
  local a b i
  a=$(cat "$1")
  for i in $(seq 1 50); do
    sleep 0.1
    b=$(cat "$1")
    [ "$a" != "$b" ] && return 0
  done
  fail "$1 does not move"
}

# still FILE: the counter in FILE no longer moves.
still() {
  local a b
  a=$(cat "$1")
  sleep 1
  b=$(cat "$1")
  [ "$a" = "$b" ] || fail "$1 still moves"
}

# wait_for_agent: a new agent and its child are beating in the host's folder;
# sets agent to the agent's process id.
wait_for_agent() {
  wait_for_file agent.pid
  wait_for_file heartbeat.txt
  wait_for_file child-heartbeat.txt
  beating heartbeat.txt
  beating child-heartbeat.txt
  read -r agent _ <agent.pid
}

forget_agent() { rm -f agent.pid heartbeat.txt child-heartbeat.txt; }

# expect_killed PID: the host called TASKKILL /T /F /PID PID last, and the
# agent and its child are gone.
expect_killed() {
  [ -f taskkill-args.txt ] || fail "TASKKILL was not run"
  local last
  last=$(tail -n 1 taskkill-args.txt | tr -d '\r')
  [ "$last" = "/T /F /PID $1" ] || fail "TASKKILL got '$last', expected '/T /F /PID $1'"
  still heartbeat.txt
  still child-heartbeat.txt
}

reg_value() { # KEY NAME -> the value's data
  timeout 60 wine reg query "$1" /v "$2" 2>>"$winelog" | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

svc_key='HKLM\SYSTEM\CurrentControlSet\Services\VELKBKUP'
src_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VELKBKUP'

# svcctl state|stop: the service's state, as svcctl.exe prints it.
svcctl() { timeout 60 wine "$build/standins/svcctl.exe" "$1" VELKBKUP 2>>"$winelog" | tr -d '\r'; }

expect_state() {
  local state
  state=$(svcctl state) || true
  [ "$state" = "$1" ] || fail "service is $state, expected $1"
}

# ---- With a short service kill time-out ----
if [ -n "$kill_timeout" ]; then
  [ "$(reg_value "$control_key" WaitToKillServiceTimeout)" = "$kill_timeout" ] || fail "WaitToKillServiceTimeout"
  host install
  expect_output ""
  forget_agent
  host start
  expect_output ""
  wait_for_agent
  expect_state RUNNING

  # Restart: stops (longer than the kill time-out), then starts a new agent.
  first=$agent
  forget_agent
  t0=$(now_ms)
  host restart
  took=$(($(now_ms) - t0))
  expect_output ""
  [ "$took" -ge 5000 ] || fail "restart took $took ms, less than 5 s"
  [ "$(tail -n 1 taskkill-args.txt | tr -d '\r')" = "/T /F /PID $first" ] || fail "restart did not kill $first"
  wait_for_agent
  [ "$agent" != "$first" ] || fail "restart kept the agent"
  expect_state RUNNING
  echo "restart took $took ms, agent $first -> $agent"

  # Restart of a service that is still stopping: waits for it, then starts it.
  second=$agent
  forget_agent
  [ "$(svcctl stop)" = STOP_PENDING ] || fail "stop without waiting did not leave the service stopping"
  t0=$(now_ms)
  host restart
  took=$(($(now_ms) - t0))
  expect_output ""
  [ "$(tail -n 1 taskkill-args.txt | tr -d '\r')" = "/T /F /PID $second" ] || fail "the stop did not kill $second"
  wait_for_agent
  [ "$agent" != "$second" ] || fail "restart kept the agent"
  expect_state RUNNING
  echo "restart of a stopping service took $took ms, agent $second -> $agent"

  # Stop: returns once the service reports stopped.
  t0=$(now_ms)
  host stop
  took=$(($(now_ms) - t0))
  expect_output ""
  expect_state STOPPED
  [ "$took" -ge 5000 ] || fail "stop took $took ms, less than 5 s"
  expect_killed "$agent"
  echo "stop took $took ms"

  host uninstall
  expect_output ""
  [ "$(svcctl state)" = "error 1060" ] || fail "service left behind"
  echo "PASS: Windows service host under Wine with WaitToKillServiceTimeout $kill_timeout in $(($(date +%s) - started)) s"
  exit 0
fi

# ---- Verbs before installing ----
host status
expect_output $'Failed to status VELK Bkup: Unknown action status\n'
host uninstall
expect_output $'Failed to uninstall VELK Bkup: service VELKBKUP is not installed\n'

# ---- Install ----
host install
expect_output ""
[ "$(reg_value "$svc_key" DisplayName)" = "VELK Bkup" ] || fail "display name"
[ "$(reg_value "$svc_key" Description)" = "Servicio VELK Bkup" ] || fail "description"
[ "$(reg_value "$svc_key" Type)" = "0x10" ] || fail "service type"
[ "$(reg_value "$svc_key" Start)" = "0x2" ] || fail "start type"
[ "$(reg_value "$svc_key" ErrorControl)" = "0x1" ] || fail "error control"
[ "$(reg_value "$svc_key" ObjectName)" = "LocalSystem" ] || fail "account"
image=$(reg_value "$svc_key" ImagePath)
want=$(timeout 60 winepath -w "$app/velkbkup-service.exe" 2>>"$winelog" | tr -d '\r')
[ "$image" = "$want" ] || fail "binary path '$image', expected '$want'"
[ "$(reg_value "$src_key" EventMessageFile)" = '%SystemRoot%\System32\EventCreate.exe' ] || fail "event source"
[ "$(reg_value "$src_key" TypesSupported)" = "0x7" ] || fail "event types"

host install
expect_output $'Failed to install VELK Bkup: service VELKBKUP already exists\n'

# ---- Started at a simulated boot: the service starts automatically ----
timeout 60 wine wineboot -k >>"$winelog" 2>&1 || fail "wineboot -k"
timeout 120 wine wineboot >>"$winelog" 2>&1 || fail "wineboot"
wait_for_agent
echo "service started at boot, agent $agent"

# ---- Stop: the agent's tree is killed, then the fixed pause ----
t0=$(now_ms)
host stop
took=$(($(now_ms) - t0))
expect_output ""
[ "$took" -ge 5000 ] || fail "stop took $took ms, less than 5 s"
expect_killed "$agent"
echo "stop took $took ms"
host stop
grep -q '^Failed to stop VELK Bkup: .' "$out" || fail "stop of a stopped service: $(cat "$out")"

# ---- Start, restart ----
forget_agent
host start
expect_output ""
wait_for_agent
first=$agent
forget_agent
t0=$(now_ms)
host restart
took=$(($(now_ms) - t0))
expect_output ""
[ "$took" -ge 5000 ] || fail "restart took $took ms, less than 5 s"
[ "$(tail -n 1 taskkill-args.txt | tr -d '\r')" = "/T /F /PID $first" ] || fail "restart did not kill $first"
wait_for_agent
[ "$agent" != "$first" ] || fail "restart kept the agent"
echo "restart took $took ms"

# A restart of a stopped service starts it.
host stop
forget_agent
host restart
expect_output ""
wait_for_agent
host stop
expect_output ""
expect_killed "$agent"

# ---- Uninstall ----
host uninstall
expect_output ""
timeout 60 wine reg query "$svc_key" >/dev/null 2>&1 && fail "service key left behind"
timeout 60 wine reg query "$src_key" >/dev/null 2>&1 && fail "event source left behind"
host uninstall
expect_output $'Failed to uninstall VELK Bkup: service VELKBKUP is not installed\n'
host start
grep -q '^Failed to start VELK Bkup: .' "$out" || fail "start of a removed service: $(cat "$out")"

# ---- By hand, with the agent only on the PATH: runs until Ctrl+C ----
mkdir -p "$work/agentbin"
mv "$app/velkbkup.exe" "$work/agentbin/"
forget_agent
WINEPATH=$(timeout 60 winepath -w "$work/agentbin" 2>>"$winelog" | tr -d '\r')
export WINEPATH
(cd "$work" && exec timeout -k 30 90 wine "$app/velkbkup-service.exe" >"$out" 2>>"$winelog") &
runner=$!
wait_for_agent
[ ! -e "$work/agentbin/heartbeat.txt" ] || fail "the agent did not run in the host's folder"
t0=$(now_ms)
kill -INT "$runner"  # timeout hands the interrupt on to the host
rc=0
wait "$runner" || rc=$?
took=$(($(now_ms) - t0))
unset WINEPATH
[ "$rc" -eq 0 ] || fail "the host run by hand ended with status $rc"
[ "$took" -ge 5000 ] || fail "the host run by hand stopped in $took ms, less than 5 s"
expect_killed "$agent"
echo "run by hand stopped in $took ms"

echo "PASS: Windows service host under Wine in $(($(date +%s) - started)) s"
