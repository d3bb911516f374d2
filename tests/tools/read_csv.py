#!/usr/bin/env python3
"""Reads a CSV file strictly as RFC 4180 with Python's csv module (UTF-8,
the header and the last row ending in CRLF, every row as wide as the header)
and prints its rows as one JSON array of objects keyed by the header. Exits
1, naming the fault, otherwise."""
import csv
import io
import json
import sys

raw = open(sys.argv[1], "rb").read()
if not raw.endswith(b"\r\n") or b"\r\n" not in raw.split(b"\n", 1)[0] + b"\n":
    sys.exit("lines must end in CRLF")
try:
    text = raw.decode("utf-8")
except UnicodeDecodeError as e:
    sys.exit(f"not UTF-8: {e}")
try:
    records = list(csv.reader(io.StringIO(text, newline=""), strict=True))
except csv.Error as e:
    sys.exit(f"not CSV: {e}")
header, rows = records[0], records[1:]
for i, r in enumerate(rows, 2):
    if len(r) != len(header):
        sys.exit(f"record {i} has {len(r)} fields, the header {len(header)}")
print(json.dumps([dict(zip(header, r)) for r in rows], ensure_ascii=False))
