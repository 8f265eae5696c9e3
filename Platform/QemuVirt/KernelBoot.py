#!/usr/bin/python3
"""Boots Debian's arm64 kernel under U-Boot's UEFI on qemu-system-aarch64 and checks the run.

  KernelBoot.py korvane CASE --images DIR --files DIR --work DIR [--echo] [--source memory]
  KernelBoot.py baseline booti|efistub --files DIR --work DIR [--echo]

The files (--files, made by BootFiles.py) and, for Korvane, DevicePathText.efi, VolumeProbe.efi
and Korvane.efi (--images) go onto one FAT partition of a virtio disk. U-Boot runs in QEMU with
the network off; autoboot is stopped and the commands below are typed at its prompt. The run
ends when the kernel powers the machine off (QEMU exits; -no-reboot turns a reset after a panic
into an exit too), when U-Boot's prompt comes back, or at the deadline. The whole console goes
to WORK/console.log (carriage returns dropped) and WORK/console.raw (bytes as sent).

Korvane (CASE is one of CASES below):
  1. bootefi DevicePathText.efi: U-Boot has no device-path-from-text protocol; the driver's
     protocols stay installed after its entry returns.
  2. bootefi VolumeProbe.efi: it prints U-Boot's own device-path text of the volume it was
     loaded from, checked to convert back to the same device path and to lead to the volume's
     file system ("VolumeProbe: volume <text>"). The text is not known in advance (it holds the
     disk's signature and the partition's place) and is never written into the tests.
  3. setenv bootargs to Korvane's arguments "<volume>/Image -f <volume>/<initrd> [-d
     <volume>/<dtb>] -c \"<kernel command line>\"": bootefi passes bootargs as the image's load
     options, which Korvane reads when it is not started from a Shell.
  4. bootefi Korvane.efi, then collect until the end of the run.
With --source memory (a diagnostic, not the test) U-Boot reads the files into RAM and Korvane
gets MemoryMapped() paths instead, which leaves its file-system loading out of the run.

Baselines boot the same kernel, initramfs and command line without Korvane: "booti" with
U-Boot's own kernel boot command (and the legacy-header initrd checked with iminfo), "efistub" as a
UEFI application through the kernel's EFI stub (initrd= on its command line).

Exit status: 0 every check held, 1 a check failed or the run broke, 2 usage error.
"""

import argparse
import dataclasses
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import BootFiles  # noqa: E402
import UbootConsole  # noqa: E402
from UbootConsole import ConsoleError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL_ARGS = "console=ttyAMA0 rdinit=/init panic=-1"
FILES = ("Image", "initrd.gz", "initrd.uimg", "virt.dtb", "not-a-dtb.dtb")
KORVANE_IMAGES = ("DevicePathText.efi", "VolumeProbe.efi", "Korvane.efi")
MARKER = re.compile(r"^%s initrd=(?P<initrd>yes|no) dt-initrd-size=(?P<size>\d+|none) "
                    r"dt-test=(?P<dt>\S+) cmdline=(?P<cmdline>.*)$" % BootFiles.MARKER, re.M)
MISALIGNED = "Kernel image misaligned"
# The kernel's first console line: the log replayed when its console starts.
KERNEL_FIRST_LINE = rb"\[ *\d+\.\d+\] Booting Linux on physical CPU"
TIMING_LINE = rb"Total Time = 0 ms\n\n"
BAD_DTB_LINES = ("ERROR: Device Tree header not valid (err:-9)\n"
                 "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"
                 "Linux boot loader error - Invalid Parameter.\n")
# --source memory: where the files are read to (RAM of the virt board starts at 0x40000000).
MEMORY_SOURCE_BASE = 0x50000000
BOOT_SECONDS = 240
RUN_SECONDS = 330


@dataclasses.dataclass(frozen=True)
class Case:
    description: str
    initrd: str
    dtb: str = None
    bad_dtb: bool = False
    timing: bool = False


CASES = {
    "initrd": Case("kernel + initrd + command line", "initrd.gz"),
    "dtb": Case("device tree given with -d from the disk", "initrd.gz", dtb="virt.dtb"),
    "legacy-initrd": Case("initrd behind a 64-byte legacy header", "initrd.uimg"),
    "timing": Case("timing line on the UART before the kernel's first line", "initrd.gz",
                   timing=True),
    "bad-dtb": Case("a file that is not a device tree", "initrd.gz", dtb="not-a-dtb.dtb",
                    bad_dtb=True),
}


class Checks:
    """Prints the outcome of every check to out; the run passes when none failed."""

    def __init__(self, out=None):
        self.failed = 0
        self.out = out

    def check(self, holds, what, detail=""):
        print("%s: %s%s" % ("ok" if holds else "FAILED", what,
                            "" if holds or not detail else " (%s)" % detail),
              file=self.out or sys.stdout)
        if not holds:
            self.failed += 1
        return holds


def payload_size(files):
    """Bytes the kernel should receive as its initrd: initrd.gz, which initrd.uimg wraps."""
    return os.path.getsize(os.path.join(files, "initrd.gz"))


def make_disk(work, paths):
    disk = os.path.join(work, "disk.img")
    subprocess.run(["bash", os.path.join(HERE, "make-disk.sh"), disk] + list(paths), check=True,
                   timeout=120)
    return disk


def open_session(disk, work, echo):
    return UbootConsole.UbootSession(disk, os.path.join(work, "console.log"), RUN_SECONDS,
                                     extra=["-no-reboot"],
                                     raw_log_path=os.path.join(work, "console.raw"), echo=echo)


def bootefi(session, image):
    """Loads image from the disk and starts it with bootefi; returns the command's output."""
    session.expect("load virtio 0:1 ${kernel_addr_r} %s" % image, r"bytes read")
    return session.command("bootefi ${kernel_addr_r}")


def volume_text(session):
    output = bootefi(session, "VolumeProbe.efi")
    match = re.search(r"^VolumeProbe: volume (\S+)$", output, re.M)
    if not match:
        raise ConsoleError("VolumeProbe found no usable device-path text:\n" + output.rstrip())
    return match.group(1)


def volume_paths(session, names):
    """The volume's device-path text (also stored in the U-Boot variable vol) and the texts of
    the files on it."""
    volume = volume_text(session)
    session.expect("setenv vol '%s'" % volume, "")
    return volume, ["%s/%s" % (volume, name) for name in names]


def memory_paths(session, names):
    """The files read into RAM by U-Boot and named by MemoryMapped nodes (boot-services data,
    end exclusive), above RamBase + 128 MiB where the loader places nothing."""
    paths, address = [], MEMORY_SOURCE_BASE
    for name in names:
        output = session.expect("load virtio 0:1 %#x %s" % (address, name), r"bytes read")
        size = int(re.search(r"(\d+) bytes read", output).group(1))
        paths.append("MemoryMapped(0x4,%#x,%#x)" % (address, address + size))
        address = (address + size + 0xFFFFF) & ~0xFFFFF
    return None, paths


def check_kernel_run(checks, outcome, output, cmdline, initrd_size, dt_test):
    """The checks every kernel boot shares: it powered off after the marker line, which shows
    the command line, the initrd (and, unless initrd_size is None, the initrd range in the
    device tree of that size) and the device-tree property; no misplacement warning."""
    checks.check(outcome == "exit", "the kernel powered the machine off",
                 "the run ended by %s" % {"prompt": "returning to the U-Boot prompt",
                                          "timeout": "reaching its deadline"}.get(outcome, outcome))
    marker = MARKER.search(output)
    if not checks.check(marker is not None, "the initramfs printed its marker line (init ran)"):
        return
    checks.check(marker.group("cmdline").strip() == cmdline, "the marker shows the command line",
                 "got %r, want %r" % (marker.group("cmdline").strip(), cmdline))
    checks.check(marker.group("initrd") == "yes", "the marker shows the initrd",
                 "the kernel unpacked no initrd")
    if initrd_size is not None:
        checks.check(marker.group("size") == str(initrd_size),
                     "the device tree's initrd range is %d bytes" % initrd_size,
                     "got %s" % marker.group("size"))
    checks.check(marker.group("dt") == dt_test,
                 "the device tree's %s property is %s" % (BootFiles.DT_TEST_PROPERTY, dt_test),
                 "got %s" % marker.group("dt"))
    misaligned = [line for line in output.splitlines() if MISALIGNED in line]
    checks.check(not misaligned, "no %r warning" % MISALIGNED, "; ".join(misaligned))


def check_timing(checks, raw):
    found = re.search(TIMING_LINE + KERNEL_FIRST_LINE, bytes(raw))
    near = raw.find(b"Total Time")
    checks.check(found is not None,
                 "the UART shows \"Total Time = 0 ms\" and two line feeds just before the "
                 "kernel's first line",
                 "bytes there: %r" % bytes(raw[near:near + 80]) if near >= 0
                 else "no \"Total Time\" on the UART")


def check_bad_dtb(checks, outcome, output):
    checks.check(outcome == "prompt", "Korvane returned to the U-Boot prompt",
                 "the run ended by %s" % outcome)
    started = output.find("Booting /Korvane.efi\n")
    after = output[started:] if started >= 0 else output
    checks.check(BAD_DTB_LINES in after, "the console shows the three lines:\n  " +
                 BAD_DTB_LINES.rstrip().replace("\n", "\n  "))


def check_uboot_alive(checks, session):
    try:
        alive = session.command("echo u-boot-still-works", 30)
    except ConsoleError as error:
        alive = str(error)
    checks.check("u-boot-still-works\n" in alive, "U-Boot still takes commands")


def run_korvane(args):
    case = CASES[args.case]
    print("case %s: %s" % (args.case, case.description))
    paths = [os.path.join(args.images, name) for name in KORVANE_IMAGES]
    paths += [os.path.join(args.files, name) for name in FILES]
    disk = make_disk(args.work, paths)
    cmdline = "%s korvane.case=%s" % (KERNEL_ARGS, args.case)
    checks = Checks()
    with open_session(disk, args.work, args.echo) as session:
        try:
            session.stop_autoboot()
            session.expect("virtio scan", "")
            bootefi(session, "DevicePathText.efi")  # a failure report ends the run
            names = ["Image", case.initrd] + ([case.dtb] if case.dtb else [])
            prefix, paths = (memory_paths if args.source == "memory" else volume_paths)(session,
                                                                                      names)
            options = "%s -f %s" % (paths[0], paths[1])
            if case.dtb:
                options += " -d %s" % paths[2]
            options += ' -c "%s"' % cmdline
            # U-Boot's command line holds a few hundred characters (this build cuts it between
            # 400 and 600), so the volume's text is written as ${vol}, which needs double
            # quotes (the inner ones escaped). Without a variable U-Boot keeps those escapes,
            # so such a line is single-quoted.
            if prefix:
                typed = options.replace(prefix, "${vol}").replace('"', '\\"')
                session.expect('setenv bootargs "%s"' % typed, "")
            else:
                session.expect("setenv bootargs '%s'" % options, "")
            session.expect("printenv bootargs", "(?m)^bootargs=%s$" % re.escape(options))
            session.expect("load virtio 0:1 ${kernel_addr_r} Korvane.efi", r"bytes read")
            outcome, output = session.boot("bootefi ${kernel_addr_r}", BOOT_SECONDS)
            if args.echo:
                print()
        except ConsoleError as error:
            print("KernelBoot: %s" % error)
            print("---- console (last 60 lines) ----\n" + session.tail())
            return 1
        if case.bad_dtb:
            check_bad_dtb(checks, outcome, output)
            if outcome == "prompt":
                check_uboot_alive(checks, session)
        else:
            initrd_size = payload_size(args.files)
            dt_test = BootFiles.DT_TEST_VALUE if case.dtb else "none"
            check_kernel_run(checks, outcome, output, cmdline, initrd_size, dt_test)
            if case.timing:
                check_timing(checks, session.console.raw)
        tail = session.tail()
    return finish(args, checks, tail)


def run_baseline(args):
    print("baseline %s: the kernel booted without Korvane" % args.kind)
    disk = make_disk(args.work, [os.path.join(args.files, name) for name in FILES])
    cmdline = "%s korvane.case=baseline-%s" % (KERNEL_ARGS, args.kind)
    checks = Checks()
    with open_session(disk, args.work, args.echo) as session:
        try:
            session.stop_autoboot()
            session.expect("virtio scan", "")
            session.expect("load virtio 0:1 ${kernel_addr_r} Image", r"bytes read")
            if args.kind == "booti":
                session.expect("load virtio 0:1 ${ramdisk_addr_r} initrd.uimg", r"bytes read")
                legacy = session.command("iminfo ${ramdisk_addr_r}")
                checks.check(re.search(r"Legacy image found", legacy) is not None and
                             re.search(r"Verifying Checksum \.\.\. OK", legacy) is not None,
                             "U-Boot accepts the legacy header of initrd.uimg and its CRCs",
                             legacy.strip())
                session.expect("load virtio 0:1 ${ramdisk_addr_r} initrd.gz", r"bytes read")
                session.expect("setenv bootargs '%s'" % cmdline, "")
                command = "booti ${kernel_addr_r} ${ramdisk_addr_r}:${filesize} ${fdtcontroladdr}"
            else:
                cmdline += " initrd=initrd.gz"
                session.expect("setenv bootargs '%s'" % cmdline, "")
                command = "bootefi ${kernel_addr_r} ${fdtcontroladdr}"
            outcome, output = session.boot(command, BOOT_SECONDS)
            if args.echo:
                print()
        except ConsoleError as error:
            print("KernelBoot: %s" % error)
            print("---- console (last 60 lines) ----\n" + session.tail())
            return 1
        # The EFI stub hands the initrd over by a UEFI configuration table, not the device tree.
        initrd_size = payload_size(args.files) if args.kind == "booti" else None
        check_kernel_run(checks, outcome, output, cmdline, initrd_size, "none")
        tail = session.tail()
    return finish(args, checks, tail)


def finish(args, checks, tail):
    log = os.path.join(args.work, "console.log")
    if checks.failed:
        if not args.echo:
            print("---- console (last 60 lines; all of it in %s) ----\n%s" % (log, tail))
        print("KernelBoot: %d check(s) failed" % checks.failed)
        return 1
    print("KernelBoot: every check held (console: %s)" % log)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    korvane = sub.add_parser("korvane", help="boot through Korvane.efi")
    korvane.add_argument("case", choices=sorted(CASES))
    korvane.add_argument("--images", required=True,
                         help="directory with DevicePathText.efi, VolumeProbe.efi, Korvane.efi")
    korvane.add_argument("--source", choices=("disk", "memory"), default="disk",
                         help="name the files by their device paths on the FAT volume (the "
                              "test), or read them into RAM with U-Boot and name them by "
                              "MemoryMapped nodes (a diagnostic that leaves Korvane's file-system "
                              "loading out)")
    baseline = sub.add_parser("baseline", help="boot without Korvane")
    baseline.add_argument("kind", choices=("booti", "efistub"))
    for mode in (korvane, baseline):
        mode.add_argument("--files", required=True, help="directory made by BootFiles.py")
        mode.add_argument("--work", required=True, help="directory for the disk and the logs")
        mode.add_argument("--echo", action="store_true", help="copy the console to stdout")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    try:
        return run_korvane(args) if args.mode == "korvane" else run_baseline(args)
    finally:
        disk = os.path.join(args.work, "disk.img")
        if os.path.exists(disk):
            os.remove(disk)


if __name__ == "__main__":
    sys.exit(main())
