#!/bin/sh
# Runs a program on a fresh Xvfb display through xvfb-run, under the openbox window manager
# when it is installed, so that windows and alerts get the frames and title bars a desktop
# gives them. Without xvfb-run the run is skipped (status 77), unless CI=true, where a
# missing display server or window manager is a failure.
if [ "${1:-}" = --on-display ]; then
  shift
  manager=
  if command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable >/dev/null 2>&1 &
    manager=$!
    # The manager owns the display once the root window names it.
    tries=0
    while [ $tries -lt 50 ] &&
          ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  "$@"
  status=$?
  if [ -n "$manager" ]; then
    kill "$manager" 2>/dev/null
    wait "$manager" 2>/dev/null
  fi
  exit $status
fi

if ! command -v xvfb-run >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "xvfbRun: xvfb-run is missing, and CI=true needs the smoke run" >&2
    exit 1
  fi
  echo "xvfbRun: xvfb-run is missing; skipped" >&2
  exit 77
fi
if ! command -v openbox >/dev/null 2>&1 || ! command -v xprop >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "xvfbRun: openbox or xprop is missing, and CI=true needs the window manager" >&2
    exit 1
  fi
  echo "xvfbRun: openbox or xprop is missing; the windows have no frames" >&2
fi
QT_QPA_PLATFORM=xcb exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" --on-display "$@"
