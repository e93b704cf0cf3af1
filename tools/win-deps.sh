#!/usr/bin/env bash
# Builds the libraries launcher.exe links statically and Debian ships no
# mingw-w64 build of: libcurl (Schannel, HTTP only) and expat, each from
# Debian's own source package. Sources come through a private apt
# configuration below the output folder; the machine's apt sources are not
# touched. The built libraries are kept per source version, so a second run
# rebuilds nothing.
#
# Usage: tools/win-deps.sh <output folder>   (prints the two install prefixes)
set -euo pipefail
out=$(realpath -m "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
host=x86_64-w64-mingw32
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
  prefix=$(dirname "$src")/prefix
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

build_curl() {
  local src prefix
  src=$(fetch_source curl libcurl4-openssl-dev)
  prefix=$(dirname "$src")/prefix
  curl_prefix=$prefix
  [ -f "$prefix/lib/libcurl.a" ] && return 0
  # Debian's last two patches turn the tree into its GnuTLS and NSS
  # variants; the Windows build uses Schannel, so they are taken back out.
  # The patches change configure.ac, so the build files are made anew.
  if [ ! -f "$src/.variants-reversed" ]; then
    for p in 99_nss.patch 90_gnutls.patch; do
      if [ -f "$src/debian/patches/$p" ]; then
        (cd "$src" && patch -R -p1 -s <"debian/patches/$p")
      fi
    done
    (cd "$src" && autoreconf -fi >/dev/null 2>&1)
    touch "$src/.variants-reversed"
  fi
  rm -rf "$src/build-win" && mkdir "$src/build-win"
  (cd "$src/build-win" && ../configure --host=$host --prefix="$prefix" --disable-shared \
     --enable-static --with-schannel --disable-ftp --disable-file --disable-ldap \
     --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
     --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
     --disable-manual --disable-docs --without-libpsl --without-brotli --without-zstd \
     --without-zlib --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 \
     --disable-ntlm --disable-kerberos-auth --disable-negotiate-auth --disable-alt-svc \
     --disable-hsts --enable-ipv6 CC=$host-gcc-posix CFLAGS="-O2" >/dev/null)
  make -C "$src/build-win/lib" -j"$(nproc)" >/dev/null
  make -C "$src/build-win/lib" install >/dev/null
  make -C "$src/build-win/include" install >/dev/null
}

build_curl >&2
build_expat >&2
echo "$curl_prefix;$expat_prefix"
