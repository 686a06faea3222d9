#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UBSan, and runs every test; then, unless arguments chose some tests for
# CTest, tries the README's run command in a scratch copy (tests/run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
# Test suites that need more than the build (npm packages, peers) prepare here.
for prep in tests/*/prepare.sh; do
  [ -x "$prep" ] && "$prep"
done
scripts/build.sh build-asan -DVELK_SANITIZE=ON -DVELK_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j2 "$@")
if [ $# -eq 0 ]; then
  tests/run/run_test.sh
fi
