#!/usr/bin/env bash
# Fetches Debian's arm64 Linux kernel and a static arm64 busybox with `apt-get download`, unpacks
# them with `dpkg-deb -x` into build/deps/arm64-kernel and makes the boot files of the end-to-end
# tests there (files/: Image, initrd.gz, initrd.uimg, virt.dtb, not-a-dtb.dtb; see
# Platform/QemuVirt/BootFiles.py). Debian ships the arm64 kernel (/boot/vmlinuz-*) as an
# uncompressed Image with the EFI stub's PE header; a gzip-compressed one is decompressed.
#
# Idempotent and silent when everything is cached; concurrent runs wait for each other. The
# first run needs root when the arm64 architecture or its package lists are missing in dpkg/apt.
# Exit status: 0 ready, 77 a prerequisite is missing (the reason is printed: not root, no apt,
# the download failed), 1 anything else.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/build/deps"
dest="$deps/arm64-kernel"
files="$dest/files"
generator="$root/Platform/QemuVirt/BootFiles.py"
console_module="$root/Platform/QemuVirt/UbootConsole.py"
bios=/usr/lib/u-boot/qemu_arm64/u-boot.bin

skip() {
  echo "fetch-arm64-kernel: skipped: $*" >&2
  exit 77
}

mkdir -p "$deps"
exec 9>"$deps/.arm64-kernel.lock"
timeout 900 flock 9 || { echo "fetch-arm64-kernel: timed out waiting for another run" >&2; exit 1; }

# The boot files depend on the packages, the generator, and the QEMU and U-Boot whose command
# line the device tree is dumped for.
files_stamp() {
  {
    cat "$dest/.packages" 2>/dev/null
    sha256sum "$generator" "$console_module" "$bios" 2>/dev/null | cut -d' ' -f1
    qemu-system-aarch64 --version 2>/dev/null | head -n1
  } | sha256sum | cut -d' ' -f1
}

if [[ -f "$dest/.packages" && -f "$files/.complete" ]] &&
   [[ "$(cat "$files/.complete")" == "$(files_stamp)" ]]; then
  exit 0
fi

command -v qemu-system-aarch64 >/dev/null ||
  skip "qemu-system-aarch64 is not installed (Scripts/setup.sh installs qemu-system-arm)"
command -v dtc >/dev/null || skip "dtc is not installed (package device-tree-compiler)"
[[ -f "$bios" ]] || skip "$bios is missing (package u-boot-qemu)"

if [[ ! -f "$dest/.packages" ]]; then
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    skip "apt-get and dpkg-deb are needed to download the kernel"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [[ $(id -u) -eq 0 ]] || skip "dpkg has no arm64 architecture and enabling it needs root"
    dpkg --add-architecture arm64
  fi
  if ! compgen -G "/var/lib/apt/lists/*_binary-arm64_Packages*" >/dev/null; then
    [[ $(id -u) -eq 0 ]] || skip "apt has no arm64 package lists and apt-get update needs root"
    timeout 900 apt-get update -qq || skip "apt-get update failed (no mirror reachable?)"
  fi

  # linux-image-arm64 is a metapackage; the kernel is its linux-image-6.1.*-arm64 dependency.
  kernel_package=$(timeout 120 apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-6\.1\.[^ ]*-arm64\)\(:arm64\)\{0,1\}$/\1/p' | head -n1)
  [[ -n "$kernel_package" ]] ||
    skip "apt-cache knows no linux-image-6.1.*-arm64 dependency of linux-image-arm64:arm64"

  work=$(mktemp -d "$deps/arm64-kernel-fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt-get download writes into the current directory; as root it warns that the _apt user
  # cannot reach that directory, which is harmless.
  (cd "$work" && timeout 1200 apt-get download -qq "$kernel_package:arm64" busybox-static:arm64 \
     2>&1 | grep -v "unsandboxed as root" >&2 || true)
  kernel_deb=$(compgen -G "$work/${kernel_package}_*_arm64.deb" || true)
  busybox_deb=$(compgen -G "$work/busybox-static_*_arm64.deb" || true)
  [[ -n "$kernel_deb" && -n "$busybox_deb" ]] ||
    skip "apt-get download of $kernel_package:arm64 and busybox-static:arm64 failed"

  rm -rf "$dest"
  mkdir -p "$dest"
  dpkg-deb -x "$kernel_deb" "$dest/kernel"
  dpkg-deb -x "$busybox_deb" "$dest/busybox"
  image=$(compgen -G "$dest/kernel/boot/vmlinuz-*" | head -n1 || true)
  [[ -n "$image" ]] || { echo "fetch-arm64-kernel: no /boot/vmlinuz-* in $kernel_deb" >&2; exit 1; }
  if [[ "$(head -c2 "$image" | od -An -tx1 | tr -d ' ')" == "1f8b" ]]; then
    gzip -dc "$image" > "$dest/Image"
  else
    cp "$image" "$dest/Image"
  fi
  # An arm64 Image carries the magic "ARM\x64" at byte 56.
  [[ "$(dd if="$dest/Image" bs=1 skip=56 count=4 status=none | od -An -tx1 | tr -d ' ')" == "41524d64" ]] ||
    { echo "fetch-arm64-kernel: $image is not an arm64 Image" >&2; exit 1; }
  [[ -x "$dest/busybox/bin/busybox" ]] ||
    { echo "fetch-arm64-kernel: no /bin/busybox in $busybox_deb" >&2; exit 1; }
  rm -rf "$dest/kernel/lib"   # the modules are not needed
  { basename "$kernel_deb"; basename "$busybox_deb"; } > "$dest/.packages"
fi

rm -rf "$files"
timeout 300 /usr/bin/python3 "$generator" --image "$dest/Image" \
  --busybox "$dest/busybox/bin/busybox" --out "$files"
files_stamp > "$files/.complete"
