#!/usr/bin/env bash
# Shows the launcher's main job against a local S3-compatible server: installs
# what is missing, builds, then, inside a private network namespace, publishes
# a sample application, runs the launcher twice and prints what happened.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

install_missing "${PACKAGES[@]}"
install_s3env
build_launcher >/dev/null
LAUNCHER_BIN="$PWD/build/launcher" exec unshare --net --mount -- python3 tests/e2e/demo.py
