# Sourced by boot-kernel.sh and boot-baseline.sh. boot_prerequisites checks the tools the boots
# need and fetches the kernel and boot files (Scripts/fetch-arm64-kernel.sh); it sets
# boot_files to their directory. A missing prerequisite prints what is skipped and why and
# exits 77 (ctest's skip code); a fetch that fails otherwise exits 1.
boot_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

boot_prerequisites() {
  local who=$1 what=$2 tool status=0
  local -a missing=()
  for tool in qemu-system-aarch64 mkfs.vfat mcopy dtc flock; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [[ -x /usr/bin/python3 ]] || missing+=(/usr/bin/python3)
  [[ -f /usr/lib/u-boot/qemu_arm64/u-boot.bin ]] || missing+=(/usr/lib/u-boot/qemu_arm64/u-boot.bin)
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "$who: skipped $what: missing ${missing[*]} (Scripts/setup.sh installs qemu-system-arm," \
         "u-boot-qemu, dosfstools, mtools, device-tree-compiler)"
    exit 77
  fi
  bash "$boot_root/Scripts/fetch-arm64-kernel.sh" || status=$?
  if [[ $status -eq 77 ]]; then
    echo "$who: skipped $what: the arm64 kernel is not available (reason above)"
    exit 77
  elif [[ $status -ne 0 ]]; then
    echo "$who: Scripts/fetch-arm64-kernel.sh failed (status $status)" >&2
    exit 1
  fi
  boot_files="$boot_root/build/deps/arm64-kernel/files"
}
