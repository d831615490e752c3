#!/usr/bin/env bash
# Runs one test binary on a private X server with a window manager, inside a private D-Bus
# session, so tests that need a real screen (input injection, screen capture, focused
# window) never touch the user's session.
set -euo pipefail
# OSTREL_X11_SCREEN sets the screen's size (default 1280x800x24).
exec dbus-run-session -- xvfb-run -a -s "-screen 0 ${OSTREL_X11_SCREEN:-1280x800x24}" bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  sleep 0.5
  "$@"; rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc' bash "$@"
