#!/usr/bin/env bash
# The main job: sets the machine up, builds the AArch64 images (Trelis.efi, Korvane.efi) and runs
# them under U-Boot's UEFI on qemu-system-aarch64, printing the firmware console; then fetches
# Debian's arm64 kernel and boots it through Korvane.efi on U-Boot, showing the console as it
# runs, up to the kernel's marker line from the initramfs and its power-off.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash Scripts/setup.sh
timeout 900 cmake --preset aarch64-uefi --log-level=WARNING >/dev/null
timeout 3000 cmake --build build/aarch64-uefi -j8

work=build/aarch64-uefi/Demo
status=0
timeout 600 bash Platform/QemuVirt/smoke-test.sh build/aarch64-uefi "$work" || status=$?
echo "---- U-Boot console ----"
sed -n '/^=> /,$p' "$work/console.log" 2>/dev/null || true
echo

echo "==== Debian's arm64 kernel booted through Korvane.efi on U-Boot"
timeout 900 cmake --preset qemu-virt --log-level=WARNING >/dev/null
timeout 3000 cmake --build build/qemu-virt -j8
boot_status=0
timeout 1800 bash Scripts/fetch-arm64-kernel.sh || boot_status=$?
if [[ $boot_status -eq 0 ]]; then
  timeout 600 bash Platform/QemuVirt/boot-kernel.sh --echo initrd build/qemu-virt/Images \
    build/qemu-virt/Demo || boot_status=$?
fi
[[ $boot_status -eq 0 ]] || status=1
exit $status
