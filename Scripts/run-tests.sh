#!/usr/bin/env bash
# The test command: sets the machine up, configures and builds the host, aarch64-uefi and
# qemu-virt presets, then runs every host test (unit, integration, the image checks and the
# U-Boot smoke test of the aarch64-uefi images). Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash Scripts/setup.sh

for preset in host aarch64-uefi qemu-virt; do
  echo "== configure and build: $preset"
  timeout 900 cmake --preset "$preset" --log-level=WARNING >/dev/null
  timeout 3000 cmake --build "build/$preset" -j8
done

echo "== ctest (build/host)"
timeout 3000 ctest --test-dir build/host --output-on-failure -j8 --timeout 600
