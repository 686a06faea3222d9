#!/usr/bin/env bash
# Installs the browser driver the console's browser test uses; the browser
# itself is Debian's chromium (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
