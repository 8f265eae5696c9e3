#!/usr/bin/python3
"""Drives U-Boot's serial console on qemu-system-aarch64 (virt board) through a pipe.

Starts QEMU with U-Boot as the firmware and the given disk image on virtio-blk, stops autoboot,
then for every --step sends the command, waits for the next prompt and checks that the output of
that command matches the step's regular expression. Any output matching a fatal pattern (an
exception, a failed UEFI application, a reset) fails the run at once. Every wait has a deadline;
QEMU is always ended (by its PID) before the script exits.

Exit status: 0 when every step matched, 1 on a mismatch, a fatal pattern or a timeout, 2 on a
usage error. The console transcript (carriage returns dropped) goes to --log, and its tail is
printed on failure.
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time

PROMPT = "=> "
AUTOBOOT = re.compile(r"Hit any key to stop autoboot")
FATAL = re.compile(
    r"Synchronous Abort|SError|\"Error\" handler|Application failed|resetting \.\.\.|"
    r"Unhandled exception|panic")


class ConsoleError(Exception):
    pass


class Console:
    def __init__(self, argv, log_path, deadline):
        self.deadline = deadline
        self.transcript = ""
        self.seen = 0  # transcript offset already consumed by waits
        self.log = open(log_path, "w", encoding="utf-8", errors="replace") if log_path else None
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        if self.log:
            self.log.close()

    def _read_some(self, until):
        remaining = until - time.monotonic()
        if remaining <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], min(remaining, 0.5))
        if not ready:
            if self.proc.poll() is not None:
                raise ConsoleError("QEMU exited with status %d" % self.proc.returncode)
            return True
        data = os.read(self.proc.stdout.fileno(), 65536)
        if not data:
            raise ConsoleError("QEMU closed its console (status %s)" % self.proc.poll())
        text = data.decode("utf-8", errors="replace").replace("\r", "")
        self.transcript += text
        if self.log:
            self.log.write(text)
            self.log.flush()
        return True

    def wait_for(self, pattern, seconds, what):
        """Returns the output from the last consumed point to the end of the match."""
        until = min(self.deadline, time.monotonic() + seconds)
        while True:
            fatal = FATAL.search(self.transcript, self.seen)
            if fatal:
                line_start = self.transcript.rfind("\n", 0, fatal.start()) + 1
                line_end = self.transcript.find("\n", fatal.end())
                line = self.transcript[line_start:line_end if line_end >= 0 else None]
                raise ConsoleError("firmware reported: %r" % line.strip())
            match = pattern.search(self.transcript, self.seen)
            if match:
                output = self.transcript[self.seen:match.end()]
                self.seen = match.end()
                return output
            if not self._read_some(until):
                raise ConsoleError("timed out waiting for %s" % what)

    def send(self, text):
        self.proc.stdin.write(text.encode("ascii"))
        self.proc.stdin.flush()


def qemu_argv(args):
    return [
        args.qemu, "-machine", "virt", "-cpu", "cortex-a57", "-m", "1024", "-nographic",
        "-nic", "none", "-bios", args.bios,
        "-drive", "if=none,file=%s,format=raw,id=hd0" % args.disk,
        "-device", "virtio-blk-device,drive=hd0",
    ]


def run(args):
    deadline = time.monotonic() + args.timeout
    console = Console(qemu_argv(args), args.log, deadline)
    try:
        console.wait_for(AUTOBOOT, args.timeout, "U-Boot's autoboot countdown")
        console.send("\n")
        console.wait_for(re.compile(re.escape(PROMPT)), 30, "the U-Boot prompt")
        for command, expected in args.step:
            console.send(command + "\n")
            output = console.wait_for(re.compile(r"\n" + re.escape(PROMPT)), args.step_timeout,
                                      "the prompt after %r" % command)
            if not re.search(expected, output):
                raise ConsoleError("output of %r does not match %r:\n%s"
                                   % (command, expected, output.rstrip()))
            print("ok: %s" % command)
        return 0
    except ConsoleError as error:
        print("UbootConsole: %s" % error, file=sys.stderr)
        print("---- console (last 60 lines) ----", file=sys.stderr)
        print("\n".join(console.transcript.splitlines()[-60:]), file=sys.stderr)
        return 1
    finally:
        console.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--disk", required=True, help="raw disk image for virtio-blk")
    parser.add_argument("--bios", default="/usr/lib/u-boot/qemu_arm64/u-boot.bin")
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    parser.add_argument("--timeout", type=float, default=180, help="deadline of the whole run (s)")
    parser.add_argument("--step-timeout", type=float, default=60, help="deadline per command (s)")
    parser.add_argument("--log", help="write the console transcript here")
    parser.add_argument("--step", nargs=2, action="append", default=[],
                        metavar=("COMMAND", "REGEX"), help="command and expected output")
    args = parser.parse_args()
    if not args.step:
        parser.error("at least one --step is needed")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
