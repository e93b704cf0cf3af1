#!/bin/sh
# Writes the manifest of a release and signs it: release.sig, the object to
# upload last, after every object it names.
#
#   publish-manifest.sh -s KEY -b BUCKET -v VERSION [-d DAYS] [-o FILE] OBJECT...
#   publish-manifest.sh -p KEY.pem      the PUBKEY word of an OpenSSL key
#
# KEY is a signify secret key (signify-openbsd -G) or an Ed25519 key in PEM
# (openssl genpkey -algorithm ed25519). VERSION is a whole number above the
# last release's. The manifest expires after DAYS days (default 90, at most
# 400): sign again before then. Each OBJECT is KEY=FILE (the object key, the
# local file uploaded under it) or a FILE uploaded under its own path.
set -eu

usage() {
  echo "usage: publish-manifest.sh -s KEY -b BUCKET -v VERSION [-d DAYS] [-o FILE] OBJECT..." >&2
  echo "       publish-manifest.sh -p KEY.pem" >&2
  exit 2
}
die() {
  echo "publish-manifest.sh: $*" >&2
  exit 1
}

# An OpenSSL key's "Ed" + key number + public key, the key number being the
# first 8 bytes of the public key's SHA-256.
openssl_public() {
  tmp_pub=$(mktemp)
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 >"$tmp_pub"
  { printf 'Ed'; openssl dgst -sha256 -binary "$tmp_pub" | head -c 8; cat "$tmp_pub"; } |
    openssl base64 -A
  rm -f "$tmp_pub"
}

secret= bucket= version= days=90 out=release.sig
while getopts s:b:v:d:o:p: opt; do
  case $opt in
    s) secret=$OPTARG ;;
    b) bucket=$OPTARG ;;
    v) version=$OPTARG ;;
    d) days=$OPTARG ;;
    o) out=$OPTARG ;;
    p) openssl_public "$OPTARG"; echo; exit 0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$secret" ] && [ -n "$bucket" ] && [ -n "$version" ] && [ $# -gt 0 ] || usage
case $version in '' | 0* | *[!0-9]*) die "VERSION must be a whole number from 1" ;; esac
case $days in '' | 0* | *[!0-9]*) die "DAYS must be a whole number from 1" ;; esac
[ "$days" -le 400 ] || die "DAYS must be at most 400"

body=$(mktemp)
sig=$(mktemp)
trap 'rm -f "$body" "$sig"' EXIT
expires=$(date -u -d "@$(($(date +%s) + days * 86400))" +%Y-%m-%dT%H:%M:%SZ)
printf 'launcher-release 1\nbucket %s\nversion %s\nexpires %s\n' \
  "$bucket" "$version" "$expires" >"$body"
for object in "$@"; do
  case $object in
    *=*) key=${object%%=*} file=${object#*=} ;;
    *) key=$object file=$object ;;
  esac
  [ -f "$file" ] || die "$file is not a file"
  case $key in '' | *'
'*) die "an object key must be one line" ;; esac
  size=$(wc -c <"$file" | tr -d ' ')
  sum=$(sha256sum <"$file" | cut -d' ' -f1)
  printf 'object %s %s %s\n' "$size" "$sum" "$key" >>"$body"
done

if head -n 1 "$secret" | grep -q '^untrusted comment:'; then
  signify-openbsd -S -e -s "$secret" -m "$body" -x "$sig"
  cat "$sig" >"$out.tmp"
else
  signature=$(mktemp)
  pub=$(openssl_public "$secret")
  openssl pkeyutl -sign -rawin -inkey "$secret" -in "$body" -out "$signature"
  {
    echo "untrusted comment: signed with openssl"
    { printf '%s' "$pub" | openssl base64 -d -A | head -c 10; cat "$signature"; } |
      openssl base64 -A
    echo
    cat "$body"
  } >"$out.tmp"
  rm -f "$signature"
fi
mv "$out.tmp" "$out"
echo "$out: version $version of $bucket, expires $expires, $# objects"
