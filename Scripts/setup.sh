#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12 (run as root). Idempotent and
# silent when everything is already there: apt is refreshed only when a package is missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# No recommended packages: qemu-system-arm recommends other prebuilt firmware images, and U-Boot
# (u-boot-qemu) is the only prebuilt firmware this project installs or runs. The arm64 packages
# (libfdt-dev, the Linux kernel, busybox-static) are not installed: Scripts/fetch-arm64-libfdt.sh
# and Scripts/fetch-arm64-kernel.sh take them with apt-get download and unpack them under build/.
packages=(
  cmake ninja-build clang lld llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libfdt-dev device-tree-compiler
  qemu-system-arm u-boot-qemu mtools dosfstools cpio gzip util-linux python3 python3-scapy
  libclang-rt-14-dev iproute2 tshark tcpdump iputils-ping dnsmasq-base
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed ||
    missing+=("$package")
done

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64   # for the arm64 packages taken with apt-get download
  missing_lists=1
else
  missing_lists=0
fi

if [[ ${#missing[@]} -gt 0 || $missing_lists -eq 1 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  timeout 900 apt-get update -qq
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}"
  timeout 1800 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash "$root/Scripts/fetch-arm64-libfdt.sh"
