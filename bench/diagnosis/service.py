"""lumora-server on loopback for one simulated campus: started with a
throwaway SQLite file, plain HTTP behind a trusted proxy (this process, on
127.0.0.1, naming each simulated client in X-Real-IP), the dashboard on with
a password made by --hash-password, and the budgets raised that a campus of
clients behind one test process would hit; stopped and removed afterwards.
"""
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.parse

PASSWORD = "diagnosis bench password"
# Settings raised above their defaults, where the server knows them: the
# whole campus reaches the server through one proxy, uploads as fast as the
# server commits, and one client may make many runs.
RAISED = [("--daily-uploads", "1000000"), ("--daily-uploads-per-prefix", "1000000"),
          ("--rate-limit", "100000"), ("--rate-burst", "100000"), ("--queue-size", "100000")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, keep=False):
        self.binary = binary
        self.keep = keep
        self.work = tempfile.mkdtemp(prefix="lumora-diagnosis.")
        self.db = os.path.join(self.work, "lumora.db")
        self.port = free_port()
        self.proc = None
        self.log_path = os.path.join(self.work, "server.log")

    def start(self):
        with open(os.path.join(self.work, "secret"), "w") as f:
            f.write(os.urandom(32).hex())
        password_file = os.path.join(self.work, "dashboard.password")
        with open(password_file, "w") as f:
            f.write(subprocess.run([self.binary, "--hash-password"], input=PASSWORD + "\n", capture_output=True,
                                   text=True, check=True).stdout)
        known = subprocess.run([self.binary, "--help"], capture_output=True, text=True).stdout
        raised = [x for name, value in RAISED if f"  {name} " in known for x in (name, value)]
        args = [self.binary, "--listen", "127.0.0.1", "--port", str(self.port), "--no-ndt7", "--quiet",
                "--database", "sqlite:" + self.db, "--secret-file", os.path.join(self.work, "secret"),
                "--trusted-proxy", "127.0.0.1", "--dashboard-password-file", password_file] + raised
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"lumora-server exited with {self.proc.returncode}:\n{self.log_text()}")
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("lumora-server did not answer /healthz within 20 s")

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()[-4000:]

    def request(self, method, path, body=None, headers=None, conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read(), r.getheaders()
        finally:
            if conn is None:
                c.close()

    def upload_all(self, uploads, workers=16):
        """POSTs every (address, body) as the console program does, through
        `workers` keep-alive connections. Returns (accepted, {status and
        message without the value received: (count, one value received)})."""
        refusals = {}
        accepted = [0]
        lock = threading.Lock()
        local = threading.local()

        def one(item):
            address, body = item
            data = json.dumps(body).encode()
            headers = {"Content-Type": "application/json", "X-Real-IP": address}
            for attempt in range(2):
                if getattr(local, "conn", None) is None:
                    local.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                try:
                    status, reply, _ = self.request("POST", "/log-wifi", data, headers, local.conn)
                    break
                except (OSError, http.client.HTTPException) as e:
                    local.conn.close()
                    local.conn = None
                    status, reply = type(e).__name__, b""
            with lock:
                if isinstance(status, int) and 200 <= status < 300:
                    accepted[0] += 1
                else:
                    try:
                        message = json.loads(reply).get("message", "")
                    except ValueError:
                        message = reply[:120].decode(errors="replace")
                    # Grouped by status, field and rule; the first value
                    # received is kept as the group's example.
                    rule, _, received = message.partition("; received ")
                    key = f"{status} {rule}"
                    n, example = refusals.get(key, (0, received))
                    refusals[key] = (n + 1, example)

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(one, uploads))
        return accepted[0], refusals

    def stored_runs(self):
        with sqlite3.connect(self.db) as c:
            return c.execute("SELECT COUNT(*) FROM measurements").fetchone()[0]

    def login(self):
        """The dashboard session's Cookie header value."""
        form = urllib.parse.urlencode({"password": PASSWORD})
        status, body, headers = self.request("POST", "/dashboard/login", form,
                                             {"Content-Type": "application/x-www-form-urlencoded"})
        for name, value in headers:
            if name.lower() == "set-cookie":
                return value.split(";", 1)[0]
        raise RuntimeError(f"dashboard login gave {status} and no session: {body[:200]!r}")

    def get_json(self, path, cookie):
        status, body, _ = self.request("GET", path, headers={"Cookie": cookie})
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body[:200].decode(errors="replace")

    def stop(self):
        """SIGTERM and wait; returns the exit status (0: a clean stop)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def remove(self):
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return not os.path.exists(self.work)
