#!/usr/bin/env python3
"""Gateway round-trip bench: the default gateway's round trip idle and under
load as our client measures it (the side echo `ping -n -i 0.2 GW` around
each transfer, its replies after the first second, their median) against a
side reference, `ping -i 0.05` from the client namespace to the gateway
during the same transfer, over the same window.

The link has five namespaces, the router standing in for the client's
default gateway and two L2 bridges carrying the queue on either side of it:

    client -- ap (bridge) -- router (the gateway) -- wan (bridge) -- server

The delay line (bench/ndt7/delayline on the router's FORWARD chain) gives
the server a base round trip; the gateway's own echo replies are not
forwarded and so not delayed. tbf with a deep buffer (a plain FIFO) sits on
both egresses of one bridge, by topology:

    near    the queue between client and gateway (the ap bridge, as an
            access point's queue): the gateway's loaded round trip rises
            with it. Goal: our figure within 10 % (or 3 ms, whichever is
            larger) of the reference's median.
    beyond  the queue past the gateway (the wan bridge, as a building's
            uplink): the server's round trip rises, the gateway's does not.
            Goal: our loaded figure within 3 ms of our idle one.

Each direction runs on its own, and the throughput is shown against the
link's goodput ceiling (goal: 95 % or more); `plain` rows are the same
transfer without the gateway probes, for comparison. Every sender is reno
(by route, as in loaded.py), so the queue fills. Run as root after
setup.sh and build.sh:

    python3 bench/ndt7/gateway.py                    # both topologies, 2 runs
    python3 bench/ndt7/gateway.py --runs 1 --seconds 6

Only addresses inside the namespaces it creates (10.200.x.x) are used; the
namespaces are removed at the end.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as link  # noqa: E402  (the certificate, the delay line, sh)

# Namespaces of their own, so that this bench can run beside run.py's.
NS_C, NS_A, NS_R, NS_W, NS_S = "lumora-gc", "lumora-ga", "lumora-gr", "lumora-gw", "lumora-gs"
link.NS_C, link.NS_R, link.NS_S = NS_C, NS_R, NS_S

RATE_MBIT = 100
RTT_MS = 40
BUFFER_MS = 150
PING_INTERVAL = 0.05
SKIP_S = 1.0  # the client's side echo drops its first second; so does the reference

# Where each topology queues: the bridge namespace and its two ports (the
# port toward the client carries the download, the other the upload).
TOPOLOGIES = {
    "near": (NS_A, "a-c", "a-r"),
    "beyond": (NS_W, "w-r", "w-s"),
}


def teardown():
    for ns in (NS_C, NS_A, NS_R, NS_W, NS_S):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def setup_link():
    teardown()
    for ns in (NS_C, NS_A, NS_R, NS_W, NS_S):
        link.sh("ip", "netns", "add", ns)
        link.sh("ip", "link", "set", "lo", "up", ns=ns)
    pairs = (("c-a", NS_C, "a-c", NS_A), ("a-r", NS_A, "r-c", NS_R), ("r-s", NS_R, "w-r", NS_W),
             ("w-s", NS_W, "s-w", NS_S))
    for a, ns_a, b, ns_b in pairs:
        link.sh("ip", "link", "add", a, "netns", ns_a, "type", "veth", "peer", "name", b, "netns", ns_b)
    for ns, ports in ((NS_A, ("a-c", "a-r")), (NS_W, ("w-r", "w-s"))):
        link.sh("ip", "link", "add", "br0", "type", "bridge", ns=ns)
        for p in ports:
            link.sh("ip", "link", "set", p, "master", "br0", ns=ns)
        link.sh("ip", "link", "set", "br0", "up", ns=ns)
    devs = ((NS_C, "c-a"), (NS_A, "a-c"), (NS_A, "a-r"), (NS_R, "r-c"), (NS_R, "r-s"), (NS_W, "w-r"),
            (NS_W, "w-s"), (NS_S, "s-w"))
    for ns, dev in devs:
        link.sh("ip", "link", "set", dev, "mtu", str(link.MTU), "up", ns=ns)
        link.sh("ethtool", "-K", dev, "gso", "off", "tso", "off", "gro", "off", ns=ns, check=False)
    for ns, dev, addr in ((NS_C, "c-a", link.C_IP), (NS_R, "r-c", link.RC_IP), (NS_R, "r-s", link.RS_IP),
                          (NS_S, "s-w", link.S_IP)):
        link.sh("ip", "addr", "add", addr + "/24", "dev", dev, ns=ns)
    link.sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=NS_R)
    for ns in (NS_C, NS_S):
        link.sh("sysctl", "-qw", "net.ipv4.tcp_rmem=4096 131072 67108864", ns=ns)
        link.sh("sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 67108864", ns=ns)
    link.sh("ip", "route", "add", "default", "via", link.RC_IP, "congctl", "reno", ns=NS_C)
    link.sh("ip", "route", "add", "default", "via", link.RS_IP, "congctl", "reno", ns=NS_S)


def shape(topology):
    """tbf at RATE_MBIT with BUFFER_MS of buffer on both ports of the
    topology's bridge; the other bridge unshaped."""
    bps = RATE_MBIT * 1e6 / 8
    burst = max(15140, int(bps * 0.001))
    limit = int(bps * BUFFER_MS / 1000.0) + burst
    for ns, down, up in TOPOLOGIES.values():
        for dev in (down, up):
            link.sh("tc", "qdisc", "del", "dev", dev, "root", ns=ns, check=False)
    ns, down, up = TOPOLOGIES[topology]
    for dev in (down, up):
        link.sh("tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", f"{RATE_MBIT}mbit", "burst", str(burst),
                "limit", str(limit), ns=ns)


class Ping:
    """ping -D from the client namespace to `host`, in the background."""

    LINE = re.compile(r"^\[(\d+\.\d+)\].*time=([\d.]+) ms")

    def __init__(self, host):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", NS_C, "ping", "-D", "-n", "-i", str(PING_INTERVAL), host],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.replies = []  # (unix time the reply came, rtt ms)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = self.LINE.match(line)
            if m:
                self.replies.append((float(m.group(1)), float(m.group(2))))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.reader.join(timeout=2)

    def median(self, t0, t1):
        inside = [ms for t, ms in self.replies if t0 <= t <= t1]
        return (statistics.median(inside), len(inside)) if inside else (None, 0)


def idle_ping(host, count=10):
    """The median of `count` echoes from the client namespace, unloaded."""
    out = link.sh("ping", "-n", "-i", "0.05", "-c", str(count), host, ns=NS_C, check=False).stdout
    times = [float(x) for x in re.findall(r"time=([\d.]+) ms", out)]
    return statistics.median(times) if times else None


def run_direction(direction, args, ca, with_gateway):
    which = "download" if direction == "down" else "upload"
    gw_ref_idle, srv_ref_idle = idle_ping(link.RC_IP), idle_ping(link.S_IP)
    gw_ping, srv_ping = Ping(link.RC_IP), Ping(link.S_IP)
    time.sleep(0.3)
    locate = f"https://{link.S_IP}:{link.PORT}/v2/nearest/ndt/ndt7"
    cmd = [os.path.join(args.tool_dir, "ndt7_tool"), "client", locate, ca, str(args.seconds), which]
    if with_gateway:
        cmd.append(link.RC_IP)  # the router, as the client's gateway
    p = link.sh(*cmd, ns=NS_C, check=False, timeout=60)
    gw_ping.stop()
    srv_ping.stop()
    try:
        j = json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise RuntimeError("ndt7_tool: " + p.stderr.strip()[-300:])
    if j["error"]:
        raise RuntimeError("ours: " + j["error"])
    ours = j["loaded_" + which]
    t0 = ours["wall_start"] + SKIP_S
    t1 = ours["wall_end"]
    res = {"mbps": j[which + "_mbps"], "gw_ref_idle": gw_ref_idle, "srv_ref_idle": srv_ref_idle,
           "srv_ours": ours.get("median_ms")}
    res["gw_ref"], res["gw_ref_n"] = gw_ping.median(t0, t1)
    res["srv_ref"], _ = srv_ping.median(t0, t1)
    gw = j.get("gateway")
    res["gw_idle"] = gw["idle_ms"] if gw else None
    res["gw_loaded"] = gw[which + "_loaded_ms"] if gw else None
    return res


def goal(topology, r):
    if r["gw_loaded"] is None or r["gw_idle"] is None:
        return "-" if r["gw_idle"] is None and r["gw_loaded"] is None else "MISS"
    if topology == "near":
        return "ok" if r["gw_ref"] is not None and abs(r["gw_loaded"] - r["gw_ref"]) <= max(
            0.1 * r["gw_ref"], 3.0) else "MISS"
    return "ok" if abs(r["gw_loaded"] - r["gw_idle"]) <= 3.0 else "MISS"


def fmt(v, form="8.1f"):
    return format(v, form) if v is not None else f"{'null':>{form.split('.')[0]}}"


HEADER = (f"{'topology':8} {'dir':4} {'run':>3} {'gw idle':>8} {'ping idl':>8} {'gw load':>8} {'ping gw':>8} "
          f"{'err ms':>7} {'goal':>4} {'srv idle':>8} {'srv load':>8} {'srv tcp':>8} {'Mbit/s':>7} {'% G':>6}")


def row(topology, direction, run, r, g):
    err = f"{r['gw_loaded'] - r['gw_ref']:+7.1f}" if r["gw_loaded"] is not None and r["gw_ref"] is not None \
        else f"{'-':>7}"
    pct = 100 * r["mbps"] / g
    return (f"{topology:8} {direction:4} {run:>3} {fmt(r['gw_idle'])} {fmt(r['gw_ref_idle'])} "
            f"{fmt(r['gw_loaded'])} {fmt(r['gw_ref'])} {err} {goal(topology, r):>4} {fmt(r['srv_ref_idle'])} "
            f"{fmt(r['srv_ref'])} {fmt(r['srv_ours'])} {r['mbps']:7.1f} {pct:5.1f}{'' if pct >= 95 else '!'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--topologies", default=",".join(TOPOLOGIES), help="of " + ", ".join(TOPOLOGIES))
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=8, help="length of each test direction")
    ap.add_argument("--pki", default=os.environ.get("LUMORA_PKI", os.path.join(link.ROOT, "build", "release", "pki")))
    ap.add_argument("--tool-dir", default=os.path.join(link.ROOT, "build", "release", "bench"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("gateway.py: needs root (network namespaces)")
    names = args.topologies.split(",")
    for n in names:
        if n not in TOPOLOGIES:
            sys.exit(f"gateway.py: no topology {n!r}")

    g = RATE_MBIT * (link.MTU - 52) / (link.MTU + 14)
    tmp = tempfile.mkdtemp(prefix="lumora-gateway-")
    setup_link()
    delay = link.Shaping(args.tool_dir)
    delay.rate, delay.rtt = RATE_MBIT, RTT_MS
    crt, key = link.make_cert(args.pki, tmp)
    ca = os.path.join(args.pki, "ca.pem")
    server = subprocess.Popen(["ip", "netns", "exec", NS_S, os.path.join(args.tool_dir, "ndt7_tool"), "serve",
                               link.S_IP, str(link.PORT), crt, key, str(args.seconds)], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    print(f"{RATE_MBIT} Mbit/s, {RTT_MS} ms base round trip to the server, tbf with {BUFFER_MS} ms of buffer, "
          f"senders reno, {args.seconds:g} s per direction; goodput ceiling G = {g:.2f} Mbit/s\n"
          f"gw: our client's gateway figures (idle echo; side echo after the first second); ping: "
          f"ping -i {PING_INTERVAL:g} from the client namespace over the same window; srv tcp: our latency "
          f"under load\n")
    print(HEADER, flush=True)
    try:
        for name in names:
            shape(name)
            for i in range(args.runs):
                for direction in ("down", "up"):
                    delay.phase(direction)
                    try:
                        r = run_direction(direction, args, ca, True)
                    except Exception as e:  # one failed run is reported, the rest go on
                        print(f"{name:8} {direction:4} {i + 1:3d} FAILED {e}", flush=True)
                        continue
                    print(row(name, direction, str(i + 1), r, g), flush=True)
            for direction in ("down", "up"):
                delay.phase(direction)
                try:
                    r = run_direction(direction, args, ca, False)
                except Exception as e:
                    print(f"{name:8} {direction:4} plain FAILED {e}", flush=True)
                    continue
                print(row(name, direction, "pln", r, g), flush=True)
    finally:
        server.terminate()
        server.wait()
        delay.stop_delay()
        teardown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
