#!/usr/bin/env python3
"""Parses a Prometheus scrape (text format 0.0.4) with the reference client
library's parser and prints its samples as one JSON object:
{"name{label=\"v\",...}": value}, labels sorted. Exits 1, naming the fault,
when a line does not parse or a family has no HELP or no TYPE."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
seen_help = {line.split()[2] for line in text.splitlines() if line.startswith("# HELP ")}
seen_type = {line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")}
samples = {}
try:
    for family in text_string_to_metric_families(text):
        if family.name not in seen_help and family.name + "_total" not in seen_help:
            sys.exit(f"family {family.name}: no # HELP line")
        if family.type == "unknown":
            sys.exit(f"family {family.name}: no # TYPE line")
        for s in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            key = s.name + ("{" + labels + "}" if labels else "")
            if key in samples:
                sys.exit(f"sample {key} appears twice")
            samples[key] = s.value
except ValueError as e:
    sys.exit(f"not the text format: {e}")
json.dump(samples, sys.stdout, sort_keys=True)
