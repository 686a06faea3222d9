#!/usr/bin/env bash
# Installs the development vault's npm packages from its lock file, once:
# a second call with the same lock file does nothing.
set -euo pipefail
cd "$(dirname "$0")/../devvault"
stamp=node_modules/.velk-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
