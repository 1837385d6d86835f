#!/usr/bin/env bash
# Runs the given command with what the tests need around it: a private home folder, so
# that nothing a test writes lands in the user's own.
set -euo pipefail
session=$(mktemp -d -t quillpost-test.XXXXXX)
trap 'rm -rf "$session"' EXIT
export HOME="$session/home" XDG_RUNTIME_DIR="$session/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$@"
