#!/usr/bin/env python3
"""Hostile clients against lumora-server on loopback, with an honest client
beside them; prints one table.

From 127.0.0.2-127.0.0.9, N connections (default 1,000) of each kind: slow
headers, endless chunk lines, endless trailers, slow bodies, stalled TLS
handshakes, idle keep-alives, login floods (wrong passwords posted to the
dashboard on keep-alive, as fast as the server answers) and requests whose
headers, paths and bodies hold bytes that are not UTF-8, to every route of
the collection service (on keep-alive) and of the ndt7 server (one
connection each), and slow requests held on the metrics listener (plain
HTTP, a header line a second). A connection the server ends is opened again
after --reopen-s. Meanwhile an honest client on 127.0.0.1 (a trusted proxy,
naming 500 campus clients in X-Real-IP) uploads at 500/s and looks up at
1,000/s over keep-alive TLS connections, open loop, and a scraper on
127.0.0.1 asks for GET /metrics 4 times a second, each on a new connection.

Prints the server's peak RSS, the honest upload, lookup and scrape p50/p99,
honest errors, acknowledged uploads found in the database afterwards, the
server's CPU seconds, and what the hostile connections met.

usage: run.py --server BUILD/service/lumora-server --pki DIR [--seconds 20]
"""
import argparse
import asyncio
import multiprocessing as mp
import os
import resource
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time

KINDS = ["slow-headers", "endless-chunk-line", "endless-trailer", "slow-body",
         "stalled-handshake", "idle-keep-alive", "login-flood", "not-utf8", "slow-metrics"]
LOGIN = b"password=wrong+guess+0000"
HOSTILE_SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
BSSID = "aa:bb:cc:00:11:22"

# Bytes that are not UTF-8 in every header a server may echo, compare or log.
BAD = b"\xff\xfe\xc3"
BAD_HEADERS = (b"User-Agent: " + BAD + b"\r\nX-Real-IP: " + BAD + b"\r\nOrigin: https://" + BAD +
               b"\r\nCookie: lumora_dashboard=" + BAD + b"\r\nSec-Fetch-Site: " + BAD + b"\r\n")


def bad_request(method, target, body=None, content_type=b"application/json", close=False):
    head = method + b" " + target + b" HTTP/1.1\r\nHost: " + BAD + b"\r\n" + BAD_HEADERS
    if close:
        head += b"Connection: close\r\n"
    if body is None:
        return head + b"\r\n"
    return head + b"Content-Type: " + content_type + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body


# Every route of the collection service, on one keep-alive connection; the
# last one asks for the close.
COLLECTOR_NOT_UTF8 = [
    bad_request(b"GET", b"/healthz"),
    bad_request(b"POST", b"/log-wifi", b'{"location": "' + BAD + b'", "ssid": "' + BAD + b'"}'),
    bad_request(b"POST", b"/log-wifi", b"{}", content_type=b"application/" + BAD),
    bad_request(b"POST", b"/vote-bssid", b'{"bssid": "aa:bb:cc:00:11:22", "building": "' + BAD + b'"}'),
    bad_request(b"GET", b"/resolve-bssid/%FF%FE"),
    bad_request(b"GET", b"/resolve-bssid/" + BAD),
    bad_request(b"DELETE", b"/healthz"),
    bad_request(b"GET", b"/nowhere/" + BAD),
    bad_request(b"GET", b"/dashboard/"),
    bad_request(b"GET", b"/dashboard/" + BAD),
    bad_request(b"GET", b"/dashboard/static/" + BAD),
    bad_request(b"GET", b"/dashboard/api/campus?range=%FF&tz=%C3"),
    bad_request(b"POST", b"/dashboard/logout"),
    bad_request(b"POST", b"/dashboard/login", b"password=%FF" + BAD,
                content_type=b"application/x-www-form-urlencoded", close=True),
]
# Every route of the ndt7 server; it closes after each reply.
NDT7_NOT_UTF8 = [
    bad_request(b"GET", b"/v2/nearest/ndt/ndt7"),
    bad_request(b"GET", b"/v2/nearest/ndt/ndt7?" + BAD),
    bad_request(b"GET", b"/ndt/v7/download"),
    bad_request(b"GET", b"/ndt/v7/upload", None).replace(
        b"\r\n\r\n", b"\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        b"Sec-WebSocket-Key: " + BAD + b"\r\nSec-WebSocket-Protocol: " + BAD + b"\r\n\r\n"),
    bad_request(b"GET", b"/" + BAD),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_tls(pki):
    ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
    return ctx


async def open_tls(port, ctx, source):
    return await asyncio.wait_for(asyncio.open_connection(
        "127.0.0.1", port, ssl=ctx, server_hostname="127.0.0.1", local_addr=(source, 0)), 5)


# ---- hostile ------------------------------------------------------------------

def count_status(stats, server, status):
    key = f"{server} {status}"
    stats["statuses"][key] = stats["statuses"].get(key, 0) + 1
    stats["replies"] += 1


async def not_utf8_once(ports, ctx, source, stats):
    r, w = await open_tls(ports[0], ctx, source)
    try:
        for req in COLLECTOR_NOT_UTF8:
            w.write(req)
            await w.drain()
            count_status(stats, "collector", await asyncio.wait_for(read_response(r), 10))
    finally:
        w.close()
    for req in NDT7_NOT_UTF8:
        r, w = await open_tls(ports[1], ctx, source)
        try:
            w.write(req)
            await w.drain()
            count_status(stats, "ndt7", await asyncio.wait_for(read_response(r), 10))
        finally:
            w.close()


async def hostile_once(kind, ports, ctx, source, stats):
    head = "POST /log-wifi HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    port = ports[0]
    if kind == "not-utf8":
        return await not_utf8_once(ports, ctx, source, stats)
    if kind == "slow-metrics":
        # Plain HTTP on the metrics listener: a request whose header never
        # ends, one more line a second, until the server gives up on it.
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", ports[2], local_addr=(source, 0)), 5)
        try:
            w.write(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
            while True:
                await w.drain()
                try:
                    data = await asyncio.wait_for(r.read(4096), 1.0)
                    if data:
                        stats["replies"] += 1
                    return
                except asyncio.TimeoutError:
                    w.write(b"X: y\r\n")
        finally:
            w.close()
    if kind == "stalled-handshake":
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        await r.read(1)  # until the server hangs up
        w.close()
        return
    r, w = await open_tls(port, ctx, source)
    try:
        if kind == "slow-headers":
            w.write(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
            while True:
                await w.drain()
                w.write(b"X: y\r\n")
                try:
                    data = await asyncio.wait_for(r.read(4096), 1.0)
                    if data:
                        stats["replies"] += 1
                    return
                except asyncio.TimeoutError:
                    pass
        elif kind in ("endless-chunk-line", "endless-trailer"):
            prefix = "1;" if kind == "endless-chunk-line" else "2\r\n{}\r\n0\r\nX-T: "
            w.write((head + "Transfer-Encoding: chunked\r\n\r\n" + prefix).encode())
            filler = b"x" * 4096
            reader = asyncio.ensure_future(r.read(4096))
            while not reader.done():
                w.write(filler)
                try:
                    await asyncio.wait_for(w.drain(), 2)
                except Exception:
                    break
                await asyncio.sleep(0)
            data = await reader
            if data:
                stats["replies"] += 1
        elif kind == "slow-body":
            w.write((head + "Content-Length: 1000\r\n\r\n{").encode())
            while True:
                await w.drain()
                try:
                    data = await asyncio.wait_for(r.read(4096), 1.0)
                    if data:
                        stats["replies"] += 1
                    return
                except asyncio.TimeoutError:
                    w.write(b" ")
        elif kind == "login-flood":
            req = (b"POST /dashboard/login HTTP/1.1\r\nHost: x\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\nSec-Fetch-Site: same-origin\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(LOGIN)) + LOGIN
            for _ in range(50):
                w.write(req)
                await w.drain()
                count_status(stats, "collector", await asyncio.wait_for(read_response(r), 10))
        elif kind == "idle-keep-alive":
            w.write(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            await w.drain()
            await r.read(4096)
            while await r.read(4096):
                pass
    finally:
        w.close()


async def hostile_slot(kind, i, ports, ctx, stop_at, reopen_s, stats):
    source = HOSTILE_SOURCES[i % len(HOSTILE_SOURCES)]
    await asyncio.sleep(i * 0.002)  # the 1,000 of a kind open over 2 s
    while time.monotonic() < stop_at:
        stats["attempts"] += 1
        try:
            await hostile_once(kind, ports, ctx, source, stats)
        except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            stats["refused"] += 1
        else:
            stats["ended"] += 1
        await asyncio.sleep(reopen_s)


def hostile_main(ports, pki, n, seconds, reopen_s, q):
    async def main():
        ctx = client_tls(pki)
        stop_at = time.monotonic() + seconds
        stats = {k: {"attempts": 0, "refused": 0, "ended": 0, "replies": 0, "statuses": {}} for k in KINDS}
        tasks = [asyncio.ensure_future(hostile_slot(k, i, ports, ctx, stop_at, reopen_s, stats[k]))
                 for i in range(n) for k in KINDS]
        await asyncio.sleep(seconds)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return stats
    q.put(("hostile", asyncio.run(main())))


# ---- honest -------------------------------------------------------------------

def percentile(xs, p):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]


async def read_response(r):
    head = await r.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await r.readexactly(length)
    return status


def honest_main(kind, port, pki, rate, seconds, building, q):
    async def worker(conn_id, interval, start, stop_at, lat, errs, acked):
        ctx = client_tls(pki)
        r = w = None
        k = 0
        while True:
            due = start + k * interval
            if due >= stop_at:
                break
            k += 1
            await asyncio.sleep(max(0, due - time.monotonic()))
            client = f"10.{conn_id}.{k % 50}.{(k // 50) % 10 + 1}"
            if kind == "upload":
                body = ('{"location": "%s", "download": 87.25, "upload": 21.5, "latency": 12.0, '
                        '"jitter": 1.75, "packet_loss": 0.0, "score": 84.3, "ssid": "CampusNet", '
                        '"bssid": "%s", "device_os": "Linux", "device_wifi_standard": "802.11ax"}'
                        % (building, BSSID)).encode()
                req = (f"POST /log-wifi HTTP/1.1\r\nHost: x\r\nX-Real-IP: {client}\r\n"
                       f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
            else:
                req = (f"GET /resolve-bssid/{BSSID} HTTP/1.1\r\nHost: x\r\nX-Real-IP: {client}\r\n"
                       "ngrok-skip-browser-warning: true\r\n\r\n").encode()
            t0 = time.monotonic()
            try:
                if w is None:
                    r, w = await open_tls(port, ctx, "127.0.0.1")
                w.write(req)
                await w.drain()
                status = await asyncio.wait_for(read_response(r), 10)
                lat.append(time.monotonic() - t0)
                if status != 200:
                    errs.append(status)
                elif kind == "upload":
                    acked[0] += 1
            except Exception as e:
                errs.append(type(e).__name__)
                if w is not None:
                    w.close()
                r = w = None
        if w is not None:
            w.close()

    async def main():
        conns = 8
        interval = conns / rate
        start = time.monotonic() + 0.5
        stop_at = start + seconds
        lat, errs, acked = [], [], [0]
        await asyncio.gather(*[worker(i, interval, start + i * interval / conns, stop_at, lat, errs, acked)
                               for i in range(conns)])
        return {"n": len(lat), "p50": percentile(lat, 50), "p99": percentile(lat, 99),
                "errors": len(errs), "error_kinds": sorted(set(map(str, errs)))[:5], "acked": acked[0]}
    q.put((kind, asyncio.run(main())))


def scrape_main(port, rate, seconds, q):
    """Prometheus's part: GET /metrics on a new plain connection each time."""
    async def main():
        lat, errs = [], []
        start = time.monotonic() + 0.5
        k = 0
        while True:
            due = start + k / rate
            if due >= start + seconds:
                break
            k += 1
            await asyncio.sleep(max(0, due - time.monotonic()))
            t0 = time.monotonic()
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
                try:
                    w.write(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    await w.drain()
                    status = await asyncio.wait_for(read_response(r), 10)
                finally:
                    w.close()
                lat.append(time.monotonic() - t0)
                if status != 200:
                    errs.append(status)
            except Exception as e:
                errs.append(type(e).__name__)
        return {"n": len(lat) + len(errs), "p50": percentile(lat, 50), "p99": percentile(lat, 99),
                "errors": len(errs), "error_kinds": sorted(set(map(str, errs)))[:5]}
    q.put(("scrape", asyncio.run(main())))


# ---- the server -----------------------------------------------------------------

async def one_status(port, ctx, target):
    r, w = await open_tls(port, ctx, "127.0.0.1")
    try:
        w.write(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        await w.drain()
        return await asyncio.wait_for(read_response(r), 10)
    finally:
        w.close()


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--pki", required=True)
    ap.add_argument("--building", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--per-kind", type=int, default=1000)
    ap.add_argument("--reopen-s", type=float, default=2.0)
    ap.add_argument("--upload-rate", type=float, default=500)
    ap.add_argument("--lookup-rate", type=float, default=1000)
    ap.add_argument("--scrape-rate", type=float, default=4)
    ap.add_argument("--per-client-cap", type=int, default=0,
                    help="the server's --max-connections-per-client (0: its default, 64)")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="lumora-hostile.")
    with open(os.path.join(work, "secret"), "w") as f:
        f.write(os.urandom(32).hex())
    # The dashboard's password line, made by the server itself.
    password_file = os.path.join(work, "dashboard.password")
    with open(password_file, "w") as f:
        f.write(subprocess.run([a.server, "--hash-password"], input="bench dashboard password\n",
                               capture_output=True, text=True, check=True).stdout)
    port = free_port()
    ndt7_port = free_port()
    metrics_port = free_port()
    db = os.path.join(work, "lumora.db")
    log = open(os.path.join(work, "server.log"), "w")
    server = subprocess.Popen([a.server, "--port", str(port), "--ndt7-port", str(ndt7_port), "--quiet",
                               "--tls-cert", os.path.join(a.pki, "server.pem"),
                               "--tls-key", os.path.join(a.pki, "server.key"),
                               "--database", "sqlite:" + db, "--secret-file", os.path.join(work, "secret"),
                               "--trusted-proxy", "127.0.0.1",
                               "--metrics-listen", f"127.0.0.1:{metrics_port}",
                               "--dashboard-password-file", password_file]
                              + (["--max-connections-per-client", str(a.per_client_cap)] if a.per_client_cap else []),
                              stderr=log)
    ctx = client_tls(a.pki)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), 1) as s:
                with ctx.wrap_socket(s, server_hostname="127.0.0.1"):
                    break
        except OSError:
            time.sleep(0.1)
    cpu0 = proc_stat(server.pid)
    q = mp.Queue()
    procs = [mp.Process(target=hostile_main,
                        args=((port, ndt7_port, metrics_port), a.pki, a.per_kind, a.seconds, a.reopen_s, q)),
             mp.Process(target=scrape_main, args=(metrics_port, a.scrape_rate, a.seconds, q)),
             mp.Process(target=honest_main, args=("upload", port, a.pki, a.upload_rate, a.seconds, a.building, q)),
             mp.Process(target=honest_main, args=("lookup", port, a.pki, a.lookup_rate, a.seconds, a.building, q))]
    for p in procs:
        p.start()
    alive = True
    peak_conns = 0
    deadline = time.monotonic() + a.seconds + 30
    results = {}
    while len(results) < len(procs) and time.monotonic() < deadline:
        try:
            k, v = q.get(timeout=0.5)
            results[k] = v
        except Exception:
            pass
        if server.poll() is not None:
            alive = False
        else:
            try:
                peak_conns = max(peak_conns, len(os.listdir(f"/proc/{server.pid}/fd")))
            except OSError:
                pass
    for p in procs:
        p.join(5)
    alive = alive and server.poll() is None
    # Both servers still answer after the run (they share the process).
    answering = {}
    for name, p, target in (("collector", port, b"/healthz"), ("ndt7", ndt7_port, b"/v2/nearest/ndt/ndt7")):
        try:
            answering[name] = asyncio.run(one_status(p, ctx, target))
        except Exception as e:
            answering[name] = type(e).__name__
    cpu = proc_stat(server.pid) - cpu0 if alive else float("nan")
    peak = rss_kb(server.pid, "VmHWM") if alive else 0
    server.send_signal(signal.SIGTERM)
    server.wait(30)
    stored = sqlite3.connect(db).execute("SELECT COUNT(*) FROM measurements").fetchone()[0]

    up, lk, sc = results.get("upload", {}), results.get("lookup", {}), results.get("scrape", {})
    print(f"{'figure':<44}{'value':>14}   goal")
    rows = [
        ("server alive throughout", "yes" if alive else "NO", "yes"),
        ("collector /healthz / ndt7 Locate after the run",
         f"{answering.get('collector')} / {answering.get('ndt7')}", "200 / 200"),
        ("server peak RSS (MB)", f"{peak / 1024:.1f}", "< 128"),
        ("server CPU seconds", f"{cpu:.1f}", ""),
        ("server peak descriptors", str(peak_conns), ""),
        (f"honest uploads ({a.upload_rate:.0f}/s): sent", str(up.get("n", 0)), ""),
        ("honest upload p50 / p99 (ms)", f"{up.get('p50', 0) * 1e3:.1f} / {up.get('p99', 0) * 1e3:.1f}", "p99 < 50"),
        (f"honest lookups ({a.lookup_rate:.0f}/s): sent", str(lk.get("n", 0)), ""),
        ("honest lookup p50 / p99 (ms)", f"{lk.get('p50', 0) * 1e3:.1f} / {lk.get('p99', 0) * 1e3:.1f}", "p99 < 50"),
        (f"honest scrapes ({a.scrape_rate:g}/s, new connections): sent", str(sc.get("n", 0)), ""),
        ("honest scrape p50 / p99 (ms)", f"{sc.get('p50', 0) * 1e3:.1f} / {sc.get('p99', 0) * 1e3:.1f}", "p99 < 50"),
        ("honest errors (uploads, lookups, scrapes)",
         str(up.get("errors", 0) + lk.get("errors", 0) + sc.get("errors", 0)), "0"),
        ("acknowledged uploads / found in database", f"{up.get('acked', 0)} / {stored}", "equal"),
    ]
    for name, v, goal in rows:
        print(f"{name:<44}{v:>14}   {goal}")
    kinds = up.get("error_kinds", []) + lk.get("error_kinds", []) + sc.get("error_kinds", [])
    if kinds:
        print("honest error kinds:", ", ".join(kinds))
    h = results.get("hostile", {})
    print(f"\n{'hostile kind (x' + str(a.per_kind) + ')':<24}{'attempts':>10}{'refused/reset':>15}"
          f"{'closed':>8}{'replies':>9}{'held at end':>13}")
    for k in KINDS:
        s = h.get(k, {})
        held = s.get('attempts', 0) - s.get('refused', 0) - s.get('ended', 0)
        print(f"{k:<24}{s.get('attempts', 0):>10}{s.get('refused', 0):>15}{s.get('ended', 0):>8}"
              f"{s.get('replies', 0):>9}{held:>13}")
    print("(replies: an HTTP status sent back before the close: 400/408/431; for logins, every answer)")
    for kind in ("login-flood", "not-utf8"):
        answers = h.get(kind, {}).get("statuses", {})
        if answers:
            print(f"{kind} answers:", ", ".join(f"{n} x {st}" for st, n in sorted(answers.items())))
    fives = sum(n for k in KINDS for st, n in h.get(k, {}).get("statuses", {}).items()
                if st.split()[-1].startswith("5") and not st.endswith(" 503"))
    print(f"hostile replies with a 5xx other than 503: {fives} (goal 0)")

    print(f"\nserver log: {work}/server.log")


if __name__ == "__main__":
    main()
