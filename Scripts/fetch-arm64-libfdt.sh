#!/usr/bin/env bash
# Unpacks Debian's libfdt-dev:arm64 (static library and headers) into build/deps/libfdt-arm64,
# where the aarch64-uefi configuration finds it. Idempotent: prints nothing when already done.
# Needs root the first time (it enables the arm64 architecture in dpkg and may refresh apt).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/build/deps"
dest="$deps/libfdt-arm64"
archive="$dest/usr/lib/aarch64-linux-gnu/libfdt.a"

if [[ -f "$archive" && -f "$dest/usr/include/libfdt.h" && -f "$dest/.complete" ]]; then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
if ! compgen -G "/var/lib/apt/lists/*_binary-arm64_Packages*" >/dev/null; then
  timeout 600 apt-get update -qq
fi

mkdir -p "$deps"
work=$(mktemp -d "$deps/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get download writes into the current directory; as root it warns that the _apt user cannot
# reach that directory, which is harmless.
(cd "$work" && timeout 600 apt-get download -qq libfdt-dev:arm64 2>&1 \
  | grep -v "unsandboxed as root" >&2 || true)
deb=$(compgen -G "$work/libfdt-dev_*_arm64.deb" || true)
if [[ -z "$deb" ]]; then
  echo "fetch-arm64-libfdt: apt-get download libfdt-dev:arm64 produced no package" >&2
  exit 1
fi

rm -rf "$dest"
mkdir -p "$dest"
dpkg-deb -x "$deb" "$dest"
if [[ ! -f "$archive" ]]; then
  echo "fetch-arm64-libfdt: $archive missing from $(basename "$deb")" >&2
  exit 1
fi
dpkg-deb -f "$deb" Version > "$dest/.complete"
