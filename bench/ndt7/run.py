#!/usr/bin/env python3
"""ndt7 accuracy benchmark: iperf3 (the ceiling), our client and M-Lab's npm
ndt7 client on one emulated link, one after another, and a table of how
close each comes to the link's goodput ceiling.

The link: client namespace -- router namespace -- server namespace, joined
by veth pairs. The router shapes each egress with tbf (rate R) and delays
with bench/ndt7/delayline on NFQUEUE (this kernel has no netem). Each run
measures every tool's download, then every tool's upload, so that at
1 Gbit/s the whole round trip can sit on the ACK direction of each. Run as root:

    bash bench/ndt7/setup.sh && bash bench/ndt7/build.sh
    python3 bench/ndt7/run.py                       # every case, 3 runs each
    python3 bench/ndt7/run.py --cases 100:0,100:40 --runs 3 --seconds 10

Only addresses inside the namespaces it creates (10.200.x.x) are used; the
namespaces are removed at the end.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NS_C, NS_R, NS_S = "lumora-bc", "lumora-br", "lumora-bs"
C_IP, RC_IP, RS_IP, S_IP = "10.200.1.2", "10.200.1.1", "10.200.2.1", "10.200.2.2"
PORT = 4443
MTU = 1500
CC = os.environ.get("LUMORA_BENCH_CC", "cubic")
CC_IN_USE = CC
LAST_USER_CPU = 0.0  # user-mode share of the last measured() call


def sh(*args, check=True, ns=None, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kw)


def measured(cmd, ns, env=None, timeout=120):
    """Runs cmd in namespace ns; returns (stdout, cpu seconds, peak RSS MB)
    of the command and its children, through a fresh wrapper process."""
    wrapper = ("import resource,subprocess,sys;"
               "r=subprocess.run(sys.argv[1:],stdout=subprocess.PIPE,text=True);"
               "u=resource.getrusage(resource.RUSAGE_CHILDREN);"
               "sys.stdout.write(r.stdout);"
               "print('RUSAGE %f %d %f'%(u.ru_utime+u.ru_stime,u.ru_maxrss,u.ru_utime));sys.exit(r.returncode)")
    full = ["ip", "netns", "exec", ns, sys.executable, "-c", wrapper] + cmd
    p = subprocess.run(full, text=True, capture_output=True, env=env, timeout=timeout)
    out, cpu, rss = [], 0.0, 0.0
    global LAST_USER_CPU
    for line in p.stdout.splitlines():
        if line.startswith("RUSAGE "):
            _, c, r, user = line.split()
            cpu, rss, LAST_USER_CPU = float(c), int(r) / 1024.0, float(user)
        else:
            out.append(line)
    return "\n".join(out), cpu, rss, p.returncode, p.stderr


def teardown():
    for ns in (NS_C, NS_R, NS_S):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def setup_link():
    teardown()
    for ns in (NS_C, NS_R, NS_S):
        sh("ip", "netns", "add", ns)
    sh("ip", "link", "add", "c-r", "netns", NS_C, "type", "veth", "peer", "name", "r-c", "netns", NS_R)
    sh("ip", "link", "add", "s-r", "netns", NS_S, "type", "veth", "peer", "name", "r-s", "netns", NS_R)
    for ns, dev, addr in ((NS_C, "c-r", C_IP), (NS_R, "r-c", RC_IP), (NS_R, "r-s", RS_IP), (NS_S, "s-r", S_IP)):
        sh("ip", "addr", "add", addr + "/24", "dev", dev, ns=ns)
        sh("ip", "link", "set", dev, "mtu", str(MTU), "up", ns=ns)
        sh("ethtool", "-K", dev, "gso", "off", "tso", "off", "gro", "off", ns=ns, check=False)
    for ns in (NS_C, NS_R, NS_S):
        sh("ip", "link", "set", "lo", "up", ns=ns)
    sh("ip", "route", "add", "default", "via", RC_IP, ns=NS_C)
    sh("ip", "route", "add", "default", "via", RS_IP, ns=NS_S)
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=NS_R)
    for ns in (NS_C, NS_S):
        sh("sysctl", "-qw", "net.ipv4.tcp_rmem=4096 131072 67108864", ns=ns)
        sh("sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 67108864", ns=ns)
        # Every tool runs with the same congestion control. Where the sandbox
        # refuses to change it, the namespaces keep the machine's default.
        sh("sysctl", "-qw", f"net.ipv4.tcp_congestion_control={CC}", ns=ns, check=False)
    global CC_IN_USE
    ccs = {sh("cat", "/proc/sys/net/ipv4/tcp_congestion_control", ns=ns).stdout.strip() for ns in (NS_C, NS_S)}
    if len(ccs) != 1:
        sys.exit(f"run.py: the end namespaces differ in congestion control: {ccs}")
    CC_IN_USE = ccs.pop()


class Shaping:
    """tbf on both router egresses and, with an RTT, the delay lines."""

    def __init__(self, tool_dir):
        self.delaylines = []
        self.tool_dir = tool_dir
        self.rate, self.rtt, self.config = 0, 0, None

    def apply(self, rate_mbit, rtt_ms):
        self.clear()
        self.rate, self.rtt, self.config = rate_mbit, rtt_ms, None
        bps = rate_mbit * 1e6 / 8
        burst = max(15140, int(bps * 0.001))
        limit = int(bps * (rtt_ms + 20) / 1000.0) + burst
        for dev in ("r-c", "r-s"):
            sh("tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate", f"{rate_mbit}mbit",
               "burst", str(burst), "limit", str(limit), ns=NS_R)

    def phase(self, direction):
        """Delay for a test in `direction` ("down" or "up"). Below 1 Gbit/s
        each way carries half the round trip; at 1 Gbit/s, where a delay line
        for the data costs most of a core, the whole round trip goes on the
        direction of the ACKs (client to server in a download)."""
        if self.rtt <= 0:
            return
        if self.rate >= 1000:
            config = (("r-c", self.rtt),) if direction == "down" else (("r-s", self.rtt),)
        else:
            config = (("r-c", self.rtt / 2.0), ("r-s", self.rtt / 2.0))
        if config == self.config:
            return
        self.stop_delay()
        self.config = config
        for q, (dev, delay) in enumerate(config):
            sh("iptables-legacy", "-A", "FORWARD", "-i", dev, "-j", "NFQUEUE", "--queue-num", str(q), ns=NS_R)
            self.delaylines.append(subprocess.Popen(
                ["ip", "netns", "exec", NS_R, os.path.join(self.tool_dir, "delayline"), str(q), str(delay)],
                stderr=subprocess.DEVNULL))
        time.sleep(0.3)

    def stop_delay(self):
        sh("iptables-legacy", "-F", "FORWARD", ns=NS_R, check=False)
        for p in self.delaylines:
            p.terminate()
            p.wait()
        self.delaylines = []
        self.config = None

    def clear(self):
        self.stop_delay()
        for dev in ("r-c", "r-s"):
            sh("tc", "qdisc", "del", "dev", dev, "root", ns=NS_R, check=False)


def make_cert(pki, out_dir):
    """A server certificate for the server namespace's address, signed by the test CA."""
    key, csr, crt, ext = (os.path.join(out_dir, n) for n in ("s.key", "s.csr", "s.pem", "s.ext"))
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                f"subjectAltName=IP:{S_IP}\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + S_IP,
                    "-keyout", key, "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(pki, "ca.pem"),
                    "-CAkey", os.path.join(pki, "ca.key"), "-CAcreateserial", "-days", "2",
                    "-extfile", ext, "-out", crt], check=True, capture_output=True)
    return crt, key


def run_iperf3(direction, seconds):
    out, cpu, rss, rc, err = measured(
        ["iperf3", "-c", S_IP, "-t", str(seconds), "-J", "-C", CC_IN_USE] + (["-R"] if direction == "down" else []),
        NS_C)
    j = json.loads(out)
    if "error" in j:
        raise RuntimeError("iperf3: " + j["error"])
    res = {direction: j["end"]["sum_received"]["bits_per_second"] / 1e6, "cpu": cpu, "rss": rss,
           "user": LAST_USER_CPU}
    if direction == "up":  # the client is the sender: its kernel's smallest RTT
        rtts = [s["sender"].get("min_rtt") for s in j["end"]["streams"] if "sender" in s]
        rtts = [r for r in rtts if r]
        res["lat"] = min(rtts) / 1000.0 if rtts else float("nan")
    return res


def run_ours(direction, tool_dir, ca, seconds):
    locate = f"https://{S_IP}:{PORT}/v2/nearest/ndt/ndt7"
    out, cpu, rss, rc, err = measured([os.path.join(tool_dir, "ndt7_tool"), "client", locate, ca,
                                       str(seconds), "download" if direction == "down" else "upload"], NS_C)
    j = json.loads(out.strip().splitlines()[-1])
    if j["error"]:
        raise RuntimeError("ours: " + j["error"])
    res = {"cpu": cpu, "rss": rss, "user": LAST_USER_CPU}
    if direction == "down":
        res.update(down=j["download_mbps"], lat=j["latency_ms"])
    else:
        res["up"] = j["upload_mbps"]
    return res


def run_npm(direction, ca):
    locate = f"https://{S_IP}:{PORT}/v2/nearest/ndt/ndt7"
    env = dict(os.environ, NODE_EXTRA_CA_CERTS=ca)
    peer = os.path.join(ROOT, "tests", "peer")
    which = "download" if direction == "down" else "upload"
    out, cpu, rss, rc, err = measured(["node", os.path.join(peer, "run-peer.js"), locate, "wss", which],
                                      NS_C, env=env)
    j = json.loads([l for l in out.splitlines() if l.startswith("{")][-1])
    if rc != 0 or not j.get(which):
        raise RuntimeError("npm ndt7: " + out + err)
    res = {"cpu": cpu, "rss": rss, "user": LAST_USER_CPU}
    if direction == "down":
        res.update(down=j["download"].get("clientMbps", float("nan")),
                   lat=j["download"].get("minRttMs", float("nan")))
    else:
        res["up"] = j["upload"].get("serverMbps", float("nan"))
    return res


def run_tool(tool, direction, args, ca):
    if tool == "iperf3":
        return run_iperf3(direction, args.seconds)
    if tool == "ours":
        return run_ours(direction, args.tool_dir, ca, args.seconds)
    return run_npm(direction, ca)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default="10:0,100:0,1000:0,10:40,100:40,1000:40",
                    help="RATE_MBIT:RTT_MS,... (default: every case)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10, help="length of each test direction")
    ap.add_argument("--tools", default="iperf3,ours,npm")
    ap.add_argument("--pki", default=os.environ.get("LUMORA_PKI", os.path.join(ROOT, "build", "release", "pki")))
    ap.add_argument("--tool-dir", default=os.path.join(ROOT, "build", "release", "bench"))
    ap.add_argument("--json", help="also write every run's figures to this file")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run.py: needs root (network namespaces)")
    tools = args.tools.split(",")
    cases = [tuple(float(x) for x in c.split(":")) for c in args.cases.split(",")]

    tmp = tempfile.mkdtemp(prefix="lumora-bench-")
    setup_link()
    shaping = Shaping(args.tool_dir)
    crt, key = make_cert(args.pki, tmp)
    ca = os.path.join(args.pki, "ca.pem")
    server = subprocess.Popen(["ip", "netns", "exec", NS_S, os.path.join(args.tool_dir, "ndt7_tool"), "serve",
                               S_IP, str(PORT), crt, key, str(args.seconds)], stderr=subprocess.DEVNULL)
    iperf = subprocess.Popen(["ip", "netns", "exec", NS_S, "iperf3", "-s"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    all_runs = []
    try:
        for rate, rtt in cases:
            shaping.apply(rate, rtt)
            g = rate * (MTU - 52) / (MTU + 14)
            runs = {t: [] for t in tools}
            for i in range(args.runs):
                # Each run: every tool's download, then every tool's upload
                # (the delay line may change sides between the two).
                parts = {t: {"cpu": 0.0, "user": 0.0, "rss": 0.0, "lat": float("nan")} for t in tools}
                failed = set()
                for direction in ("down", "up"):
                    shaping.phase(direction)
                    for t in tools:
                        if t in failed:
                            continue
                        try:
                            r = run_tool(t, direction, args, ca)
                        except Exception as e:  # one failed run is reported, the rest go on
                            print(f"  R={rate:g} RTT={rtt:g} run {i + 1} {t} {direction}: FAILED {e}",
                                  file=sys.stderr)
                            failed.add(t)
                            continue
                        p = parts[t]
                        p[direction] = r[direction]
                        p["cpu"] += r["cpu"]
                        p["user"] += r["user"]
                        p["rss"] = max(p["rss"], r["rss"])
                        if "lat" in r:
                            p["lat"] = r["lat"]
                for t in tools:
                    if t in failed:
                        continue
                    r = parts[t]
                    runs[t].append(r)
                    all_runs.append(dict(r, rate=rate, rtt=rtt, tool=t, run=i + 1))
                    print(f"  R={rate:g} RTT={rtt:g} run {i + 1} {t}: down {r['down']:.2f} up {r['up']:.2f} "
                          f"Mbit/s, latency {r['lat']:.2f} ms", file=sys.stderr, flush=True)
            print_case(rate, rtt, g, runs, args.seconds)
    finally:
        server.terminate()
        iperf.terminate()
        server.wait()
        iperf.wait()
        shaping.clear()
        teardown()
        shutil.rmtree(tmp, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(all_runs, f, indent=1)


def print_case(rate, rtt, g, runs, seconds):
    print(f"\nR = {rate:g} Mbit/s, RTT = {rtt:g} ms: goodput ceiling G = {g:.2f} Mbit/s "
          f"(congestion control {CC_IN_USE}, {seconds:g} s per direction)")
    print(f"{'client':8} {'down %G':>8} {'up %G':>7} {'down/ip':>8} {'up/ip':>6} {'lat ms':>7} "
          f"{'CPU s/GB':>9} {'user s/GB':>9} {'peak MB':>8} {'spread d/u pts':>15} {'runs':>5}")
    base = runs.get("iperf3") or []
    base_d = statistics.mean(r["down"] for r in base) if base else float("nan")
    base_u = statistics.mean(r["up"] for r in base) if base else float("nan")
    for tool, rs in runs.items():
        if not rs:
            print(f"{tool:8} (no successful run)")
            continue
        d = [100 * r["down"] / g for r in rs]
        u = [100 * r["up"] / g for r in rs]
        gb = [(r["down"] + r["up"]) * seconds / 8 / 1000 for r in rs]
        cpu_per_gb = statistics.mean(r["cpu"] / x for r, x in zip(rs, gb) if x > 0)
        user_per_gb = statistics.mean(r["user"] / x for r, x in zip(rs, gb) if x > 0)
        print(f"{tool:8} {statistics.mean(d):8.1f} {statistics.mean(u):7.1f} "
              f"{statistics.mean(r['down'] for r in rs) / base_d:8.3f} "
              f"{statistics.mean(r['up'] for r in rs) / base_u:6.3f} "
              f"{min(r['lat'] for r in rs):7.2f} {cpu_per_gb:9.2f} {user_per_gb:9.2f} {max(r['rss'] for r in rs):8.1f} "
              f"{max(d) - min(d):7.1f}/{max(u) - min(u):<7.1f} {len(rs):5d}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
