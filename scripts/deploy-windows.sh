#!/usr/bin/env bash
# Makes a folder that runs on a Windows machine without MSYS2: Quillpost.exe with its resources,
# the Qt libraries and plugins, every other DLL the program loads, and Qt's Russian texts.
# Run in an MSYS2 UCRT64 shell after building (see README):
#   scripts/deploy-windows.sh [BUILD_DIR] [OUTPUT_DIR]      (defaults: build, dist/Quillpost)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-dist/Quillpost}
prefix=${MINGW_PREFIX:?run this in an MSYS2 UCRT64 shell}

rm -rf "$out"
# Quillpost.exe and the "resources" folder beside it, the layout the program looks for.
cmake --install "$build" --prefix "$out"

deployqt=$(command -v windeployqt6 || command -v windeployqt)
"$deployqt" --release --no-translations --dir "$out" "$out/Quillpost.exe"

# Qt's own buttons and boxes in Russian: the program loads qtbase_ru.qm from the "translations"
# folder beside it (Qt's translations path in a deployed folder).
translations=$(qtpaths6 --query QT_INSTALL_TRANSLATIONS 2>/dev/null || echo "$prefix/share/qt6/translations")
mkdir -p "$out/translations"
cp "$translations/qtbase_ru.qm" "$out/translations/"

# Every DLL that the program, a Qt plugin or another copied DLL imports and that MSYS2 provides
# (the rest are Windows' own), followed until nothing new turns up.
imports() { objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
changed=1
while [[ $changed -eq 1 ]]; do
  changed=0
  while IFS= read -r -d '' binary; do
    for dll in $(imports "$binary"); do
      if [[ ! -e "$out/$dll" && -e "$prefix/bin/$dll" ]]; then
        cp "$prefix/bin/$dll" "$out/"
        changed=1
      fi
    done
  done < <(find "$out" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
done

echo "Deployed to $out"
