"""The Linux-side peer of the malformed-traffic test (scapy, Debian's /usr/bin/python3).

malformed_peer.py IFACE FIRMWARE_IP FIRMWARE_MAC attack|flood|ping [GROUP,...]

attack: sends every kind of broken IPv4 traffic and an ARP and ping flood at the firmware;
        prints one line per group (only the groups whose names contain one of GROUP, if given).
flood:  sends 10,000 incomplete datagrams (first fragments of distinct identifications).
ping:   sends one normal echo request and waits up to 5 s for the reply; exit status 0 when it
        came back with the data that was sent.
"""
import sys

from scapy.all import ARP, ICMP, IP, Ether, Raw, conf, fragment, sendp, srp1

conf.verb = 0
Iface, FirmwareIp, FirmwareMac, Mode = sys.argv[1:5]
Peer = "192.0.2.1"
Link = Ether(dst=FirmwareMac, type=0x0800)


Only = sys.argv[5].split(",") if len(sys.argv) > 5 else None


def send(name, frames):
    if Only is not None and not any(word in name for word in Only):
        return
    sendp(frames, iface=Iface, verbose=0)
    print("sent %s: %d frames" % (name, len(frames)), flush=True)


def igmp(checksum_ok):
    body = bytearray([0x11, 100, 0, 0, 0, 0, 0, 0])  # v2 general query
    total = sum((body[i] << 8) | body[i + 1] for i in range(0, 8, 2))
    total = (total & 0xFFFF) + (total >> 16)
    checksum = (~total) & 0xFFFF
    if not checksum_ok:
        checksum ^= 0x5A5A
    body[2], body[3] = checksum >> 8, checksum & 0xFF
    return (Ether(dst="01:00:5e:00:00:01") /
            IP(src=Peer, dst="224.0.0.1", ttl=1, proto=2, options=b"\x94\x04\x00\x00") /
            Raw(bytes(body)))


def attack():
    ip = IP(src=Peer, dst=FirmwareIp)
    send("short frames", [Ether(dst=FirmwareMac, type=0x0800) / Raw(b"\x45" * n)
                          for n in range(0, 20)])
    send("bad checksums", [
        Link / IP(src=Peer, dst=FirmwareIp, chksum=0x1234) / ICMP(),
        Link / ip / ICMP(chksum=0xDEAD) / Raw(b"x" * 32),
        igmp(False),
    ])
    below = []
    for n in range(0, 5):
        raw = bytearray(bytes(ip / ICMP()))
        raw[0] = 0x40 | n
        below.append(Link / Raw(bytes(raw)))
    send("header length below 5", below)
    send("header length beyond the frame", [Link / IP(src=Peer, dst=FirmwareIp, ihl=15) / Raw(b"")])
    send("total length above the frame", [Link / IP(src=Peer, dst=FirmwareIp, len=1400) /
                                          ICMP() / Raw(b"y" * 20)])
    payload = bytes(ICMP(type=8, id=7, seq=1) / Raw(b"z" * 2000))
    pieces = fragment(IP(src=Peer, dst=FirmwareIp, id=0x1111, proto=1) / Raw(payload),
                      fragsize=800)
    overlap = IP(src=Peer, dst=FirmwareIp, id=0x1111, proto=1, flags="MF", frag=50) / Raw(b"o" * 800)
    send("overlapping and duplicate fragments",
         [Link / p for p in pieces] + [Link / pieces[0], Link / overlap, Link / pieces[1]])
    send("reassembled above 65,535 bytes", [
        Link / IP(src=Peer, dst=FirmwareIp, id=0x2222, proto=253, flags="MF", frag=0) / Raw(b"a" * 1000),
        Link / IP(src=Peer, dst=FirmwareIp, id=0x2222, proto=253, frag=8180) / Raw(b"b" * 1000),
    ])
    send("fragments with don't-fragment", [
        Link / IP(src=Peer, dst=FirmwareIp, id=0x3333, proto=253, flags="DF+MF", frag=0) / Raw(b"c" * 64),
        Link / IP(src=Peer, dst=FirmwareIp, id=0x3333, proto=253, flags="DF", frag=8) / Raw(b"d" * 64),
    ])
    send("option blocks with zero and oversized lengths", [
        Link / IP(src=Peer, dst=FirmwareIp, options=b"\x07\x00\x00\x00") / ICMP(),
        Link / IP(src=Peer, dst=FirmwareIp, options=b"\x07\x28\x04\x00") / ICMP(),
        Link / IP(src=Peer, dst=FirmwareIp, options=b"\x44\x00\x05\x00") / ICMP(),
        Link / IP(src=Peer, dst=FirmwareIp, options=b"\x83\xff" + b"\x00" * 6) / ICMP(),
    ])
    send("ARP flood", [Ether(dst="ff:ff:ff:ff:ff:ff") /
                       ARP(op=1, psrc="192.0.2.%d" % (100 + i % 100),
                           hwsrc="02:00:00:00:%02x:%02x" % (i >> 8, i & 0xFF), pdst=FirmwareIp)
                       for i in range(2000)])
    send("ping flood", [Link / ip / ICMP(id=9, seq=i) / Raw(b"p" * 56) for i in range(2000)])


def flood():
    send("10,000 incomplete datagrams",
         [Link / IP(src=Peer, dst=FirmwareIp, id=i, proto=253, flags="MF", frag=0) / Raw(b"f" * 64)
          for i in range(10000)])


def ping():
    data = b"still there?" * 4
    reply = srp1(Link / IP(src=Peer, dst=FirmwareIp) / ICMP(id=0x4242, seq=1) / Raw(data),
                 iface=Iface, timeout=5, verbose=0)
    if reply is not None and ICMP in reply and reply[ICMP].type == 0 and bytes(reply[ICMP].payload) == data:
        print("echo reply", flush=True)
        return 0
    print("no echo reply", flush=True)
    return 1


if Mode == "attack":
    attack()
    sys.exit(0)
if Mode == "flood":
    flood()
    sys.exit(0)
sys.exit(ping())
