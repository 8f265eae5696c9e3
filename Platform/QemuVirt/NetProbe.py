#!/usr/bin/python3
"""Runs the network drivers and Trelis.efi on U-Boot's UEFI and pings them from Linux.

  NetProbe.py --images DIR --work DIR [--seconds N] [--hide-hii] [--snp-only] [--echo]
  (needs root; DIR is build/qemu-virt/Images)

Makes a network namespace with a TAP device (Tests/EndToEnd/Support/netns.sh, 192.0.2.1/24 on
the Linux side) and runs QEMU inside it with U-Boot and a virtio-net device on that TAP device
(no user networking, no other NIC). At U-Boot's prompt it loads from a FAT disk and starts
with bootefi, one by one: Dpc.efi (U-Boot's UEFI has no DPC protocol), Mnp.efi, Arp.efi and
Trelis.efi, then ConnectProbe.efi with N as its load options: the probe connects the drivers
to U-Boot's simple network handle, gives Trelis 192.0.2.2/24 and waits N seconds. While it
waits, Linux sends ICMP echo requests to 192.0.2.2 from the namespace (a raw socket) and
tcpdump records the TAP device. Everything U-Boot printed goes to WORK/console.log, the
capture to WORK/tap.pcap, the ping results to stdout. With --snp-only no driver is loaded and
the probe reads U-Boot's simple network interface itself (nobody answers the pings then; the
probe's frame count shows whether U-Boot delivers them). --hide-hii makes the probe hide
U-Boot's HII database while it connects (U-Boot's database refuses form packages, and IPv4
publishes its setup pages in one).

Two rounds of pings: from the probe's third second (MNP's timer alone reads the interface) and
from just after the middle of the wait (the probe also calls Poll on an MNP child each tick).
Exit status: 0 every echo request of the second round got a reply, 1 otherwise (or the run
broke), 2 usage error, 77 skipped (not root or a tool missing; the reason is printed).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import UbootConsole  # noqa: E402
from UbootConsole import ConsoleError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(HERE, "..", "..", "Tests", "EndToEnd", "Support", "netns.sh")
DRIVERS = ("Dpc.efi", "Mnp.efi", "Arp.efi", "Trelis.efi")
PROBE = "ConnectProbe.efi"
TAP = "fwnettap0"
FIRMWARE_ADDRESS = "192.0.2.2"
MAC = "52:54:00:12:34:56"
PINGS = 5

PINGER = r"""
import os, socket, struct, sys, time
target, count = sys.argv[1], int(sys.argv[2])
def checksum(data):
    if len(data) % 2: data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xffff); s += s >> 16
    return ~s & 0xffff
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
sock.settimeout(1.0)
ident = os.getpid() & 0xffff
got = 0
for seq in range(1, count + 1):
    payload = bytes(range(56))
    header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    packet = struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, seq) + payload
    sock.sendto(packet, (target, 0))
    deadline = time.monotonic() + 1.0
    answered = False
    while time.monotonic() < deadline:
        try:
            data, peer = sock.recvfrom(2048)
        except socket.timeout:
            break
        ihl = (data[0] & 0x0f) * 4
        kind, _, _, rid, rseq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
        if kind == 0 and rid == ident and rseq == seq and peer[0] == target:
            answered = data[ihl + 8:] == payload
            break
    print("ping seq=%d %s" % (seq, "reply" if answered else "no reply"), flush=True)
    got += answered
print("ping: %d/%d replies" % (got, count), flush=True)
"""


def netns(*args):
    return subprocess.run(["bash", NETNS] + list(args), check=True, timeout=30,
                          capture_output=True, text=True).stdout.strip()


def in_ns(name, argv):
    return ["ip", "netns", "exec", name] + list(argv)


class NamespaceSession(UbootConsole.UbootSession):
    """A U-Boot session whose QEMU runs inside the network namespace name."""

    def __init__(self, name, disk, log_path, seconds, extra, echo):
        argv = UbootConsole.qemu_argv("qemu-system-aarch64", UbootConsole.DEFAULT_BIOS, disk,
                                      extra)
        self.console = UbootConsole.Console(in_ns(name, argv), log_path,
                                            time.monotonic() + seconds, None, echo)


def bootefi(session, image, fatal=UbootConsole.FATAL):
    session.expect("load virtio 0:1 ${kernel_addr_r} %s" % image, r"bytes read")
    output = session.command("bootefi ${kernel_addr_r}", 60, fatal)
    print("---- bootefi %s ----\n%s" % (image, output.rstrip()))
    return output


def ping(name, count):
    result = subprocess.run(in_ns(name, ["/usr/bin/python3", "-c", PINGER, FIRMWARE_ADDRESS,
                                         str(count)]),
                            capture_output=True, text=True, timeout=count * 3 + 30)
    print(result.stdout.rstrip())
    if result.returncode:
        print(result.stderr.rstrip())
    match = re.search(r"ping: (\d+)/", result.stdout)
    return int(match.group(1)) if match else 0


def neighbours(name):
    result = subprocess.run(in_ns(name, ["ip", "neigh", "show", "dev", TAP]),
                            capture_output=True, text=True, timeout=10)
    print("neighbours on %s: %s" % (TAP, result.stdout.strip() or "(none)"))


def probe(args, name):
    disk = os.path.join(args.work, "disk.img")
    subprocess.run(["bash", os.path.join(HERE, "make-disk.sh"), disk] +
                   [os.path.join(args.images, image) for image in DRIVERS + (PROBE,)],
                   check=True, timeout=120)
    capture = subprocess.Popen(
        in_ns(name, ["timeout", str(args.seconds + 240), "tcpdump", "-i", TAP, "-U", "-w",
                     os.path.join(args.work, "tap.pcap")]),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    net = ["-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % TAP,
           "-device", "virtio-net-device,netdev=n0,mac=%s" % MAC, "-no-reboot"]
    replies = 0
    session = NamespaceSession(name, disk, os.path.join(args.work, "console.log"),
                               args.seconds + 200, net, args.echo)
    try:
        session.stop_autoboot()
        session.expect("virtio scan", "")
        print(session.command("net list 2>/dev/null; echo ethact=${ethact}").rstrip())
        for image in () if args.snp_only else DRIVERS:
            bootefi(session, image)
        options = "%d%s" % (args.seconds, " hide-hii" if args.hide_hii else "")
        session.expect("setenv bootargs '%s'" % options, "")
        session.expect("load virtio 0:1 ${kernel_addr_r} %s" % PROBE, r"bytes read")
        session.console.send("bootefi ${kernel_addr_r}\n")
        session.console.wait_for(re.compile(r"ConnectProbe: tick 3\n"), 90,
                                 "the probe's third second")
        neighbours(name)
        print("first round (MNP's own timer reads the interface):")
        ping(name, PINGS)
        neighbours(name)
        middle = re.compile(r"ConnectProbe: tick %d\n" % (args.seconds // 2 + 1))
        session.console.wait_for(middle, args.seconds + 30, "the second half of the wait")
        print("second round (the probe also polls its MNP child every tick):")
        replies = ping(name, PINGS)
        neighbours(name)
        outcome, output = session.console.collect(UbootConsole.PROMPT_AFTER_OUTPUT,
                                                  args.seconds + 60)
        print("---- ConnectProbe (%s) ----\n%s" % (outcome, session.console.transcript[
            session.console.transcript.find("Booting /ConnectProbe"):].rstrip()))
    except ConsoleError as error:
        print("NetProbe: %s" % error)
        print("---- console (last 60 lines) ----\n" + session.tail())
    finally:
        session.close()
        if capture.poll() is None:
            os.killpg(capture.pid, signal.SIGTERM)
            capture.wait(timeout=10)
        if os.path.exists(disk):
            os.remove(disk)
    print("NetProbe: %d/%d echo requests answered by %s" % (replies, PINGS, FIRMWARE_ADDRESS))
    return 0 if replies == PINGS else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", required=True, help="directory with %s"
                        % ", ".join(DRIVERS + (PROBE,)))
    parser.add_argument("--work", required=True, help="directory for the disk and the logs")
    parser.add_argument("--seconds", type=int, default=40, help="how long the probe waits")
    parser.add_argument("--echo", action="store_true", help="copy the console to stdout")
    parser.add_argument("--snp-only", action="store_true",
                        help="load no drivers: the probe reads U-Boot's interface itself")
    parser.add_argument("--hide-hii", action="store_true",
                        help="the probe hides the HII database while it connects")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("NetProbe: skipped: needs root for the network namespace")
        return 77
    for tool in ("qemu-system-aarch64", "tcpdump", "ip", "mkfs.vfat", "mcopy"):
        if shutil.which(tool) is None:
            print("NetProbe: skipped: %s is missing" % tool)
            return 77
    for image in DRIVERS + (PROBE,):
        if not os.path.isfile(os.path.join(args.images, image)):
            print("NetProbe: %s is missing; build: cmake --build build/qemu-virt" % image)
            return 1
    os.makedirs(args.work, exist_ok=True)
    name = netns("up", TAP, "192.0.2.1/24")
    try:
        return probe(args, name)
    finally:
        netns("down", name)


if __name__ == "__main__":
    sys.exit(main())
