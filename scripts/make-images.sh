#!/usr/bin/env bash
# Redraws the generated images from their SVG sources: the program icon (PNGs for Linux desktops,
# quillpost.ico for Windows) and the spin box arrows of the style sheet. Run after editing an SVG
# and commit the results; the build itself needs none of these tools.
# Debian packages: librsvg2-bin (rsvg-convert) and icoutils (icotool).
set -euo pipefail
cd "$(dirname "$0")/.."

icons=resources/icons
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" "$icons/quillpost.svg" -o "$icons/quillpost-$size.png"
done
# The small sizes as bitmaps, 256 stored as PNG (-r), as Windows expects.
small=()
for size in "${sizes[@]}"; do
  [[ $size -lt 256 ]] && small+=("$icons/quillpost-$size.png")
done
icotool -c -o resources/quillpost.ico "${small[@]}" -r "$icons/quillpost-256.png"

for arrow in up down; do
  rsvg-convert -w 10 -h 6 "src/ui/images/arrow-$arrow.svg" -o "src/ui/images/arrow-$arrow.png"
  rsvg-convert -w 20 -h 12 "src/ui/images/arrow-$arrow.svg" -o "src/ui/images/arrow-$arrow@2x.png"
done
