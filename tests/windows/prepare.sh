#!/usr/bin/env bash
# Builds the Windows programs for the Wine tests, in build-win/ of the
# source tree: the libraries from Debian's sources (build-win/deps, reused
# once built), then velkbkup.exe, velkbkup-service.exe and the service
# host's test stand-ins with MinGW-w64 (build-win/agent).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s)
"$src/scripts/win-deps.sh" "$src/build-win/deps"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build=$src/build-win/agent
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/service/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVELK_WIN_DEPS_PREFIX="$src/build-win/deps" -DVELK_SERVICE_TEST_TOOLS=ON \
  "${launcher[@]}" >"$src/build-win/configure.log" 2>&1 || {
  cat "$src/build-win/configure.log"
  exit 1
}
cmake --build "$build" -j"$(nproc)" --target velkbkup velkbkup-service standin_taskkill
echo "Windows programs built in $build in $(($(date +%s) - started)) s"
