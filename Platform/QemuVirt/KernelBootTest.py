#!/usr/bin/python3
"""The checks KernelBoot.py applies to a console, run on recorded and altered consoles: each
fault a boot can show (a carriage return in the timing line, an initrd with its legacy header
left on, the loader's error lines out of order, ...) must fail its check, and the console of a
good boot must pass every check."""

import io
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import KernelBoot  # noqa: E402

CMDLINE = "console=ttyAMA0 rdinit=/init panic=-1 korvane.case=initrd"
KERNEL_FIRST = b"[    0.000000] Booting Linux on physical CPU 0x0000000000 [0x411fd070]\r\n"


def marker(initrd="yes", size="987747", dt="none", cmdline=CMDLINE):
    return "KORVANE-MARKER initrd=%s dt-initrd-size=%s dt-test=%s cmdline=%s\n" % (
        initrd, size, dt, cmdline)


GOOD_RUN = ("Booting /Korvane.efi\n[    0.000000] Booting Linux on physical CPU 0x0\n"
            "[    1.461512] Run /init as init process\n" + marker() +
            "[    1.695318] reboot: Power down\n")


def failures(check, *args):
    checks = KernelBoot.Checks(out=io.StringIO())
    check(checks, *args)
    return checks.failed


class KernelRunChecks(unittest.TestCase):
    CASES = [
        ("good boot", "exit", GOOD_RUN, 0),
        ("back at the prompt", "prompt", GOOD_RUN, 1),
        ("hung", "timeout", GOOD_RUN.replace(marker(), ""), 2),
        ("command line lost", "exit", GOOD_RUN.replace(marker(), marker(cmdline="x")), 1),
        ("no initrd", "exit", GOOD_RUN.replace(marker(), marker(initrd="no", size="none")), 2),
        ("legacy header handed over", "exit",
         GOOD_RUN.replace(marker(), marker(size=str(987747 + 64))), 1),
        ("firmware device tree used instead of the file", "exit", GOOD_RUN, 1, "dtb-from-disk"),
        ("misplaced kernel", "exit", GOOD_RUN.replace(
            "[    1.461512]", "[    0.000000] [Firmware Bug]: Kernel image misaligned at boot, "
            "please fix your bootloader!\n[    1.461512]"), 1),
    ]

    def test_cases(self):
        for name, outcome, output, expected, *dt in self.CASES:
            with self.subTest(name):
                self.assertEqual(failures(KernelBoot.check_kernel_run, outcome, output, CMDLINE,
                                          987747, dt[0] if dt else "none"), expected)


class TimingChecks(unittest.TestCase):
    CASES = [
        ("two line feeds then the kernel", b"Total Time = 0 ms\n\n" + KERNEL_FIRST, 0),
        ("carriage returns added", b"Total Time = 0 ms\r\n\r\n" + KERNEL_FIRST, 1),
        ("one line feed", b"Total Time = 0 ms\n" + KERNEL_FIRST, 1),
        ("three line feeds", b"Total Time = 0 ms\n\n\n" + KERNEL_FIRST, 1),
        ("non-zero total", b"Total Time = 12 ms\n\n" + KERNEL_FIRST, 1),
        ("output in between", b"Total Time = 0 ms\n\nEFI stub: Booting Linux Kernel...\r\n" +
         KERNEL_FIRST, 1),
        ("no timing line", b"Starting kernel ...\r\n\r\n" + KERNEL_FIRST, 1),
    ]

    def test_cases(self):
        for name, raw, expected in self.CASES:
            with self.subTest(name):
                console = bytearray(b"Booting /Korvane.efi\r\n" + raw + b"[    0.000000] Linux")
                self.assertEqual(failures(KernelBoot.check_timing, console), expected)


class BadDeviceTreeChecks(unittest.TestCase):
    LINES = KernelBoot.BAD_DTB_LINES.splitlines(keepends=True)
    CASES = [
        ("three lines then the prompt", "prompt", LINES, 0),
        ("kernel started anyway", "exit", LINES, 1),
        ("status line missing", "prompt", [LINES[0], LINES[2]], 1),
        ("lines out of order", "prompt", [LINES[1], LINES[0], LINES[2]], 1),
        ("another libfdt error", "prompt", [LINES[0].replace("-9", "-1")] + LINES[1:], 1),
    ]

    def test_cases(self):
        for name, outcome, lines, expected in self.CASES:
            with self.subTest(name):
                output = "Booting /Korvane.efi\n" + "".join(lines) + "## Application failed, r = 2\n=> "
                self.assertEqual(failures(KernelBoot.check_bad_dtb, outcome, output), expected)


if __name__ == "__main__":
    unittest.main()
