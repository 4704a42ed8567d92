#!/usr/bin/env bash
# Renders the program icons from icon.svg: icon.png (256 px) and icon.ico (16 to 256 px) for
# Windows. Run by hand after changing icon.svg, then commit the results.
#   needs: librsvg2-bin (rsvg-convert) and imagemagick (convert)
set -euo pipefail
cd "$(dirname "$0")"
# Debian's ImageMagick; some machines put a different `convert` earlier on PATH.
CONVERT=/usr/bin/convert
[ -x "$CONVERT" ] || CONVERT=$(command -v convert)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pngs=()
for s in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$s" -h "$s" icon.svg -o "$work/icon-$s.png"
  pngs+=("$work/icon-$s.png")
done
cp "$work/icon-256.png" icon.png
"$CONVERT" "${pngs[@]}" icon.ico
