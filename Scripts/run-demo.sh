#!/usr/bin/env bash
# The main job: sets the machine up, builds the AArch64 images (Trelis.efi, Korvane.efi) and runs
# them under U-Boot's UEFI on qemu-system-aarch64, printing the firmware console.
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
exit $status
