#!/usr/bin/env bash
# Builds the files a team ships into dist/: launcher.exe (Windows, one
# self-contained file), launcher (Linux), a sample $launcher.ini, and
# SHA256SUMS over the three.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
install_missing "${PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
build_launcher launcher >/dev/null
build_windows launcher >/dev/null
tools/check-imports.sh build-win/launcher.exe >/dev/null
rm -rf dist && mkdir dist
strip -o dist/launcher build/launcher
x86_64-w64-mingw32-strip -o dist/launcher.exe build-win/launcher.exe
cat >'dist/$launcher.ini' <<'INI'
; Configuration of the launcher; see the README for every key.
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
(cd dist && sha256sum launcher launcher.exe '$launcher.ini' >SHA256SUMS && cat SHA256SUMS)
