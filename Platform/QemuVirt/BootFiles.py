#!/usr/bin/python3
"""Makes the files that the kernel boots under U-Boot read from the FAT disk.

From Debian's arm64 kernel Image and a static arm64 busybox it writes into OUT_DIR:

  Image          the kernel, copied unchanged
  initrd.gz      a gzip-compressed newc initramfs whose /init (busybox sh) prints one line
                   KORVANE-MARKER initrd=yes dt-initrd-size=<bytes> dt-test=<value> cmdline=<...>
                 and powers the machine off. initrd is "yes" when the kernel log shows that
                 the kernel unpacked an initrd it was given (the built-in initramfs is unpacked
                 without that line), dt-initrd-size is linux,initrd-end minus linux,initrd-start
                 of /chosen ("none" when they are missing: the EFI stub passes the initrd
                 another way), dt-test is the root node's "korvane,test" property ("none" when
                 it is missing), cmdline is /proc/cmdline.
  initrd.uimg    initrd.gz behind a 64-byte legacy image header (magic 27 05 19 56, big-endian
                 fields, header and data CRC-32 filled in; type ramdisk, no compression)
  virt.dtb       the virt board's device tree as QEMU generates it for the command line of the
                 boots (UbootConsole.qemu_argv: U-Boot as firmware, the virtio disk), with the
                 root property korvane,test = "dtb-from-disk"
  not-a-dtb.dtb  4 KiB of text: a file that is not a device tree

Nothing needs root: the initramfs is written directly in the newc format, device node included.
"""

import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import UbootConsole  # noqa: E402

DT_TEST_PROPERTY = "korvane,test"
DT_TEST_VALUE = "dtb-from-disk"
MARKER = "KORVANE-MARKER"

INIT_SCRIPT = r"""#!/bin/busybox sh
# /init of the end-to-end initramfs: one marker line on the console, then power off.
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
dt=/proc/device-tree
cells() { od -An -v -tx1 "$1" | tr -d ' \n'; }
if dmesg | grep -q "Trying to unpack rootfs image as initramfs"; then
  initrd=yes
else
  initrd=no
fi
if [ -e "$dt/chosen/linux,initrd-start" ] && [ -e "$dt/chosen/linux,initrd-end" ]; then
  start=$((0x$(cells "$dt/chosen/linux,initrd-start")))
  end=$((0x$(cells "$dt/chosen/linux,initrd-end")))
  size=$((end - start))
else
  size=none
fi
if [ -e "$dt/@PROPERTY@" ]; then
  dttest=$(tr -d '\000' < "$dt/@PROPERTY@")
else
  dttest=none
fi
echo "@MARKER@ initrd=$initrd dt-initrd-size=$size dt-test=$dttest cmdline=$(cat /proc/cmdline)"
poweroff -f
""".replace("@PROPERTY@", DT_TEST_PROPERTY).replace("@MARKER@", MARKER)

# Legacy image header fields (all big-endian): magic, header CRC, time, data size, load
# address, entry point, data CRC, then OS, architecture, image type, compression and a 32-byte
# name.
LEGACY_MAGIC = 0x27051956
LEGACY_OS_LINUX = 5
LEGACY_ARCH_ARM64 = 22
LEGACY_TYPE_RAMDISK = 3
LEGACY_COMP_NONE = 0


def cpio_entry(name, mode, data=b"", rdev=(0, 0), ino=1):
    """One newc record: 110-byte ASCII header, NUL-terminated name and data, each padded to 4."""
    name_bytes = name.encode("ascii") + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % value for value in fields)
    record = header + name_bytes
    record += b"\0" * (-len(record) % 4)
    record += data
    record += b"\0" * (-len(record) % 4)
    return record


def make_initramfs(busybox):
    with open(busybox, "rb") as f:
        busybox_data = f.read()
    directory, regular, char_device = 0o040755, 0o100755, 0o020600
    entries = [
        (".", directory, b"", (0, 0)),
        ("bin", directory, b"", (0, 0)),
        ("bin/busybox", regular, busybox_data, (0, 0)),
        ("sbin", directory, b"", (0, 0)),
        ("usr", directory, b"", (0, 0)),
        ("usr/bin", directory, b"", (0, 0)),
        ("usr/sbin", directory, b"", (0, 0)),
        ("dev", directory, b"", (0, 0)),
        ("dev/console", char_device, b"", (5, 1)),
        ("proc", directory, b"", (0, 0)),
        ("sys", directory, b"", (0, 0)),
        ("init", regular, INIT_SCRIPT.encode("ascii"), (0, 0)),
    ]
    archive = b"".join(cpio_entry(name, mode, data, rdev, ino)
                       for ino, (name, mode, data, rdev) in enumerate(entries, start=1))
    archive += cpio_entry("TRAILER!!!", 0, ino=0)
    archive += b"\0" * (-len(archive) % 512)
    return gzip.compress(archive, compresslevel=9, mtime=0)


def legacy_header(data, name):
    """The 64-byte legacy image header for data (a ramdisk, stored uncompressed)."""
    name_field = name.encode("ascii")[:31].ljust(32, b"\0")

    def pack(header_crc):
        return struct.pack(">7I4B32s", LEGACY_MAGIC, header_crc, 0, len(data), 0, 0,
                           zlib.crc32(data), LEGACY_OS_LINUX, LEGACY_ARCH_ARM64,
                           LEGACY_TYPE_RAMDISK, LEGACY_COMP_NONE, name_field)

    header = pack(zlib.crc32(pack(0)))
    assert len(header) == 64
    return header


def make_device_tree(qemu, bios, out_path):
    """The device tree of the boots' QEMU command line (U-Boot and the virtio disk included)
    with the test property added to the root node through dtc."""
    with tempfile.TemporaryDirectory() as tmp:
        dumped = os.path.join(tmp, "dumped.dtb")
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(1 << 20)
        argv = UbootConsole.qemu_argv(qemu, bios, disk, dumpdtb=dumped)
        subprocess.run(argv, check=True, timeout=60, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                                timeout=60, capture_output=True, text=True).stdout
        lines = source.splitlines()
        root = lines.index("/ {")
        lines.insert(root + 1, '\t%s = "%s";' % (DT_TEST_PROPERTY, DT_TEST_VALUE))
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out_path, "-"],
                       input="\n".join(lines) + "\n", check=True, timeout=60, text=True)


def not_a_device_tree():
    line = b"This file is not a flattened device tree; its first bytes are no FDT magic.\n"
    return (line * (4096 // len(line) + 1))[:4096]


def make_all(image, busybox, out_dir, qemu, bios):
    os.makedirs(out_dir, exist_ok=True)
    shutil.copyfile(image, os.path.join(out_dir, "Image"))
    initrd = make_initramfs(busybox)
    with open(os.path.join(out_dir, "initrd.gz"), "wb") as f:
        f.write(initrd)
    with open(os.path.join(out_dir, "initrd.uimg"), "wb") as f:
        f.write(legacy_header(initrd, "end-to-end initramfs") + initrd)
    make_device_tree(qemu, bios, os.path.join(out_dir, "virt.dtb"))
    with open(os.path.join(out_dir, "not-a-dtb.dtb"), "wb") as f:
        f.write(not_a_device_tree())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True, help="the arm64 kernel Image")
    parser.add_argument("--busybox", required=True, help="a static arm64 busybox")
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    parser.add_argument("--bios", default=UbootConsole.DEFAULT_BIOS)
    args = parser.parse_args()
    make_all(args.image, args.busybox, args.out, args.qemu, args.bios)
    return 0


if __name__ == "__main__":
    sys.exit(main())
