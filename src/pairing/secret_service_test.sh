#!/bin/sh
# Runs the Secret Service tests against a keyring daemon of their own on a private session bus,
# with a private home, so that the user's real keyring is never touched.
# Usage: secret_service_test.sh TEST-BINARY
set -eu
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed; skipping"
    exit 77
  fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/brellox-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/secret_service_test.tsan"
# The daemon runs in the foreground so that it can be stopped by its own id: it does not leave
# by itself when the bus goes away. It creates and unlocks a login keyring with the password
# read from its input, and the tests start once it owns the Secret Service name.
dbus-run-session -- sh -c '
  log=$XDG_RUNTIME_DIR/keyring.log
  echo brellox-test | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
  daemon=$!
  trap "kill $daemon 2>/dev/null; wait $daemon 2>/dev/null || true" EXIT
  if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
    echo "the keyring daemon did not come up:"; cat "$log"; exit 1
  fi
  BRELLOX_TEST_SECRET_SERVICE=1 "$0" --gtest_filter="SecretServiceStore.*"
' "$bin"
