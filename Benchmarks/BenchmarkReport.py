"""Summarises the benchmark runs: self cost (instructions) per function from callgrind output
files, attributed to Trelis, DxeNetLib and lwIP by the function's source file or object, and the
RESULT lines the drivers printed. Writes results.md (and PNG plots when matplotlib is present).

Usage: BenchmarkReport.py RESULTS_DIR
RESULTS_DIR holds <case>.callgrind and <case>.log for every case listed in cases.txt
(lines: case-name kind iterations units-per-iteration).
"""
import os
import re
import sys

NAME = re.compile(r"^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=(?:\((\d+)\))?\s*(.*)$")


def self_costs(path):
    """{(object, file, function): self Ir} from one callgrind output file."""
    names = {}
    costs = {}
    ob = fl = fn = ""
    skip_next = False

    def resolve(kind, number, text):
        key = (kind, number)
        if number is not None and text:
            names[key] = text
            return text
        if number is not None:
            return names.get(key, "?")
        return text

    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            line = line.rstrip("\n")
            if not line:
                continue
            match = NAME.match(line)
            if match:
                kind, number, text = match.groups()
                group = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl",
                         "cfi": "fl", "cfl": "fl", "fn": "fn", "cfn": "fn"}[kind]
                value = resolve(group, number, text)
                if kind == "ob":
                    ob = value
                elif kind == "fl":
                    fl = value
                elif kind == "fn":
                    fn = value
                continue
            if line.startswith("calls="):
                skip_next = True
                continue
            if line[0].isdigit() or line[0] in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    key = (ob, fl, fn)
                    costs[key] = costs.get(key, 0) + int(fields[1])
    return costs


def attribute(costs):
    parts = {"trelis": 0, "dxenetlib": 0, "lwip": 0, "total": 0}
    for (ob, fl, _), value in costs.items():
        parts["total"] += value
        if "/Universal/Network/Trelis/" in fl:
            parts["trelis"] += value
        elif "/Library/DxeNetLib/" in fl:
            parts["dxenetlib"] += value
        elif "liblwip" in os.path.basename(ob):
            parts["lwip"] += value
    return parts


def results(path):
    values = {}
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            if line.startswith("RESULT ") or line.startswith("INFO "):
                for item in line.split()[2:]:
                    key, _, value = item.partition("=")
                    values[key] = value
    return values


def main():
    folder = sys.argv[1]
    rows = []
    with open(os.path.join(folder, "cases.txt"), encoding="utf-8") as handle:
        for line in handle:
            if not line.strip():
                continue
            name, kind, iterations, units = line.split()
            grind = os.path.join(folder, name + ".callgrind")
            log = os.path.join(folder, name + ".log")
            if not os.path.exists(grind):
                rows.append((name, kind, None, {}))
                continue
            parts = attribute(self_costs(grind))
            per = float(iterations) * float(units)
            rows.append((name, kind, {k: v / per for k, v in parts.items()}, results(log)))

    def ours(cost):
        return cost["trelis"] + cost["dxenetlib"]

    by_name = {name: cost for name, _, cost, _ in rows}
    lines = ["| case | unit | own code (Trelis + DxeNetLib, or lwIP) | whole run | allocations | payload bytes copied | datagrams completed |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for name, kind, cost, extra in rows:
        if cost is None:
            lines.append(f"| {name} | - | not run | | | | |")
            continue
        own = cost["lwip"] if kind == "lwip" else ours(cost)
        unit = ("fragment" if "reassembly" in name else
                "lookup" if name.startswith("route") else "datagram")
        alloc = extra.get("allocations_per_fragment",
                          extra.get("allocations_per_datagram", extra.get("allocations_per_lookup", "-")))
        copied = extra.get("payload_bytes_copied_per_datagram", "-")
        completed = "-"
        if "reassembly" in name:
            done = extra.get("delivered", extra.get("iterations", "0"))
            completed = f"{float(done):.0f} of {float(extra.get('iterations', 0)):.0f}"
        lines.append(f"| {name} | {unit} | {own:,.0f} | {cost['total']:,.0f} | {alloc} | {copied} | {completed} |")

    ratios = []
    for ours_case, peer_case, label in (("trelis-receive", "lwip-udp", "receive vs lwIP UDP callback, no checksum"),
                                        ("trelis-receive", "lwip-raw", "receive vs lwIP raw callback"),
                                        ("trelis-transmit", "lwip-send", "transmit vs lwIP udp_sendto, no checksum")):
        a, b = by_name.get(ours_case), by_name.get(peer_case)
        if a and b and b["lwip"]:
            ratios.append(f"| {label} | {ours(a) / b['lwip']:.2f} | {a['total'] / b['total']:.2f} |")
    if ratios:
        lines += ["", "| ratio (ours / lwIP) | own code | whole run |", "|---|---:|---:|"] + ratios

    scaling = [r for r in rows if r[0].startswith("reassembly-") and r[2]]
    base = {}
    for name, _, cost, _ in scaling:
        match = re.match(r"reassembly-(\d+)x(\d+)-(\w+)", name)
        if match and match.group(1) == "45":
            base[match.group(3)] = ours(cost)
    checks = []
    for name, _, cost, _ in scaling:
        match = re.match(r"reassembly-(\d+)x(\d+)-(\w+)", name)
        if match and match.group(1) == "8192" and match.group(3) in base and base[match.group(3)]:
            checks.append(f"| {match.group(3)} | {ours(cost) / base[match.group(3)]:.2f} |")
    if checks:
        lines += ["", "| reassembly order | cost per fragment at 8,192 / at 45 |", "|---|---:|"] + checks

    hits = {int(m.group(1)): ours(by_name[n]) for n in by_name
            if by_name[n] and (m := re.match(r"route-hit-(\d+)-routes", n))}
    if 1 in hits and hits[1]:
        lines += ["", "| routes | cache hit / cache hit with 1 route |", "|---|---:|"]
        lines += [f"| {count} | {hits[count] / hits[1]:.2f} |" for count in sorted(hits)]

    table = "\n".join(lines) + "\n"
    with open(os.path.join(folder, "results.md"), "w", encoding="utf-8") as handle:
        handle.write(table)
    sys.stdout.write(table)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not available: no plots written")
        return
    sweep = {}
    for name, _, cost, _ in scaling:
        match = re.match(r"reassembly-(\d+)x8-(\w+)", name)
        if match:
            sweep.setdefault(match.group(2), []).append((int(match.group(1)), ours(cost)))
    for name, kind, cost, _ in rows:
        match = re.match(r"lwip-reassembly-(\d+)x1480-(\w+)", name)
        if match and cost:
            sweep.setdefault("lwIP " + match.group(2), []).append((int(match.group(1)), cost["lwip"]))
    if sweep:
        plt.figure(figsize=(6, 4))
        for order, points in sorted(sweep.items()):
            points.sort()
            plt.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=order if order.startswith("lwIP") else f"Trelis, {order}")
        plt.xscale("log")
        plt.xlabel("fragments (Trelis: 8 bytes, lwIP: 1,480 bytes)")
        plt.ylabel("instructions per fragment (own code)")
        plt.legend()
        plt.tight_layout()
        plt.savefig(os.path.join(folder, "reassembly.png"))
    bars = [(n, (c["lwip"] if k == "lwip" else ours(c))) for n, k, c, _ in rows
            if c and "reassembly" not in n and not n.startswith("route")]
    if bars:
        plt.figure(figsize=(7, 4))
        plt.bar([b[0] for b in bars], [b[1] for b in bars])
        plt.xticks(rotation=30, ha="right")
        plt.ylabel("instructions per datagram (own code)")
        plt.tight_layout()
        plt.savefig(os.path.join(folder, "per-datagram.png"))
    print("plots written")


if __name__ == "__main__":
    main()
