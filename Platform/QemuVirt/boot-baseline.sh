#!/usr/bin/env bash
# boot-baseline.sh [--echo] booti|efistub [WORK_DIR]
# Boots Debian's arm64 kernel with the end-to-end initramfs under U-Boot on
# qemu-system-aarch64 without Korvane, as a reference for the Korvane boots: "booti" with
# U-Boot's own kernel boot command, "efistub" with bootefi through the kernel's EFI stub. Checks the
# same marker line as the Korvane boots (KernelBoot.py). WORK_DIR gets the console logs
# (default build/qemu-virt/KernelBoot/baseline-KIND). --echo copies the console to stdout.
# Exit status: 0 the checks held, 1 they did not, 77 skipped (the reason is printed).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/boot-prerequisites.sh"

echo_flag=()
if [[ ${1:-} == --echo ]]; then
  echo_flag=(--echo)
  shift
fi
if [[ $# -lt 1 || $# -gt 2 || ( $1 != booti && $1 != efistub ) ]]; then
  echo "usage: boot-baseline.sh [--echo] booti|efistub [WORK_DIR]" >&2
  exit 2
fi
kind=$1
work=${2:-$boot_root/build/qemu-virt/KernelBoot/baseline-$kind}

boot_prerequisites boot-baseline "the $kind baseline"
mkdir -p "$work"
exec timeout 420 /usr/bin/python3 "$here/KernelBoot.py" baseline "$kind" "${echo_flag[@]}" \
  --files "$boot_files" --work "$work"
