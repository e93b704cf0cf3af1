#!/usr/bin/env bash
# Shows that the release's bytes follow from the source alone: builds it a
# second time from a copy of the tree at another path, with build folders of
# its own (the libraries of build-deps shared: they are inputs), and compares
# every file with a first release of this tree.
#
# Usage: tools/check-reproducible.sh [first release folder]
#   (without one, the first release is built here into a temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Both builds stamp the commit's time (the copy has no history to read it from).
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
first=${1:-}
if [ -z "$first" ]; then
  tools/release.sh "$work/first" >/dev/null
  first=$work/first
fi
mkdir "$work/tree"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/tree"
(cd "$work/tree" && LAUNCHER_DEPS_DIR="$here/build-deps" tools/release.sh "$work/second" \
   "$work/tree/out-linux" "$work/tree/out-windows" >/dev/null)
if diff -u "$first/SHA256SUMS" "$work/second/SHA256SUMS"; then
  echo "The release is reproducible:"
  cat "$first/SHA256SUMS"
else
  echo "The two builds differ (above)." >&2
  exit 1
fi
