#!/usr/bin/env bash
# Runs a command inside its own D-Bus session bus with a fresh gnome-keyring whose
# default collection exists and is unlocked, all under a temporary HOME that is
# removed afterwards. The real user's bus and keyrings are never touched.
#   keyring_session.sh <command> [args...]
# Inside, KORVEX_KEYRING_PASSWORD holds the keyring's password and GNOME_KEYRING_CONTROL
# the daemon's control folder. DISPLAY is an X server of the session's own (when Xvfb
# is there): the keyring's prompts show there, where nobody answers them, and never
# cover a window of another test.
set -euo pipefail

root="$(mktemp -d "${TMPDIR:-/tmp}/korvex-keyring.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

export HOME="$root/home"
export XDG_RUNTIME_DIR="$root/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export KORVEX_KEYRING_PASSWORD="korvex-test-keyring"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY XAUTHORITY
export GNOME_KEYRING_CONTROL="$XDG_RUNTIME_DIR/keyring"

# Xvfb picks a free display number itself and writes it once it takes connections.
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$root/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 300); do
    grep -qx '[0-9]\+' "$root/display" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -qx '[0-9]\+' "$root/display" 2>/dev/null; then
    echo "keyring_session.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$(cat "$root/display")"
fi

inner='
set -euo pipefail
# --unlock creates the "login" keyring with this password, unlocked, as the default collection.
printf "%s" "$KORVEX_KEYRING_PASSWORD" |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon forks before it takes its bus name; wait for the name without asking for
# it (asking would make the bus start a second daemon), then for the default alias.
dbus_call() { gdbus call --session "$@" 2>/dev/null || true; }
for _ in $(seq 100); do
  [[ "$(dbus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets)" == "(true,)" ]] && break
  sleep 0.05
done
alias_path="$(dbus_call --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default)"
if [[ "$alias_path" != *"/collection/"* ]]; then
  echo "keyring_session.sh: the keyring has no default collection (${alias_path:-no answer})" >&2
  exit 1
fi
exec "$@"
'
status=0
dbus-run-session -- bash -c "$inner" keyring-session "$@" || status=$?
exit "$status"
