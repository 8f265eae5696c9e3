#!/usr/bin/env bash
# make-disk.sh OUTPUT.img FILE... : a raw disk with an MBR and one FAT16 partition (starting at
# 1 MiB, 48 MiB long, or the files' size plus 16 MiB when that is more) holding the given files
# in its root directory. No root rights or mounts.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: make-disk.sh OUTPUT.img FILE..." >&2
  exit 2
fi
out=$1
shift
for file in "$@"; do
  [[ -f "$file" ]] || { echo "make-disk: $file is missing" >&2; exit 1; }
done

part="$out.part"
trap 'rm -f "$part"' EXIT
rm -f "$part" "$out"
total=$(du -cb --apparent-size "$@" | tail -n1 | cut -f1)
size_mib=$(( (total + 1048575) / 1048576 + 16 ))
(( size_mib >= 48 )) || size_mib=48
truncate -s "${size_mib}M" "$part"
mkfs.vfat -F 16 -n FWTEST -i 0f1e2d3c "$part" >/dev/null
mcopy -i "$part" -o "$@" ::

# MBR: one partition of type 0x0E (FAT16, LBA) from sector 2048, then the partition itself.
/usr/bin/python3 - "$out" "$part" <<'PY'
import struct, sys
out, part = sys.argv[1], sys.argv[2]
start = 2048
with open(part, "rb") as f:
    data = f.read()
sectors = len(data) // 512
entry = struct.pack("<B3sB3sII", 0x00, b"\xfe\xff\xff", 0x0E, b"\xfe\xff\xff", start, sectors)
mbr = bytearray(512)
struct.pack_into("<I", mbr, 440, 0x5EED0001)
mbr[446:462] = entry
mbr[510:512] = b"\x55\xaa"
with open(out, "wb") as f:
    f.write(mbr)
    f.write(bytes(start * 512 - 512))
    f.write(data)
PY
