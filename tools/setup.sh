# Shared by test.sh and demo.sh: installs what a fresh Debian 12 machine lacks
# and builds the launcher. Source it from the repository root.

PACKAGES=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 util-linux
  iproute2 openssl libcurl4-openssl-dev libssl-dev libexpat1-dev zlib1g-dev unicode-data
  tinyproxy-bin zip unzip p7zip-full libarchive-tools libisal-dev faketime tmux clang-format
  signify-openbsd
  squid krb5-kdc krb5-admin-server krb5-user
  radosgw ceph-mon ceph-osd awscli)
# What launcher.exe is built and tested with: mingw-w64, zlib for it, the
# tools that build libcurl and expat from Debian's sources, and Wine (its NTLM
# sign-on runs Samba's ntlm_auth, from winbind).
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake
  libtool pkg-config wine wine64 winbind)
# What the release's static Linux program is built with (ISA-L needs nasm; c-ares), and the aws
# CLI its deployment test publishes with.
RELEASE_PACKAGES=(nasm libc-ares-dev awscli)

install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  # Node.js may come from elsewhere than Debian's package; any node with npm will do.
  command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The local S3 environment's Node.js modules, exactly as locked.
install_s3env() {
  local dir=tests/e2e/s3env
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules"
  fi
}

# Builds the Linux program in build: the given targets, else everything
# (the unit tests included).
build_launcher() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" ${1:+--target "$@"}
}

# Builds launcher.exe in build-win: the given targets, else everything (its
# unit tests and their helper programs included). The libraries it links are
# built once per source version in build-deps (or $LAUNCHER_DEPS_DIR).
build_windows() {
  build_windows_in build-win -- "$@"
}

# build_windows_in <folder> [cmake options] -- [targets]
build_windows_in() {
  local dir=$1 prefixes curl expat sodium options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  prefixes=$(tools/deps.sh "${LAUNCHER_DEPS_DIR:-build-deps}" windows)
  IFS=';' read -r curl expat sodium <<<"$prefixes"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_CURL_PREFIX="$curl" \
    -DLAUNCHER_EXPAT_PREFIX="$expat" -DLAUNCHER_SODIUM_PREFIX="$sodium" "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" ${1:+--target "$@"}
}

# build_static <folder> [targets]: the release's Linux program, every
# library linked statically (libcurl and ISA-L built in build-deps).
build_static() {
  local dir=$1 prefixes
  shift
  prefixes=$(tools/deps.sh "${LAUNCHER_DEPS_DIR:-build-deps}" linux)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_STATIC=ON -DBUILD_TESTING=OFF \
    -DLAUNCHER_CURL_PREFIX="${prefixes%;*}" -DLAUNCHER_ISAL_PREFIX="${prefixes#*;}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" ${1:+--target "$@"}
}
