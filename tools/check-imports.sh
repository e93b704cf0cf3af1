#!/usr/bin/env bash
# Fails unless the Windows program imports only DLLs that every Windows has:
# launcher.exe ships as one file.
set -euo pipefail
allowed="kernel32.dll advapi32.dll bcrypt.dll crypt32.dll ws2_32.dll msvcrt.dll secur32.dll
  iphlpapi.dll user32.dll shell32.dll winhttp.dll"
bad=0
for dll in $(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}'); do
  if ! grep -qw "$dll" <<<"$allowed"; then
    echo "$1 imports $dll, which is not part of Windows" >&2
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "$1 imports only system DLLs"
