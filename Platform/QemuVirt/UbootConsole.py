#!/usr/bin/python3
"""Drives U-Boot's serial console on qemu-system-aarch64 (virt board) through a pipe.

Starts QEMU with U-Boot as the firmware and the given disk image on virtio-blk (network off),
stops autoboot, then for every --step sends the command, waits for the next prompt and checks
that the output of that command matches the step's regular expression. Any output matching a
fatal pattern (an exception, a failed UEFI application, a reset) fails the run at once; in a
--failing-step the failed application is expected and its report is not fatal. Every
wait has a deadline; QEMU is always ended (by its PID) before the script exits.

Exit status: 0 when every step matched, 1 on a mismatch, a fatal pattern or a timeout, 2 on a
usage error. The console transcript (carriage returns dropped) goes to --log, and its tail is
printed on failure.

As a module it offers the machine settings (MACHINE, machine_argv), the console (Console) and a
U-Boot session (UbootSession) for other drivers such as KernelBoot.py.
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time

DEFAULT_BIOS = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
# The board every run uses (machine, processor, MiB of RAM).
MACHINE = ("virt", "cortex-a57", "1024")
PROMPT = "=> "
PROMPT_AFTER_OUTPUT = re.compile(r"\n" + re.escape(PROMPT))
AUTOBOOT = re.compile(r"Hit any key to stop autoboot")
# Fatal while a command runs: firmware exceptions, a failed UEFI application, a reset, a hang
# report and a kernel panic (the words of a command's own echo must not match).
FATAL = re.compile(
    r"Synchronous Abort|SError|\"Error\" handler|Application failed|resetting \.\.\.|"
    r"Unhandled exception|### ERROR ###|Kernel panic")
# Fatal in a step whose image is expected to return an error status (U-Boot then reports
# "## Application failed, r = <status>", which the step's expected output names).
FAILING_FATAL = re.compile(
    r"Synchronous Abort|SError|\"Error\" handler|resetting \.\.\.|"
    r"Unhandled exception|### ERROR ###|Kernel panic")
# While U-Boot itself runs (no kernel yet): its exceptions and resets.
FIRMWARE_FATAL = re.compile(
    r"Synchronous Abort|SError|\"Error\" handler|resetting \.\.\.|Unhandled exception")


class ConsoleError(Exception):
    pass


class Console:
    """QEMU's serial console: everything read is kept as text (carriage returns dropped, in
    transcript) and as the raw bytes (in raw); with echo the text is also copied to stdout as it
    arrives."""

    def __init__(self, argv, log_path, deadline, raw_log_path=None, echo=False):
        self.deadline = deadline
        self.echo = echo
        self.transcript = ""
        self.raw = bytearray()
        self.seen = 0  # transcript offset already consumed by waits
        self.log = open(log_path, "w", encoding="utf-8", errors="replace") if log_path else None
        self.raw_log = open(raw_log_path, "wb") if raw_log_path else None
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
        for log in (self.log, self.raw_log):
            if log:
                log.close()

    def _append(self, data):
        self.raw += data
        text = data.decode("utf-8", errors="replace").replace("\r", "")
        self.transcript += text
        if self.log:
            self.log.write(text)
            self.log.flush()
        if self.raw_log:
            self.raw_log.write(data)
            self.raw_log.flush()
        if self.echo:
            sys.stdout.write(text)
            sys.stdout.flush()

    def _read_some(self, until, exit_ok=False):
        """Reads what is there within the time left. False when the time is up, or (with
        exit_ok) when QEMU has exited and its output is drained."""
        remaining = until - time.monotonic()
        if remaining <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], min(remaining, 0.5))
        if not ready:
            if self.proc.poll() is not None:
                if exit_ok:
                    return False
                raise ConsoleError("QEMU exited with status %d" % self.proc.returncode)
            return True
        data = os.read(self.proc.stdout.fileno(), 65536)
        if not data:
            if exit_ok:
                self.proc.wait(timeout=10)
                return False
            raise ConsoleError("QEMU closed its console (status %s)" % self.proc.poll())
        self._append(data)
        return True

    def wait_for(self, pattern, seconds, what, fatal=FATAL):
        """Returns the output from the last consumed point to the end of the match."""
        until = min(self.deadline, time.monotonic() + seconds)
        while True:
            found = fatal.search(self.transcript, self.seen) if fatal else None
            if found:
                line_start = self.transcript.rfind("\n", 0, found.start()) + 1
                line_end = self.transcript.find("\n", found.end())
                line = self.transcript[line_start:line_end if line_end >= 0 else None]
                raise ConsoleError("firmware reported: %r" % line.strip())
            match = pattern.search(self.transcript, self.seen)
            if match:
                output = self.transcript[self.seen:match.end()]
                self.seen = match.end()
                return output
            if not self._read_some(until):
                raise ConsoleError("timed out waiting for %s" % what)

    def collect(self, stop, seconds):
        """Reads until QEMU exits ("exit"), stop matches the unconsumed output ("stop") or the
        time is up ("timeout"). Returns the outcome and the output read since the last consumed
        point; everything is consumed."""
        until = min(self.deadline, time.monotonic() + seconds)
        outcome = "timeout"
        while True:
            if stop is not None and stop.search(self.transcript, self.seen):
                outcome = "stop"
                break
            if not self._read_some(until, exit_ok=True):
                if self.proc.poll() is not None:
                    outcome = "exit"
                break
        output = self.transcript[self.seen:]
        self.seen = len(self.transcript)
        return outcome, output

    def send(self, text):
        self.proc.stdin.write(text.encode("ascii"))
        self.proc.stdin.flush()


def machine_argv(qemu="qemu-system-aarch64", dumpdtb=None):
    """QEMU with the board of MACHINE; with dumpdtb QEMU writes the board's device tree there
    and exits."""
    machine, cpu, memory = MACHINE
    if dumpdtb:
        machine += ",dumpdtb=" + dumpdtb
    return [qemu, "-machine", machine, "-cpu", cpu, "-m", memory]


def qemu_argv(qemu, bios, disk, extra=(), dumpdtb=None):
    """The QEMU command line of a run; with dumpdtb QEMU writes the device tree this exact run
    would see there and exits (the board omits devices when it loads firmware, so a device tree
    for a boot under U-Boot must come from U-Boot's command line)."""
    return machine_argv(qemu, dumpdtb) + [
        "-nographic", "-nic", "none", "-bios", bios,
        "-drive", "if=none,file=%s,format=raw,id=hd0" % disk,
        "-device", "virtio-blk-device,drive=hd0",
    ] + list(extra)


class UbootSession:
    """One QEMU run with U-Boot: started by the constructor, stopped at its prompt by
    stop_autoboot, ended (QEMU killed by its PID if still running) by close."""

    def __init__(self, disk, log_path, seconds, qemu="qemu-system-aarch64", bios=DEFAULT_BIOS,
                 extra=(), raw_log_path=None, echo=False):
        self.console = Console(qemu_argv(qemu, bios, disk, extra), log_path,
                               time.monotonic() + seconds, raw_log_path, echo)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.console.close()

    def stop_autoboot(self, seconds=60):
        self.console.wait_for(AUTOBOOT, seconds, "U-Boot's autoboot countdown", FIRMWARE_FATAL)
        self.console.send("\n")
        self.console.wait_for(re.compile(re.escape(PROMPT)), 30, "the U-Boot prompt",
                              FIRMWARE_FATAL)

    def command(self, command, seconds=60, fatal=FATAL):
        """Runs one command; returns its output up to and including the next prompt."""
        self.console.send(command + "\n")
        return self.console.wait_for(PROMPT_AFTER_OUTPUT, seconds,
                                     "the prompt after %r" % command, fatal)

    def expect(self, command, regex, seconds=60, fatal=FATAL):
        """Runs one command and checks that its output matches regex; returns the output."""
        output = self.command(command, seconds, fatal)
        if not re.search(regex, output):
            raise ConsoleError("output of %r does not match %r:\n%s"
                               % (command, regex, output.rstrip()))
        return output

    def boot(self, command, seconds):
        """Runs a command that may leave U-Boot for good (a kernel that powers the machine off)
        or return to the prompt. Returns ("exit" | "prompt" | "timeout", output)."""
        self.console.send(command + "\n")
        outcome, output = self.console.collect(PROMPT_AFTER_OUTPUT, seconds)
        return ("prompt" if outcome == "stop" else outcome), output

    def tail(self, lines=60):
        return "\n".join(self.console.transcript.splitlines()[-lines:])


def run(args):
    session = UbootSession(args.disk, args.log, args.timeout, args.qemu, args.bios)
    try:
        session.stop_autoboot(args.timeout)
        for command, expected, fatal in args.step:
            session.expect(command, expected, args.step_timeout, fatal)
            print("ok: %s" % command)
        return 0
    except ConsoleError as error:
        print("UbootConsole: %s" % error, file=sys.stderr)
        print("---- console (last 60 lines) ----", file=sys.stderr)
        print(session.tail(), file=sys.stderr)
        return 1
    finally:
        session.close()


class StepAction(argparse.Action):
    """Keeps --step and --failing-step in one list, in command-line order, with the fatal
    patterns of each."""

    def __call__(self, parser, namespace, values, option_string=None):
        steps = list(getattr(namespace, self.dest) or [])
        steps.append((values[0], values[1], self.const))
        setattr(namespace, self.dest, steps)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--disk", required=True, help="raw disk image for virtio-blk")
    parser.add_argument("--bios", default=DEFAULT_BIOS)
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    parser.add_argument("--timeout", type=float, default=180, help="deadline of the whole run (s)")
    parser.add_argument("--step-timeout", type=float, default=60, help="deadline per command (s)")
    parser.add_argument("--log", help="write the console transcript here")
    parser.add_argument("--step", nargs=2, action=StepAction, const=FATAL, dest="step",
                        default=[], metavar=("COMMAND", "REGEX"),
                        help="command and expected output")
    parser.add_argument("--failing-step", nargs=2, action=StepAction, const=FAILING_FATAL,
                        dest="step", metavar=("COMMAND", "REGEX"),
                        help="the same for a command whose UEFI image returns an error status")
    args = parser.parse_args()
    if not args.step:
        parser.error("at least one --step is needed")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
