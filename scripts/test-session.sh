#!/usr/bin/env bash
# Runs the given command with what the tests need around it: private home, runtime and temporary
# folders, so that nothing a test writes lands in the user's own, and a private D-Bus session with
# an unlocked gnome-keyring, so that the test of the system's credential store really runs.
set -euo pipefail

if [[ "${1:-}" == "--inside-bus" ]]; then
  shift
  # A non-empty password: with an empty one gnome-keyring makes no login keyring and asks for one
  # through a prompter, which a session without a display lacks. The keyring file is encrypted with
  # it, so that the tests' check for passwords left in files holds for the keyring too.
  keyring_password=$(head -c 24 /dev/urandom | base64)
  printf '%s' "$keyring_password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  bus=(--session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus)
  if ! dbus-send "${bus[@]}" org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; then
    echo "test-session.sh: gnome-keyring did not start its Secret Service" >&2
    exit 1
  fi
  keyring_pid=$(dbus-send "${bus[@]}" org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
  trap 'kill "$keyring_pid" 2>/dev/null || true' EXIT
  export QUILLPOST_KEYRING_REQUIRED=1
  "$@"
  exit $?
fi

session=$(mktemp -d -t quillpost-test.XXXXXX)
trap 'rm -rf "$session"' EXIT
export QUILLPOST_TEST_SESSION="$session"
export HOME="$session/home" XDG_RUNTIME_DIR="$session/runtime" TMPDIR="$session/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash "$0" --inside-bus "$@"
