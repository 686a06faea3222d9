#!/usr/bin/env bash
# Renders the console's images from these SVG sources with a headless
# chromium (transparent background). The PNG and ICO files are committed;
# run this only after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")"
out=../src/assets/img
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
shot() {  # svg width height png
  chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$profile" \
    --hide-scrollbars --default-background-color=00000000 --window-size="$2,$3" \
    --screenshot="$4" "file://$PWD/$1" >/dev/null 2>&1
}
shot logo-velk-blanco.svg 341 175 "$out/logo_velk_blanco.png"
shot trevla-blanco.svg 500 176 "$out/Trevla_Editable_blanco.png"
shot favicon.svg 16 16 "$profile/favicon.png"
# An ICO file holding one 16x16 PNG image.
python3 - "$profile/favicon.png" ../public/favicon.ico <<'PY'
import struct, sys
png = open(sys.argv[1], 'rb').read()
head = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', 16, 16, 0, 0, 1, 32, len(png), 22)
open(sys.argv[2], 'wb').write(head + png)
PY
