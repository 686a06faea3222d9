#!/usr/bin/env bash
# Installs the reference tus server the conformance test starts.
set -euo pipefail
cd "$(dirname "$0")/tus"
npm ci --no-audit --no-fund --loglevel=error
