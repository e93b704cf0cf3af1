#!/usr/bin/env bash
# Shows the launcher's main job against a local S3-compatible server: installs
# what is missing, builds the program it shows (nothing else), then, inside a
# private network namespace, publishes a sample application, runs the launcher
# three times and prints what happened.
#
#   ./demo.sh             the Linux program
#   ./demo.sh --windows   launcher.exe, under Wine
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

if [ "${1:-}" = "--windows" ]; then
  install_missing "${PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
  install_s3env
  echo "Building launcher.exe (the first time also libcurl and expat for Windows)..."
  build_windows launcher record_args >/dev/null
  LAUNCHER_WIN_DIR="$PWD/build-win" LAUNCHER_WINEPREFIX="$PWD/build-win/wine" \
    exec unshare --net --mount -- python3 tests/e2e/demo.py --windows
fi
install_missing "${PACKAGES[@]}"
install_s3env
build_launcher launcher >/dev/null
LAUNCHER_BIN="$PWD/build/launcher" exec unshare --net --mount -- python3 tests/e2e/demo.py
