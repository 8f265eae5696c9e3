#!/usr/bin/env bash
# smoke-test.sh AARCH64_BUILD_DIR WORK_DIR
# Runs the AArch64 images under U-Boot's UEFI on qemu-system-aarch64 (virt board):
# DevicePathText.efi and Trelis.efi as boot-service drivers (their entries must return success:
# U-Boot reports any other status as "## Application failed"), Korvane.efi as an application
# without load options (with the from-text driver resident it must register its messages, print
# its usage text and end with "Invalid Parameter"), and FdtProbe.efi, which must read U-Boot's
# device tree through libfdt.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $# -ne 2 ]]; then
  echo "usage: smoke-test.sh AARCH64_BUILD_DIR WORK_DIR" >&2
  exit 2
fi
build=$1
work=$2
images="$build/Images"
bios=/usr/lib/u-boot/qemu_arm64/u-boot.bin

missing=0
for image in DevicePathText Korvane Trelis FdtProbe; do
  if [[ ! -f "$images/$image.efi" ]]; then
    echo "smoke-test: $images/$image.efi is missing; build the images first:" \
         "cmake --preset aarch64-uefi && cmake --build build/aarch64-uefi" >&2
    missing=1
  fi
done
command -v qemu-system-aarch64 >/dev/null || { echo "smoke-test: qemu-system-aarch64 is not installed (Scripts/setup.sh)" >&2; missing=1; }
[[ -f "$bios" ]] || { echo "smoke-test: $bios is missing (package u-boot-qemu, Scripts/setup.sh)" >&2; missing=1; }
[[ $missing -eq 0 ]] || exit 1

mkdir -p "$work"
timeout 60 bash "$here/make-disk.sh" "$work/disk.img" \
  "$images/DevicePathText.efi" "$images/Korvane.efi" "$images/Trelis.efi" "$images/FdtProbe.efi"

# The output of each command runs up to the next prompt; "\Z" pins the expected text to its end,
# so nothing (no failure report) may follow the image's own output.
timeout 300 /usr/bin/python3 "$here/UbootConsole.py" --disk "$work/disk.img" --bios "$bios" \
  --timeout 240 --log "$work/console.log" \
  --step 'virtio scan' '' \
  --step 'load virtio 0:1 ${kernel_addr_r} DevicePathText.efi' 'bytes read' \
  --step 'bootefi ${kernel_addr_r}' 'Booting /DevicePathText\.efi\n=> \Z' \
  --step 'setenv bootargs' '' \
  --step 'load virtio 0:1 ${kernel_addr_r} Korvane.efi' 'bytes read' \
  --failing-step 'bootefi ${kernel_addr_r}' \
    'Booting /Korvane\.efi\nUSAGE:\nKorvane KernelPath \[-f InitrdPath\] \[-a \| -d FdtPath\] \[-c CommandLine\]\n(.*\n)+Linux boot loader error - Invalid Parameter\.\n## Application failed, r = 2\n=> \Z' \
  --step 'load virtio 0:1 ${kernel_addr_r} Trelis.efi' 'bytes read' \
  --step 'bootefi ${kernel_addr_r}' 'Booting /Trelis\.efi\n=> \Z' \
  --step 'load virtio 0:1 ${kernel_addr_r} FdtProbe.efi' 'bytes read' \
  --step 'bootefi ${kernel_addr_r}' \
    'Booting /FdtProbe\.efi\nFdtProbe: device tree [0-9]+ bytes, compatible "linux,dummy-virt", blank header: FDT_ERR_BADMAGIC\n=> \Z'
echo "smoke-test: DevicePathText.efi, Korvane.efi, Trelis.efi and FdtProbe.efi ran under U-Boot" \
     "(transcript: $work/console.log)"
