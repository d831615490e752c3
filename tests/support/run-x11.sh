#!/usr/bin/env bash
# Runs one test binary on a private X server with a window manager, inside a private D-Bus
# session, so tests that need a real screen (input injection, screen capture, focused
# window) never touch the user's session.
set -euo pipefail
# A service the bus starts on demand (the keyring, asked for by the program's secret store)
# inherits the bus's environment, not the test's: the bus gets a HOME and XDG folders of its
# own, so such a service never writes into the real home; so does the window manager. The
# command itself keeps the caller's environment.
priv=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-x11.XXXXXX")
trap 'rm -rf "$priv"' EXIT
mkdir -p "$priv/home" "$priv/runtime" "$priv/data" "$priv/config" "$priv/cache"
chmod 700 "$priv/runtime"
unset_args=() set_args=("HOME=$HOME")
for v in XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME; do
  if [ -n "${!v+x}" ]; then set_args+=("$v=${!v}"); else unset_args+=(-u "$v"); fi
done
# OSTREL_X11_SCREEN sets the screen's size (default 1280x800x24).
rc=0
HOME="$priv/home" XDG_RUNTIME_DIR="$priv/runtime" XDG_DATA_HOME="$priv/data" \
  XDG_CONFIG_HOME="$priv/config" XDG_CACHE_HOME="$priv/cache" \
  dbus-run-session -- env "${unset_args[@]}" "${set_args[@]}" OSTREL_X11_PRIV="$priv" \
  xvfb-run -a -s "-screen 0 ${OSTREL_X11_SCREEN:-1280x800x24}" bash -c '
  ready="$OSTREL_X11_PRIV/wm-ready"
  HOME="$OSTREL_X11_PRIV/home" XDG_CONFIG_HOME="$OSTREL_X11_PRIV/config" \
    XDG_CACHE_HOME="$OSTREL_X11_PRIV/cache" openbox --sm-disable --startup "touch $ready" >/dev/null 2>&1 &
  wm=$!
  # The window manager runs its start-up command once it manages the screen: the test starts
  # then, however long a loaded machine takes to get it there (60 s at most, for one that
  # never comes).
  for _ in $(seq 1200); do
    [ -e "$ready" ] && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.05
  done
  [ -e "$ready" ] || echo "run-x11.sh: the window manager did not start; running without one" >&2
  "$@"; rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc' bash "$@" || rc=$?
exit $rc
