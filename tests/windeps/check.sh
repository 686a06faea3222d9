#!/usr/bin/env bash
# Checks the Windows dependency prefix: builds it if needed, cross-builds
# link_check.exe against it, checks that the program imports only the
# system's own DLLs, and runs it under Wine in a private prefix.
#
#   check.sh PREFIX WORK_DIR
set -euo pipefail

[ $# -eq 2 ] || {
  echo "usage: $0 PREFIX WORK_DIR" >&2
  exit 2
}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in x86_64-w64-mingw32-objdump wine wineserver timeout cmake; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

"$src/scripts/win-deps.sh" "$1"
prefix=$(cd "$1" && pwd)

# ---- Build ----
build=$work/build
log=$work/build.log
cmake -S "$here/project" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/service/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVELK_WIN_DEPS_PREFIX="$prefix" >"$log" 2>&1 ||
  { cat "$log"; fail "configure"; }
cmake --build "$build" -j2 >>"$log" 2>&1 || { cat "$log"; fail "build"; }
exe=$build/link_check.exe

# ---- Only the system's own DLLs ----
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)
echo "link_check.exe imports: $(echo $imports)"
system_dlls='^(kernel32|advapi32|msvcrt|user32|ntdll|ws2_32|crypt32|bcrypt|secur32|iphlpapi|normaliz|shell32|ole32|mswsock|wldap32)\.dll$'
extra=$(echo "$imports" | grep -vE "$system_dlls" || true)
[ -z "$extra" ] || fail "link_check.exe needs DLLs beside it: $(echo $extra)"

# ---- Run under Wine, in a prefix of its own ----
export WINEPREFIX=$work/wineprefix
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WINEPATH
cleanup() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
timeout 180 wineboot -i >"$work/wine.log" 2>&1 || { cat "$work/wine.log"; fail "wineboot -i"; }
rc=0
timeout -k 5 120 wine "$exe" >"$work/run.out" 2>>"$work/wine.log" || rc=$?
tr -d '\r' <"$work/run.out"
[ "$rc" -eq 0 ] || fail "link_check.exe ended with status $rc"
grep -q '^all libraries work' "$work/run.out" || fail "link_check.exe did not finish"
echo "PASS: windeps link check"
