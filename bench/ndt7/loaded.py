#!/usr/bin/env python3
"""Latency-under-load accuracy bench: our client's "Latency under load"
figures (median and p90 of the sender's TCP round trips after the first
second) against a side reference, `ping -i 0.05` from the client namespace
to the server namespace during the same transfer.

The link is run.py's (client -- router -- server namespaces, tbf on both
router egresses, bench/ndt7/delayline for the base round trip), here at
100 Mbit/s and 20 ms with a deep buffer, in these cases:

    bloat      tbf with about 250 ms of buffer (a plain FIFO)
    fq_codel   the same tbf with fq_codel under it (skipped where the
               kernel has no fq_codel)
    short      the same tbf with one round trip (20 ms) of buffer
    competing  bloat, plus a second bulk TCP flow (reno, bulk.py) in the
               direction of the transfer, started a second before it

Every TCP sender on the link uses a loss-based congestion control (reno by
default, --sender-cc): the machine's default (BBR) keeps its own queue short
and would leave nothing to measure. It is set per destination on the two end
namespaces' routes (`ip route ... congctl reno`), which needs no change of
the default and none in the programs; the bench checks with `ss` during each
transfer which congestion control the ndt7 connection really had.

For each case, run and direction it prints the reference's median and p90,
ours, and the error of our median; then, per case and direction, whether
our median was within 10 % (or 3 ms, whichever is larger) of the
reference's in every run. Run as root after setup.sh and build.sh:

    python3 bench/ndt7/loaded.py                     # every case, 3 runs
    python3 bench/ndt7/loaded.py --cases bloat --runs 1 --json out.json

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
import run as link  # noqa: E402  (the link, the certificate, the namespaces)

RATE_MBIT = 100
RTT_MS = 20
BULK_PORT = 5301
PING_INTERVAL = 0.05
SKIP_S = 1.0  # the client's rule drops the first second; so does the reference

CASES = {
    "bloat": {"buffer_ms": 250, "aqm": None, "competing": False},
    "fq_codel": {"buffer_ms": 250, "aqm": "fq_codel", "competing": False},
    "short": {"buffer_ms": 20, "aqm": None, "competing": False},
    "competing": {"buffer_ms": 250, "aqm": None, "competing": True},
}


def shape(case):
    """tbf at RATE_MBIT with the case's buffer on both router egresses, and
    the case's AQM under it. False when the kernel lacks the AQM."""
    bps = RATE_MBIT * 1e6 / 8
    burst = max(15140, int(bps * 0.001))
    limit = int(bps * case["buffer_ms"] / 1000.0) + burst
    for dev in ("r-c", "r-s"):
        link.sh("tc", "qdisc", "del", "dev", dev, "root", ns=link.NS_R, check=False)
        link.sh("tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "tbf", "rate", f"{RATE_MBIT}mbit",
                "burst", str(burst), "limit", str(limit), ns=link.NS_R)
        if case["aqm"]:
            r = link.sh("tc", "qdisc", "add", "dev", dev, "parent", "1:1", "handle", "10:", case["aqm"],
                        ns=link.NS_R, check=False)
            if r.returncode != 0:
                return False
    return True


def set_sender_cc(cc):
    """The congestion control of every connection the end namespaces open or
    accept, by route (not by changing the default)."""
    for ns, via in ((link.NS_C, link.RC_IP), (link.NS_S, link.RS_IP)):
        link.sh("ip", "route", "replace", "default", "via", via, "congctl", cc, ns=ns)


class Ping:
    """ping -D from the client namespace to the server, in the background."""

    LINE = re.compile(r"^\[(\d+\.\d+)\].*icmp_seq=(\d+).*time=([\d.]+) ms")

    def __init__(self):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", link.NS_C, "ping", "-D", "-n", "-i", str(PING_INTERVAL), link.S_IP],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.replies = []  # (unix time the reply came, seq, rtt ms)
        self.sent_last = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = self.LINE.match(line)
            if m:
                self.replies.append((float(m.group(1)), int(m.group(2)), float(m.group(3))))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.reader.join(timeout=2)

    def series(self, t0):
        """Every round trip, by when its reply came, in seconds from t0."""
        return [(round(t - t0, 3), ms) for t, _, ms in self.replies]

    def window(self, t0, t1):
        """The round trips whose replies came in [t0, t1], and how many
        echoes between the first and last of them got no reply. By the
        reply's time, as TCP's estimate is by its ACK's: a round trip is
        counted when it is known, one round trip after its echo left."""
        inside = [x for x in self.replies if t0 <= x[0] <= t1]
        if not inside:
            return [], 0
        seqs = [s for _, s, _ in inside]
        expected = max(seqs) - min(seqs) + 1
        return [ms for _, _, ms in inside], expected - len(set(seqs))


def quantile(values, q):
    """The client's rule: linear between the nearest ranks."""
    v = sorted(values)
    rank = (len(v) - 1) * q
    lo = int(rank)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (rank - lo)


def sender_cc_seen(direction, stop, seen):
    """Which congestion control the ndt7 connection's sender had, read
    with ss a few seconds into the transfer."""
    ns = link.NS_S if direction == "down" else link.NS_C
    filt = f"( sport = :{link.PORT} )" if direction == "down" else f"( dport = :{link.PORT} )"
    deadline = time.monotonic() + 3.0
    while not stop.is_set() and time.monotonic() < deadline:
        time.sleep(0.2)
    while not stop.is_set():
        out = link.sh("ss", "-tin", "state", "established", filt, ns=ns, check=False).stdout
        for cc in ("reno", "cubic", "bbr", "dctcp", "vegas", "htcp"):
            if re.search(rf"\s{cc}\s", out):
                seen.append(cc)
                return
        time.sleep(0.5)


def start_competing(direction, seconds, cc):
    """bulk.py's sink on the receiving end and its sender on the other,
    flowing the same way as the transfer."""
    bulk = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bulk.py")
    if direction == "down":
        rx_ns, rx_ip, tx_ns = link.NS_C, link.C_IP, link.NS_S
    else:
        rx_ns, rx_ip, tx_ns = link.NS_S, link.S_IP, link.NS_C
    sink = subprocess.Popen(["ip", "netns", "exec", rx_ns, sys.executable, bulk, "sink", rx_ip, str(BULK_PORT),
                             str(seconds + 10)], stdout=subprocess.PIPE, text=True)
    sink.stdout.readline()  # listening
    sender = subprocess.Popen(["ip", "netns", "exec", tx_ns, sys.executable, bulk, "send", rx_ip,
                               str(BULK_PORT), str(seconds), cc], stdout=subprocess.PIPE, text=True)
    return sink, sender


def finish_competing(procs):
    sink, sender = procs
    out = sender.communicate(timeout=30)[0]
    sink.communicate(timeout=30)
    j = json.loads(out.strip().splitlines()[-1])
    return j["cc"], 8 * j["sent"] / j["seconds"] / 1e6


def run_direction(case, direction, args, ca):
    competing = None
    if case["competing"]:
        competing = start_competing(direction, args.seconds + 2.5, args.sender_cc)
        time.sleep(1.0)
    ping = Ping()
    time.sleep(0.3)
    stop, seen = threading.Event(), []
    watcher = threading.Thread(target=sender_cc_seen, args=(direction, stop, seen), daemon=True)
    watcher.start()
    locate = f"https://{link.S_IP}:{link.PORT}/v2/nearest/ndt/ndt7"
    which = "download" if direction == "down" else "upload"
    p = link.sh(os.path.join(args.tool_dir, "ndt7_tool"), "client", locate, ca, str(args.seconds), which,
                ns=link.NS_C, check=False, timeout=60)
    stop.set()
    watcher.join()
    ping.stop()
    res = {"cc": seen[0] if seen else "?"}
    if competing:
        res["competing_cc"], res["competing_mbps"] = finish_competing(competing)
    try:
        j = json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise RuntimeError("ndt7_tool: " + p.stderr.strip()[-300:])
    if j["error"]:
        raise RuntimeError("ours: " + j["error"])
    ours = j["loaded_" + which]
    res["mbps"] = j[which + "_mbps"]
    res["idle_ms"] = j["latency_ms"]
    if "error" in ours:
        raise RuntimeError("ours: " + ours["error"])
    res.update(ours_med=ours["median_ms"], ours_p90=ours["p90_ms"], ours_n=ours["count"], source=ours["source"],
               samples=ours["samples"])
    t0 = ours["wall_start"] + SKIP_S
    t1 = min(ours["wall_end"], ours["wall_start"] + args.seconds)
    ref, lost = ping.window(t0, t1)
    if len(ref) < 10:
        raise RuntimeError(f"only {len(ref)} ping replies in the window")
    res["ref_series"] = ping.series(ours["wall_start"])
    res.update(ref_med=quantile(ref, 0.5), ref_p90=quantile(ref, 0.9), ref_n=len(ref), ref_lost=lost)
    res["err_ms"] = res["ours_med"] - res["ref_med"]
    res["ok"] = abs(res["err_ms"]) <= max(0.1 * res["ref_med"], 3.0)
    return res


HEADER = (f"{'case':10} {'dir':4} {'run':>3} {'ref med':>8} {'ref p90':>8} {'ours med':>8} {'ours p90':>8} "
          f"{'err ms':>7} {'err %':>6} {'goal':>4} {'n ref/ours':>10} {'lost':>4} {'src':>6} {'cc':>5} "
          f"{'Mbit/s':>7} {'compet.':>8}")


def row(name, direction, run, r):
    comp = f"{r['competing_mbps']:8.1f}" if "competing_mbps" in r else f"{'-':>8}"
    return (f"{name:10} {direction:4} {run:3d} {r['ref_med']:8.1f} {r['ref_p90']:8.1f} {r['ours_med']:8.1f} "
            f"{r['ours_p90']:8.1f} {r['err_ms']:+7.1f} {100 * r['err_ms'] / r['ref_med']:+6.1f} "
            f"{'ok' if r['ok'] else 'MISS':>4} {r['ref_n']:4d}/{r['ours_n']:<5d} {r['ref_lost']:4d} "
            f"{r['source']:>6} {r['cc']:>5} {r['mbps']:7.1f} {comp}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default=",".join(CASES), help="of " + ", ".join(CASES))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10, help="length of each test direction")
    ap.add_argument("--sender-cc", default="reno", help="congestion control of every sender on the link")
    ap.add_argument("--pki", default=os.environ.get("LUMORA_PKI", os.path.join(link.ROOT, "build", "release", "pki")))
    ap.add_argument("--tool-dir", default=os.path.join(link.ROOT, "build", "release", "bench"))
    ap.add_argument("--json", help="also write every run's figures, our raw samples and the pings to this file")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("loaded.py: needs root (network namespaces)")
    names = args.cases.split(",")
    for n in names:
        if n not in CASES:
            sys.exit(f"loaded.py: no case {n!r}")

    tmp = tempfile.mkdtemp(prefix="lumora-loaded-")
    link.setup_link()
    set_sender_cc(args.sender_cc)
    delay = link.Shaping(args.tool_dir)
    crt, key = link.make_cert(args.pki, tmp)
    ca = os.path.join(args.pki, "ca.pem")
    server = subprocess.Popen(["ip", "netns", "exec", link.NS_S, os.path.join(args.tool_dir, "ndt7_tool"), "serve",
                               link.S_IP, str(link.PORT), crt, key, str(args.seconds)], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    results = []
    print(f"{RATE_MBIT} Mbit/s, {RTT_MS} ms base round trip, senders {args.sender_cc}, "
          f"{args.seconds:g} s per direction; ping every {PING_INTERVAL * 1000:g} ms; "
          f"both skip the first {SKIP_S:g} s\n")
    print(HEADER, flush=True)
    try:
        for name in names:
            case = CASES[name]
            delay.stop_delay()
            if not shape(case):
                print(f"{name:10} skipped: this kernel has no {case['aqm']} qdisc", flush=True)
                continue
            delay.rate, delay.rtt = RATE_MBIT, RTT_MS
            for i in range(args.runs):
                for direction in ("down", "up"):
                    delay.phase(direction)
                    try:
                        r = run_direction(case, direction, args, ca)
                    except Exception as e:  # one failed run is reported, the rest go on
                        print(f"{name:10} {direction:4} {i + 1:3d} FAILED {e}", flush=True)
                        continue
                    results.append(dict(r, case=name, direction=direction, run=i + 1))
                    print(row(name, direction, i + 1, r), flush=True)
    finally:
        server.terminate()
        server.wait()
        delay.clear()
        link.teardown()
        shutil.rmtree(tmp, ignore_errors=True)
    summary(names, results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


def summary(names, results):
    print(f"\n{'case':10} {'dir':4} {'runs':>4} {'ref med':>8} {'ours med':>8} {'worst err':>9} {'goal':>10}")
    for name in names:
        for direction in ("down", "up"):
            rs = [r for r in results if r["case"] == name and r["direction"] == direction]
            if not rs:
                continue
            worst = max(rs, key=lambda r: abs(r["err_ms"]))
            met = sum(r["ok"] for r in rs)
            print(f"{name:10} {direction:4} {len(rs):4d} {statistics.mean(r['ref_med'] for r in rs):8.1f} "
                  f"{statistics.mean(r['ours_med'] for r in rs):8.1f} {worst['err_ms']:+9.1f} "
                  f"{f'{met}/{len(rs)} ok':>10}")


if __name__ == "__main__":
    main()
