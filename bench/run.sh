#!/usr/bin/env bash
# Side-by-side benchmarks (download and extraction) against curl, the aws
# command-line tool, unzip and bsdtar, in a private network namespace.
# Arguments go to bench.py (--download-mib, --extract-mib, --files).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
install_missing "${PACKAGES[@]}" nginx-light awscli curl time
build_launcher >/dev/null
LAUNCHER_BIN="$PWD/build/launcher" exec unshare --net --mount -- python3 bench/bench.py "$@"
