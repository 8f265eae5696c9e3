#!/usr/bin/env bash
# boot-kernel.sh [--echo] [--memory] CASE [IMAGES_DIR [WORK_DIR]]
# Boots Debian's arm64 kernel through Korvane.efi on U-Boot's UEFI under qemu-system-aarch64
# and checks the run (KernelBoot.py). CASE: initrd, dtb, legacy-initrd, timing, bad-dtb.
# IMAGES_DIR holds DevicePathText.efi, VolumeProbe.efi and Korvane.efi built with the qemu-virt
# preset (default build/qemu-virt/Images); WORK_DIR gets the console logs (default
# build/qemu-virt/KernelBoot/CASE). --echo copies the console to stdout as it runs. --memory
# (a diagnostic) names the files by MemoryMapped() paths after U-Boot has read them into RAM,
# instead of by their paths on the FAT volume, leaving Korvane's file-system loading out.
# Exit status: 0 the checks held, 1 they did not (or the run broke), 77 skipped (the reason is
# printed: a missing tool, package or download).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/boot-prerequisites.sh"

options=()
while [[ ${1:-} == --echo || ${1:-} == --memory ]]; do
  if [[ $1 == --echo ]]; then options+=(--echo); else options+=(--source memory); fi
  shift
done
if [[ $# -lt 1 || $# -gt 3 ]]; then
  echo "usage: boot-kernel.sh [--echo] [--memory] CASE [IMAGES_DIR [WORK_DIR]]" >&2
  exit 2
fi
case_name=$1
images=${2:-$boot_root/build/qemu-virt/Images}
work=${3:-$boot_root/build/qemu-virt/KernelBoot/$case_name}

boot_prerequisites boot-kernel "case $case_name"
for image in DevicePathText VolumeProbe Korvane; do
  if [[ ! -f "$images/$image.efi" ]]; then
    echo "boot-kernel: $images/$image.efi is missing; build the images first:" \
         "cmake --preset qemu-virt && cmake --build build/qemu-virt" >&2
    exit 1
  fi
done
mkdir -p "$work"
exec timeout 420 /usr/bin/python3 "$here/KernelBoot.py" korvane "$case_name" "${options[@]}" \
  --images "$images" --files "$boot_files" --work "$work"
