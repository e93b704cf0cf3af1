#!/usr/bin/env bash
# Side-by-side benchmarks (download and extraction) against curl, the aws
# command-line tool, unzip and bsdtar, in a private network namespace; with
# launcher.exe under Wine beside them when the Windows build tools are there.
# Arguments go to bench.py (--download-mib, --extract-mib, --files, --watch,
# --rtt-ms, --listing-keys, --watched, --checked-mib, --resume-mib,
# --cut-percent, --delta-mib, --delta-files, --delta-percents, --entries, --web-files, --signed-mib, --signed-rtt-ms,
# --signed-rate-mbit);
# LAUNCHER_BEFORE=<binary> measures an earlier launcher beside the current one;
# LAUNCHER_BIN=<binary> measures another build than build/launcher (the release's).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
install_missing "${PACKAGES[@]}" nginx-light awscli curl time
build_launcher launcher >/dev/null
# launcher.exe joins when the Windows tools are there (./test.sh installs them).
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  build_windows launcher >/dev/null
  export LAUNCHER_WIN_DIR="$PWD/build-win" LAUNCHER_WINEPREFIX="$PWD/build-win/wine"
fi
LAUNCHER_BIN="${LAUNCHER_BIN:-$PWD/build/launcher}" exec unshare --net --mount -- python3 bench/bench.py "$@"
