#!/usr/bin/env bash
# Installs the development vault's npm packages for its tests.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/devvault-deps.sh"
