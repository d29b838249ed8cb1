#!/bin/sh
# Runs a test binary against a real Secret Service: a private D-Bus session with gnome-keyring's
# secrets component, unlocked non-interactively with a throwaway password, in a fresh home folder.
# DISPLAY is removed: an unlock or create prompt on a display would wait forever.
set -eu
# Usage: run_with_keyring.sh <test binary> [arguments...]
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  dbus-run-session -- sh -c '
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    printf %s ci-password | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
    keyring=$!
    i=0
    until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
      i=$((i + 1))
      if [ "$i" -gt 200 ]; then echo "keyring daemon did not start" >&2; cat "$HOME/keyring.log" >&2; exit 1; fi
      sleep 0.05
    done
    rc=0
    timeout 90 "$@" || rc=$?
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    exit $rc' sh "$@"
