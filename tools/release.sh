#!/usr/bin/env bash
# Builds the files a team ships into a folder (dist/ by default):
#   launcher-<version>-linux-x86_64        any x86-64 Linux: every library linked in
#   launcher-<version>-windows-x86_64.exe  Windows 10/11 x64: one self-contained file
#   $launcher.ini                          a sample configuration
#   SHA256SUMS                             over the three
# The version is the project's (CMakeLists.txt), the one the Windows version
# information and the User-Agent carry. The same commit gives the same bytes
# wherever the tree and the build folders lie (tools/check-reproducible.sh).
#
# Usage: tools/release.sh [output folder] [Linux build folder] [Windows build folder]
#   (dist, build-release and build-win by default; launcher.exe is built as
#   for the tests, so after ./test.sh its build costs nothing).
set -euo pipefail
out=$(realpath -m "${1:-dist}")
linux_build=$(realpath -m "${2:-build-release}")
windows_build=$(realpath -m "${3:-build-win}")
cd "$(dirname "$0")/.."
source tools/setup.sh
install_missing "${PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}"
# The time the Windows header carries: the commit's, so that it names the
# source rather than the moment of the build.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(launcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
build_static "$linux_build" launcher >/dev/null
build_windows_in "$windows_build" -- launcher >/dev/null
tools/check-imports.sh "$windows_build/launcher.exe" >/dev/null
linux=launcher-$version-linux-x86_64
windows=launcher-$version-windows-x86_64.exe
rm -rf "$out" && mkdir -p "$out"
strip -o "$out/$linux" "$linux_build/launcher"
x86_64-w64-mingw32-strip -o "$out/$windows" "$windows_build/launcher.exe"
cat >"$out/\$launcher.ini" <<'INI'
; Configuration of the launcher; see the README for every key. Named
; $launcher.ini beside a program named launcher (launcher.exe).
[default]
AWS_ACCESS_KEY_ID = AKIAEXAMPLE
AWS_SECRET_ACCESS_KEY = `replace-with-the-secret`
BUCKET = my-app-bucket
ZIP = app.zip
WATCH = watch.txt
HIS = history.json
CMD = bin\app.exe
;PROXY = proxy.example
;PROXYPORT = 3128
INI
install -m 755 tools/publish-manifest.sh "$out/"
(cd "$out" && sha256sum "$linux" "$windows" '$launcher.ini' publish-manifest.sh >SHA256SUMS &&
  cat SHA256SUMS)
