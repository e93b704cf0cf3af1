#!/usr/bin/env bash
# Builds the static libraries that a self-contained launcher links, each
# from Debian's own source package, for one target:
#   windows  libcurl (Schannel and SSPI, HTTP only), expat and libsodium (Ed25519
#            signatures, which Windows' own services do not check), which Debian
#            ships no mingw-w64 build of;
#   linux    libcurl (OpenSSL, c-ares, HTTP only; Debian's own libcurl.a
#            pulls in libraries that have no static build) and ISA-L (Debian
#            ships only its shared library); OpenSSL, c-ares, expat and zlib
#            are Debian's own static libraries.
# Sources come through a private apt configuration below the output folder;
# the machine's apt sources are not touched. The built libraries are kept
# per source version and target, so a second run rebuilds nothing.
#
# Usage: tools/deps.sh <output folder> windows|linux|sources
#   prints the install prefixes, separated by ";": windows curl;expat;sodium,
#   linux curl;isal (sources: fetches and prepares them, builds nothing)
set -euo pipefail
out=$(realpath -m "$1")
target=${2:?usage: tools/deps.sh <output folder> windows|linux|sources}
here=$(cd "$(dirname "$0")/.." && pwd)
host=x86_64-w64-mingw32
# The same bytes from the same sources wherever the tree lies.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
mkdir -p "$out"
apt_dir=$out/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc"
cat >"$apt_dir/etc/sources.list" <<SOURCES
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
SOURCES
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/etc/sources.list" -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")

# The source versions to try, best first: the one the Linux build's package
# came from, then every version the archive lists, newest first.
versions_of() {  # source-name linux-package
  dpkg-query -W -f='${source:Version}\n' "$2" 2>/dev/null || true
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -rV
}
if [ ! -f "$apt_dir/lists/.updated" ] || [ -n "$(find "$apt_dir/lists/.updated" -mmin +1440)" ]; then
  apt-get "${apt_opts[@]}" -qq update >&2
  touch "$apt_dir/lists/.updated"
fi

# Fetches and unpacks the first version of `name` that the archive still
# serves; prints the unpacked folder. A version built before is reused.
fetch_source() {  # name linux-package
  local name=$1 version dir
  for version in $(versions_of "$1" "$2"); do
    dir=$out/src/$name-$version
    [ -d "$dir/unpacked" ] && { echo "$dir/unpacked"; return 0; }
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$name=$version" \
          >/dev/null 2>&1 && dpkg-source --no-check -x ./*.dsc unpacked >/dev/null); then
      echo "$dir/unpacked"
      return 0
    fi
    rm -rf "$dir"
  done
  echo "no source package of $name could be fetched" >&2
  return 1
}

build_expat() {
  local src prefix
  src=$(fetch_source expat libexpat1-dev)
  prefix=$(dirname "$src")/prefix-windows
  expat_prefix=$prefix
  [ -f "$prefix/lib/libexpat.a" ] && return 0
  rm -rf "$src/build-win"
  # Debian's patches test XML_DTD with #if, so it needs a value (the
  # generated config would define it empty).
  cmake -S "$src/expat" -B "$src/build-win" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_DTD=OFF -DCMAKE_C_FLAGS="-DXML_DTD=1" \
    >/dev/null
  cmake --build "$src/build-win" -j"$(nproc)" >/dev/null
  cmake --install "$src/build-win" >/dev/null
}

# Debian's last two patches turn curl's tree into its GnuTLS and NSS
# variants; both builds use other TLS libraries, so they are taken back out.
# The patches change configure.ac, so the build files are made anew.
prepare_curl() {  # unpacked folder
  local src=$1
  [ -f "$src/.variants-reversed" ] && return 0
  for p in 99_nss.patch 90_gnutls.patch; do
    if [ -f "$src/debian/patches/$p" ]; then
      (cd "$src" && patch -R -p1 -s <"debian/patches/$p")
    fi
  done
  (cd "$src" && autoreconf -fi >/dev/null 2>&1)
  touch "$src/.variants-reversed"
}

# Debian's sources of ISA-L and libsodium come without configure (their
# packages make it at build time).
prepare_autotools() {  # unpacked folder
  [ -f "$1/configure" ] || (cd "$1" && autoreconf -fi >/dev/null 2>&1)
}

build_curl() {
  local src prefix
  src=$(fetch_source curl libcurl4-openssl-dev)
  prefix=$(dirname "$src")/prefix-$target
  curl_prefix=$prefix
  # Both: HTTP only, no compression or name libraries (the launcher asks
  # for none), no alt-svc or HSTS files.
  local common=(--prefix="$prefix" --disable-shared --enable-static --disable-ftp --disable-file
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
    --disable-manual --disable-docs --without-libpsl --without-brotli --without-zstd
    --without-zlib --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2
    --disable-alt-svc --disable-hsts --enable-ipv6 --disable-dependency-tracking)
  local own
  if [ "$target" = windows ]; then
    # Windows' own security services (SSPI) sign on at a proxy with NTLM or
    # Negotiate, also as the signed-in user.
    own=(--host=$host --with-schannel --enable-sspi CC=$host-gcc-posix CFLAGS="-O2")
  else
    # The roots are chosen at run time (net/trusted_roots), never a path
    # fixed here; no GSS-API (it has no static build), NTLM with a password.
    # Names are resolved by c-ares (Debian's static libcares): the C
    # library's resolver would load the system's name service modules, of
    # another glibc than the one linked in.
    own=(--with-openssl --without-gssapi --without-ca-bundle --without-ca-path --enable-ares
      CFLAGS="-O2 -ffile-prefix-map=$src=curl")
  fi
  # A library built with other options is built again.
  local options="${common[*]} ${own[*]}"
  [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/.options" 2>/dev/null)" = "$options" ] &&
    return 0
  prepare_curl "$src"
  local build=$src/build-$target
  rm -rf "$build" "$prefix" && mkdir "$build"
  (cd "$build" && ../configure "${common[@]}" "${own[@]}" >/dev/null)
  make -C "$build/lib" -j"$(nproc)" >/dev/null
  make -C "$build/lib" install >/dev/null
  make -C "$build/include" install >/dev/null
  echo "$options" >"$prefix/.options"
}

build_sodium() {
  local src prefix
  src=$(fetch_source libsodium libsodium23)
  prefix=$(dirname "$src")/prefix-windows
  sodium_prefix=$prefix
  [ -f "$prefix/lib/libsodium.a" ] && return 0
  prepare_autotools "$src"
  local build=$src/build-windows
  rm -rf "$build" "$prefix" && mkdir "$build"
  # The minimal build: the high-level functions, Ed25519 among them.
  (cd "$build" && ../configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --enable-minimal --disable-pie --disable-dependency-tracking CC=$host-gcc-posix \
     CFLAGS="-O2 -ffile-prefix-map=$src=libsodium" >/dev/null)
  make -C "$build" -j"$(nproc)" >/dev/null
  make -C "$build" install >/dev/null
}

build_isal() {
  local src prefix
  src=$(fetch_source libisal libisal-dev)
  prefix=$(dirname "$src")/prefix-$target
  isal_prefix=$prefix
  [ -f "$prefix/lib/libisal.a" ] && return 0
  prepare_autotools "$src"
  local build=$src/build-$target
  rm -rf "$build" && mkdir "$build"
  (cd "$build" && ../configure --prefix="$prefix" --disable-shared --enable-static \
     CFLAGS="-O2 -ffile-prefix-map=$src=isa-l" >/dev/null)
  make -C "$build" -j"$(nproc)" >/dev/null
  make -C "$build" install-libLTLIBRARIES install-nobase_includeHEADERS install-pkgincludeHEADERS \
    >/dev/null 2>&1 || make -C "$build" install >/dev/null
}

case $target in
  windows)
    build_curl >&2
    build_expat >&2
    build_sodium >&2
    echo "$curl_prefix;$expat_prefix;$sodium_prefix"
    ;;
  linux)
    build_curl >&2
    build_isal >&2
    echo "$curl_prefix;$isal_prefix"
    ;;
  sources)
    # Only fetches and prepares every source, so that the two targets may
    # then be built at the same time.
    prepare_curl "$(fetch_source curl libcurl4-openssl-dev)" >&2
    fetch_source expat libexpat1-dev >/dev/null
    prepare_autotools "$(fetch_source libsodium libsodium23)" >&2
    prepare_autotools "$(fetch_source libisal libisal-dev)" >&2
    ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
