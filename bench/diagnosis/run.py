#!/usr/bin/env python3
"""A campus with known faults, uploaded through lumora-server's API, and the
service's per-access-point verdicts scored against the truth.

For each seed and each number of runs per access point (10, 20, 50), a fresh
server and database: the campus's runs are POSTed to /log-wifi as the
console program sends them, each simulated client its own address in
X-Real-IP; then the dashboard is signed in to, GET
/dashboard/api/diagnosis?range=24h read, and its verdicts scored (score.py).
Prints, per setting, the uploads accepted (refusals grouped by status and
message), the confusion matrix and F1 per cause, and at the end the figures
pooled over the seeds with the goals: macro-F1 >= 0.9 at 20 runs, at most
5 % of healthy access points blamed, every access point under the evidence
rule insufficient_data; judged on the held-out seeds, which the rules must
not be tuned on.

usage: run.py --server BUILD/service/lumora-server --buildings data/buildings.tsv
              [--seed N ...] [--set tuning|held-out|both] [--runs 10,20,50]
              [--verbose] [--misses] [--keep] [--self-test] [--check]
Only loopback is used. Exit status 1 when an upload was refused, a server
did not stop cleanly or its files stayed behind; with --check (the test
suite's use) also when the view answers other than 200 or 404, its answer
breaks its shape, an access point's runs or clients differ from the
uploads, or one under the evidence rule gets another verdict than
insufficient_data. The goals never decide the exit status.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model  # noqa: E402
import score  # noqa: E402
from service import Server  # noqa: E402

TUNING_SEEDS = [1, 2, 3]
HELD_OUT_SEEDS = [1001, 1002, 1003]
GOAL_MACRO_F1, GOAL_RUNS, GOAL_BLAMED = 0.9, 20, 0.05
DIAGNOSIS = "/dashboard/api/diagnosis?range=24h"


def official_buildings(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t")[1] for line in f if line.startswith("building\t")]


def one_setting(a, names, seed, runs):
    """Uploads one campus at `runs` per access point; returns the figures."""
    campus = model.Campus(seed, names)
    uploads, given = model.campus_uploads(campus, seed, runs)
    result = {"seed": seed, "runs": runs, "sent": len(uploads), "clients": len({u[0] for u in uploads}),
              "prefixes": len({u[0].rsplit(".", 1)[0] for u in uploads})}
    server = Server(a.server, keep=a.keep)
    try:
        server.start()
        result["accepted"], result["refusals"] = server.upload_all(uploads)
        result["stored"] = server.stored_runs()
        cookie = server.login()
        result["campus_status"] = server.get_json("/dashboard/api/campus?range=24h", cookie)[0]
        status, answer = server.get_json(DIAGNOSIS, cookie)
        result["status"] = status
        if status == 200 and isinstance(answer, dict):
            result["answer"] = answer
            result["shape"] = score.shape_problems(answer)
        else:
            result["reply"] = answer
    finally:
        result["exit"] = server.stop()
        result["removed"] = server.remove()
        result["work"] = server.work
    if "answer" in result:
        truth = {ap.bssid: ap.cause for ap in campus.aps}
        under = {ap.bssid for ap in campus.under}
        predicted, building_verdicts = score.verdicts(result["answer"])
        building_truth = {b: "uplink" if b in campus.uplink else "healthy" for b in campus.buildings}
        result["score"] = score.score(truth, under, predicted, building_truth, building_verdicts)
        listed = {x["bssid"].lower(): x for x in result["answer"].get("access_points", [])}
        result["counts_off"] = sum(1 for b, (n, k) in given.items()
                                   if b in listed and (listed[b].get("runs"), listed[b].get("clients")) != (n, k))
        result["truth"], result["under"], result["predicted"] = truth, under, predicted
    return result


def print_misses(r, out):
    """Every access point given another cause than its own, with the
    verdict's evidence: what to look at when tuning."""
    listed = {x["bssid"].lower(): x for x in r["answer"].get("access_points", [])}
    for bssid, cause in sorted(r["truth"].items(), key=lambda x: (x[1], x[0])):
        got = r["predicted"].get(bssid)
        if got != cause:
            x = listed.get(bssid, {})
            out(f"  miss: {cause} as {got}: {bssid}; {x.get('evidence', '')}")


def print_setting(r, out, verbose, misses=False):
    out(f"seed {r['seed']}, {r['runs']} runs per access point: {r['sent']} uploads from {r['clients']} clients "
        f"in {r['prefixes']} /24s; {r.get('accepted', 0)} accepted, {r.get('stored', '?')} stored")
    if r.get("campus_status") not in (None, 200):
        out(f"  GET /dashboard/api/campus?range=24h: {r['campus_status']} (the login did not hold)")
    for key, (n, example) in sorted(r.get("refusals", {}).items()):
        out(f"  refused {n} x {key}" + (f" (received {example[:80]}, ...)" if example else ""))
    if "score" in r:
        s = r["score"]
        out(f"  macro-F1 {s['macro_f1']:.3f}; healthy blamed {s['healthy_blamed'] * 100:.1f} % of {s['healthy']}; "
            f"under the evidence rule {s['under_ok']}/{s['under']} insufficient_data"
            + (f" (others: {', '.join(s['under_wrong'])})" if s["under_wrong"] else "")
            + f"; buildings {s['buildings_ok']}/{s['buildings']}; runs/clients differing from the uploads: "
            f"{r['counts_off']}")
        for problem, n in sorted(r["shape"].items()):
            out(f"  answer's shape: {n} x {problem}")
        if verbose:
            score.print_matrix(s, out)
        if misses:
            print_misses(r, out)
    elif r.get("status") == 404:
        out(f"  GET {DIAGNOSIS}: 404, this server has no diagnosis view; uploads checked, verdicts not scored")
    else:
        out(f"  GET {DIAGNOSIS}: {r.get('status')} {str(r.get('reply'))[:200]}")
    if r["exit"] != 0 or not r["removed"]:
        out(f"  server exit status {r['exit']}; files removed: {'yes' if r['removed'] else 'NO, ' + r['work']}")


def pooled(results):
    """The scores of several settings' access points taken together."""
    truth, under, predicted = {}, set(), {}
    for r in results:
        tag = f"{r['seed']}/"
        truth.update({tag + b: c for b, c in r["truth"].items()})
        under.update(tag + b for b in r["under"])
        predicted.update({tag + b: c for b, c in r["predicted"].items()})
    return score.score(truth, under, predicted)


def summary(name, results, runs_list, out, verbose):
    scored = [r for r in results if "score" in r]
    out(f"\n{name} seeds {', '.join(str(s) for s in sorted({r['seed'] for r in results}))}, pooled:")
    out(f"  {'runs/AP':>8}{'macro-F1':>10}{'healthy blamed':>16}{'under-evidence':>16}{'uploads accepted':>18}")
    figures = {}
    for runs in runs_list:
        rs = [r for r in results if r["runs"] == runs]
        sent, acc = sum(r["sent"] for r in rs), sum(r.get("accepted", 0) for r in rs)
        ss = [r for r in scored if r["runs"] == runs]
        if ss and len(ss) == len(rs):
            p = pooled(ss)
            figures[runs] = p
            out(f"  {runs:>8}{p['macro_f1']:>10.3f}{p['healthy_blamed'] * 100:>14.1f} %"
                f"{str(p['under_ok']) + '/' + str(p['under']):>16}{str(acc) + '/' + str(sent):>18}")
            if verbose:
                score.print_matrix(p, out)
        else:
            out(f"  {runs:>8}{'-':>10}{'-':>16}{'-':>16}{str(acc) + '/' + str(sent):>18}")
    return figures


def goals(figures, out):
    out("\ngoals (held-out seeds):")
    if GOAL_RUNS not in figures:
        out("  not judged: no verdicts were read at 20 runs per access point")
        return
    p = figures[GOAL_RUNS]
    out(f"  macro-F1 at {GOAL_RUNS} runs >= {GOAL_MACRO_F1}: {p['macro_f1']:.3f} "
        f"{'met' if p['macro_f1'] >= GOAL_MACRO_F1 else 'NOT met'}")
    blamed = ", ".join(f"{f['healthy_blamed'] * 100:.1f} % at {n}" for n, f in sorted(figures.items()))
    out(f"  healthy access points blamed at {GOAL_RUNS} runs <= {GOAL_BLAMED * 100:.0f} %: "
        f"{p['healthy_blamed'] * 100:.1f} % {'met' if p['healthy_blamed'] <= GOAL_BLAMED else 'NOT met'} ({blamed})")
    ok = all(f["under_ok"] == f["under"] for f in figures.values())
    out(f"  every access point under the evidence rule insufficient_data: "
        f"{sum(f['under_ok'] for f in figures.values())}/{sum(f['under'] for f in figures.values())} "
        f"{'met' if ok else 'NOT met'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server")
    ap.add_argument("--buildings")
    ap.add_argument("--seed", type=int, action="append", help="a seed (repeatable); instead of --set")
    ap.add_argument("--set", choices=["tuning", "held-out", "both"], default="both")
    ap.add_argument("--runs", default="10,20,50", help="runs per access point, comma-separated")
    ap.add_argument("--verbose", action="store_true", help="the confusion matrix of every setting")
    ap.add_argument("--misses", action="store_true", help="each wrongly judged access point and its evidence")
    ap.add_argument("--keep", action="store_true", help="keep each server's directory (database, log)")
    ap.add_argument("--self-test", action="store_true", help="check the scorer and exit")
    ap.add_argument("--check", action="store_true",
                    help="also fail on the answer's shape, its counts and the evidence rule")
    a = ap.parse_args()
    out = lambda s="": print(s, flush=True)  # noqa: E731
    if a.self_test:
        failures = score.self_test()
        for f in failures:
            out("self-test: " + f)
        out("self-test: " + ("FAILED" if failures else "the scorer is right"))
        return 1 if failures else 0
    if not a.server or not a.buildings:
        ap.error("--server and --buildings are required")
    names = official_buildings(a.buildings)
    runs_list = [int(x) for x in a.runs.split(",")]
    if a.seed:
        sets = [("chosen", a.seed)]
    else:
        sets = [s for s in (("tuning", TUNING_SEEDS), ("held-out", HELD_OUT_SEEDS))
                if a.set in (s[0], "both")]
    clean = True
    all_results = []
    for name, seeds in sets:
        results = []
        for seed in seeds:
            for runs in runs_list:
                r = one_setting(a, names, seed, runs)
                print_setting(r, out, a.verbose, a.misses)
                clean &= r.get("accepted") == r["sent"] == r.get("stored") and r["exit"] == 0 and r["removed"]
                if a.check:
                    clean &= r.get("status") in (200, 404) and (
                        "score" not in r or (not r["shape"] and not r["counts_off"] and
                                             r["score"]["under_ok"] == r["score"]["under"]))
                results.append(r)
        all_results.append((name, results))
    figures = {}
    for name, results in all_results:
        figures[name] = summary(name, results, runs_list, out, a.verbose)
    if "held-out" in figures:
        goals(figures["held-out"], out)
    elif figures:
        out("\n(goals are judged on the held-out seeds: --set held-out)")
    out(f"\nall uploads accepted and stored, every server stopped cleanly and its files removed"
        + (", the answers well-formed, counted as uploaded and the evidence rule kept" if a.check else "")
        + f": {'yes' if clean else 'NO'}")
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
