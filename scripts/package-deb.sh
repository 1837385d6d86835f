#!/usr/bin/env bash
# Builds Quillpost (Release) and makes and checks its Debian package (scripts/check-deb.sh).
# Usage: scripts/package-deb.sh [BUILD_DIR, default build-deb]; the package is left in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-deb}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLPOST_BUILD_TESTS=OFF \
  -DQUILLPOST_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target quillpost
exec bash scripts/check-deb.sh "$BUILD_DIR"
