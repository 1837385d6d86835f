#!/usr/bin/env bash
# The one list of Debian packages that building, running and testing Quillpost need.
# Installs whatever is missing; safe to run on every ./run and ./test.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libgmime-3.0-dev
  qtkeychain-qt6-dev nlohmann-json3-dev libxlsxwriter-dev libzip-dev
  libicu-dev libbenchmark-dev libssl-dev libexpat1-dev
)
RUN_PACKAGES=(
  qt6-qpa-plugins qt6-translations-l10n libsecret-1-0 ca-certificates fonts-dejavu-core
)
TEST_PACKAGES=(
  xvfb xauth dbus dbus-x11 gnome-keyring openssl
  python3 python3-aiosmtpd python3-openpyxl dovecot-imapd
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
)

packages=("${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}")
if [[ "${1:-}" == "--test" ]]; then
  packages+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Package lists go stale or are absent on a new machine; refresh once and retry.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
