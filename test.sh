#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests, the
# end-to-end tests of the real binary (inside private network namespaces,
# against the local S3 environment), the release's programs, and short fuzz
# runs with sanitizers.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh
# Marks where the time goes (keep the whole under 30 minutes on 2 cores).
step() { echo "== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
# Builds started in the background do not outlive a failure.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

step set-up
install_missing "${PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}"
install_s3env
# The sources keep the project's format (.clang-format); checked, not enforced.
git ls-files -z 'src/*.cc' 'src/*.h' 'bench/*.cc' 'tests/*.cc' 'tests/*.h' |
  xargs -0 clang-format --dry-run --Werror
step Linux build and tests
# Beside the Linux build and while the end-to-end tests wait on their
# servers, launcher.exe with its libraries, the release's Linux program, the
# zlib build and the unit suite under ThreadSanitizer are made at a low
# priority: launcher.exe, needed first (when the Linux tests end), from the
# start and above the rest. The sources are fetched before, once for both
# platforms.
tools/deps.sh build-deps sources
nice -n 5 bash -c 'set -euo pipefail; source tools/setup.sh; build_windows' \
  >build-deps/windows.log 2>&1 &
windows_build=$!
build_launcher
nice -n 19 bash -c 'set -euo pipefail; source tools/setup.sh
  build_static build-release launcher
  cmake -S . -B build-zlib -DLAUNCHER_USE_ISAL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-zlib -j "$(nproc)" --target launcher_tests
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
  cmake --build build-tsan -j "$(nproc)" --target launcher_tests' >build-deps/background.log 2>&1 &
background=$!
# Inside a private network namespace: the transport's own tests talk to
# loopback ports of theirs.
unshare --net --mount -- sh -c 'ip link set lo up && cd build && ctest --output-on-failure -j "$(nproc)"'

# launcher.exe: its unit tests, then its end-to-end cases against the local
# S3 environment, under Wine, inside private network and mount namespaces.
step launcher.exe build and tests
wait "$windows_build" || { cat build-deps/windows.log; exit 1; }
unshare --net --mount -- sh -c 'ip link set lo up && cd build-win && ctest --output-on-failure'
tools/check-imports.sh build-win/launcher.exe
LAUNCHER_BIN="$PWD/build/launcher" LAUNCHER_WIN_DIR="$PWD/build-win" \
  LAUNCHER_WINEPREFIX="$PWD/build-win/wine" timeout 1200 unshare --net --mount -- \
  python3 -m unittest discover -s tests/e2e -p windows_test.py -v

# The release: its Linux program in an empty root file system, the README's
# Deploying section run as written, and the same bytes from a second build.
step release
wait "$background" || { cat build-deps/background.log; exit 1; }
tools/release.sh dist
(cd tests/e2e && LAUNCHER_BIN="$OLDPWD/build/launcher" LAUNCHER_RELEASE_DIR="$OLDPWD/dist" \
  timeout 600 unshare --net --mount -- python3 -m unittest -v release_test deploy_test)

# The portable zlib inflater (built above, without ISA-L).
step zlib tests
build-zlib/launcher_tests --gtest_filter='UnzipTest.*:ModeOfTest.*' --gtest_brief=1

# The unit suite under ThreadSanitizer: the parallel loops, the worker pool,
# the transfers and the delta with their fakes; any report fails the run.
step ThreadSanitizer
unshare --net --mount -- sh -c 'ip link set lo up &&
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/launcher_tests --gtest_brief=1'

# Fuzz the decoders of outside input briefly.
step fuzzing
CXX=clang++ cmake -S . -B build-fuzz -DLAUNCHER_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined" >/dev/null
cmake --build build-fuzz -j "$(nproc)"
# A failing input (crash-*, leak-*, timeout-*, oom-*) is kept in a temporary
# folder, never in the working tree; its path is printed.
run_fuzz() {
  local target=$1 seeds=$2 corpus artifacts rc=0
  corpus=$(mktemp -d)
  artifacts=$(mktemp -d "${TMPDIR:-/tmp}/launcher-fuzz-$target.XXXXXX")
  cp "$seeds"/* "$corpus"/
  echo "Fuzzing $target for ${FUZZ_SECONDS:-20} s"
  "build-fuzz/$target" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=0 -artifact_prefix="$artifacts/" "$corpus" >"$corpus.log" 2>&1 || rc=$?
  tail -n 3 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
  if [ "$rc" -ne 0 ]; then echo "The failing input is in $artifacts"; else rm -rf "$artifacts"; fi
  return "$rc"
}
# The release's second build runs beside the fuzzers, which take one core.
nice tools/check-reproducible.sh dist >build-deps/repro.log 2>&1 &
repro=$!
run_fuzz ini_fuzz tests/fuzz/ini
run_fuzz listing_fuzz tests/fuzz/listing
run_fuzz json_fuzz tests/fuzz/json
run_fuzz zip_fuzz tests/fuzz/zip
run_fuzz download_fuzz tests/fuzz/download
run_fuzz manifest_fuzz tests/fuzz/manifest
step reproducible release
wait "$repro" || { cat build-deps/repro.log; exit 1; }
tail -n 4 build-deps/repro.log
step done
echo "All tests passed."
