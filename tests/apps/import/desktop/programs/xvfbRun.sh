#!/bin/sh
# Runs a program on a fresh Xvfb display through xvfb-run. Without xvfb-run the run is
# skipped (status 77), unless CI=true, where a missing display server is a failure.
if ! command -v xvfb-run >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "xvfbRun: xvfb-run is missing, and CI=true needs the smoke run" >&2
    exit 1
  fi
  echo "xvfbRun: xvfb-run is missing; skipped" >&2
  exit 77
fi
QT_QPA_PLATFORM=xcb exec xvfb-run -a -s "-screen 0 1280x900x24" "$@"
