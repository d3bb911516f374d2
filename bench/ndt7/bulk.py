#!/usr/bin/env python3
"""A competing bulk TCP flow for the latency-under-load bench.

    bulk.py sink ADDRESS PORT SECONDS
    bulk.py send ADDRESS PORT SECONDS CONGESTION_CONTROL

`sink` accepts one connection and reads it until the sender closes (or
SECONDS pass); `send` connects with the given congestion control set on its
own socket (TCP_CONGESTION, checked back after the connect) and writes as
fast as the link takes for SECONDS. Each prints one JSON line: the bytes it
moved, the seconds, and (send) the congestion control the socket had.
"""
import json
import socket
import sys
import time


def sink(address, port, seconds):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, port))
    srv.listen(1)
    srv.settimeout(seconds)
    print(json.dumps({"listening": port}), flush=True)
    conn, _ = srv.accept()
    conn.settimeout(2.0)
    total, t0 = 0, time.monotonic()
    buf = bytearray(1 << 20)
    while time.monotonic() - t0 < seconds:
        try:
            n = conn.recv_into(buf)
        except socket.timeout:
            continue
        if n == 0:
            break
        total += n
    print(json.dumps({"received": total, "seconds": time.monotonic() - t0}), flush=True)


def send(address, port, seconds, cc):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())
    s.connect((address, port))
    got = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).split(b"\0")[0].decode()
    chunk = b"\x5a" * (1 << 16)
    total, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < seconds:
        total += s.send(chunk)
    s.close()
    print(json.dumps({"sent": total, "seconds": time.monotonic() - t0, "cc": got}), flush=True)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "sink":
        return sink(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    if len(sys.argv) == 6 and sys.argv[1] == "send":
        return send(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
