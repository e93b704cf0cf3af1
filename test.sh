#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests, the
# end-to-end tests of the real binary (inside a private network namespace),
# and short fuzz runs. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 util-linux)

install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing "${PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# Fuzz the parsers of outside input briefly, with sanitizers.
CXX=clang++ cmake -S . -B build-fuzz -DLAUNCHER_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined" >/dev/null
cmake --build build-fuzz -j "$jobs"
run_fuzz() {
  local target=$1 seeds=$2 corpus
  corpus=$(mktemp -d)
  cp "$seeds"/* "$corpus"/
  echo "Fuzzing $target for ${FUZZ_SECONDS:-20} s"
  "build-fuzz/$target" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  local rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  return "$rc"
}
run_fuzz ini_fuzz tests/fuzz/ini
echo "All tests passed."
