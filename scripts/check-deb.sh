#!/usr/bin/env bash
# Makes the Debian package of a built tree with cpack and checks it: the files a desktop needs are in it,
# its Depends name packages of the distribution, and the program unpacked from it into an empty root
# starts and opens its database. Usage: scripts/check-deb.sh BUILD_DIR; the package is left in BUILD_DIR.
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed" >&2; exit 1; }
deb=$(ls -t "$BUILD_DIR"/quillpost_*.deb | head -n 1)

fail() { echo "package check failed: $*" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/fs"
for file in usr/bin/quillpost usr/share/applications/quillpost.desktop \
            usr/share/icons/hicolor/48x48/apps/quillpost.png usr/share/icons/hicolor/scalable/apps/quillpost.svg \
            usr/share/quillpost/resources/quillpost.ico usr/share/quillpost/resources/legal/eula.txt; do
  [[ -e "$root/fs/$file" ]] || fail "$file is not in the package"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/fs/usr/share/applications/quillpost.desktop" || fail "the desktop entry is not valid"
fi

depends=$(dpkg-deb -f "$deb" Depends)
# The libraries it links (found by dpkg-shlibdeps) and the plugins it loads (listed by hand).
for needed in libqt6widgets6 libqt6keychain1 libgmime-3.0-0 qt6-qpa-plugins qt6-translations-l10n; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
# Every name must be a package of the distribution (of alternatives, the first).
for name in $(tr ',' '\n' <<<"$depends" | sed -E 's/\|.*//; s/\(.*\)//; s/ //g'); do
  apt-cache show "$name" >/dev/null 2>&1 || fail "Depends names an unknown package: $name"
done
missing=$(ldd "$root/fs/usr/bin/quillpost" | grep 'not found' || true)
[[ -z "$missing" ]] || fail "libraries not found: $missing"

# An empty data folder: the program must wait in the first-run dialog, with its database made.
mkdir -p "$root/home" "$root/runtime" && chmod 700 "$root/runtime"
status=0
env -i PATH=/usr/bin:/bin HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" LOCALAPPDATA="$root/home/local" \
  QT_QPA_PLATFORM=offscreen timeout 5 "$root/fs/usr/bin/quillpost" >"$root/output" 2>&1 || status=$?
[[ $status -eq 124 ]] || fail "the unpacked program ended by itself ($status): $(cat "$root/output")"
[[ -f "$root/home/local/Quillpost/quillpost.sqlite3" ]] || fail "the unpacked program did not open its database"

echo "$deb ($(du -k "$deb" | cut -f1) KB)"
echo "Depends: $depends"
