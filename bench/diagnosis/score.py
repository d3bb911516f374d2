"""Scores the service's verdicts against the campus's truth.

The seven causes are scored over the access points with enough evidence:
a confusion matrix (truth by row; the verdicts by column, with
insufficient_data and "missing", an access point the answer does not list),
precision, recall and F1 per cause, and their macro mean over the causes
that occur in the truth or in the verdicts. Healthy access points blamed:
those whose truth is healthy given any of the six faults. The access points
under the evidence rule are scored apart: each must get insufficient_data.
"""
from model import CAUSES, INSUFFICIENT

COLUMNS = CAUSES + [INSUFFICIENT, "missing"]
FAULTS = [c for c in CAUSES if c != "healthy"]


AP_MEMBERS = ["bssid", "building", "cause", "causes", "runs", "clients", "evidence", "fix", "worst_hours"]
BUILDING_CAUSES = ["uplink", "healthy", INSUFFICIENT]


def shape_problems(answer):
    """What in the diagnosis answer breaks its agreed shape, each kind of
    problem once with how often it occurs; empty when none."""
    seen = {}

    def problem(text):
        seen[text] = seen.get(text, 0) + 1

    if not isinstance(answer, dict):
        return {"the answer is not a JSON object": 1}
    aps = answer.get("access_points")
    if not isinstance(aps, list):
        problem("access_points is not a list")
        aps = []
    ranks = []
    for a in aps:
        if not isinstance(a, dict):
            problem("an access point is not an object")
            continue
        for m in AP_MEMBERS:
            if m not in a:
                problem(f"an access point has no {m}")
        if a.get("cause") not in CAUSES + [INSUFFICIENT]:
            problem(f"cause {str(a.get('cause'))[:40]!r} is none of the eight")
        causes = a.get("causes", [])
        if not isinstance(causes, list) or any(
                not isinstance(c, dict) or not isinstance(c.get("share"), (int, float)) or
                not 0 <= c["share"] <= 1 or c.get("cause") not in CAUSES for c in causes):
            problem("causes is not a list of {cause, share} with shares in 0..1")
        hours = a.get("worst_hours", [])
        if not isinstance(hours, list) or len(hours) > 3 or any(
                not isinstance(h, int) or not 0 <= h <= 23 for h in hours):
            problem("worst_hours is not up to three hours 0-23")
        ranks.append({"healthy": 1, INSUFFICIENT: 2}.get(a.get("cause"), 0))
    if ranks != sorted(ranks):
        problem("the access points are not ordered faults, then healthy, then insufficient_data")
    buildings = answer.get("buildings")
    if not isinstance(buildings, list):
        problem("buildings is not a list")
        buildings = []
    for b in buildings:
        if not isinstance(b, dict) or not isinstance(b.get("name"), str):
            problem("a building is not an object with a name")
        elif b.get("cause") not in BUILDING_CAUSES:
            problem(f"building cause {str(b.get('cause'))[:40]!r} is not uplink, healthy or insufficient_data")
    return seen


def verdicts(answer):
    """BSSID -> cause from the diagnosis answer; building -> cause (what
    breaks the shape is left out)."""
    aps = {a["bssid"].lower(): a.get("cause") for a in answer.get("access_points") or []
           if isinstance(a, dict) and isinstance(a.get("bssid"), str)}
    buildings = {b["name"]: b.get("cause") for b in answer.get("buildings") or []
                 if isinstance(b, dict) and isinstance(b.get("name"), str)}
    return aps, buildings


def score(truth, under, predicted, building_truth=None, building_verdicts=None):
    """truth: BSSID -> cause of every access point with enough evidence;
    under: the BSSIDs under the evidence rule; predicted: BSSID -> cause."""
    matrix = {t: {c: 0 for c in COLUMNS} for t in CAUSES}
    for bssid, t in truth.items():
        p = predicted.get(bssid, "missing")
        matrix[t][p if p in COLUMNS else "missing"] += 1
    per_cause = {}
    for c in CAUSES:
        tp = matrix[c][c]
        support = sum(matrix[c].values())
        said = sum(matrix[t][c] for t in CAUSES)
        if not support and not said:
            continue
        precision = tp / said if said else 0.0
        recall = tp / support if support else 0.0
        f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
        per_cause[c] = {"precision": precision, "recall": recall, "f1": f1, "support": support}
    macro = sum(v["f1"] for v in per_cause.values()) / len(per_cause) if per_cause else 0.0
    healthy = sum(matrix["healthy"].values())
    blamed = sum(matrix["healthy"][c] for c in FAULTS)
    under_ok = sum(1 for b in under if predicted.get(b) == INSUFFICIENT)
    out = {"matrix": matrix, "per_cause": per_cause, "macro_f1": macro,
           "healthy": healthy, "healthy_blamed": blamed / healthy if healthy else 0.0,
           "under": len(under), "under_ok": under_ok,
           "under_wrong": sorted({predicted.get(b, "missing") for b in under} - {INSUFFICIENT})}
    if building_truth is not None:
        bv = building_verdicts or {}
        out["buildings"] = len(building_truth)
        out["buildings_ok"] = sum(1 for b, t in building_truth.items() if bv.get(b) == t)
    return out


def print_matrix(s, out):
    short = {"coverage": "cover", "congestion": "congest", "bufferbloat": "bloat", "uplink": "uplink",
             "interference": "interf", "old_adapters": "old_ad", "healthy": "healthy",
             INSUFFICIENT: "insuff", "missing": "missing"}
    corner = "truth \\ verdict"
    out(f"  {corner:<14}" + "".join(f"{short[c]:>8}" for c in COLUMNS))
    for t in CAUSES:
        out(f"  {t:<14}" + "".join(f"{s['matrix'][t][c]:>8}" for c in COLUMNS))
    out(f"  {'cause':<14}{'precision':>10}{'recall':>8}{'F1':>7}{'APs':>6}")
    for c, v in s["per_cause"].items():
        out(f"  {c:<14}{v['precision']:>10.2f}{v['recall']:>8.2f}{v['f1']:>7.2f}{v['support']:>6}")


def self_test():
    """Scores a perfect answer and a known imperfect one; returns the
    failures (empty when the scorer is right)."""
    failures = []

    def check(name, got, want):
        if abs(got - want) > 1e-9:
            failures.append(f"{name}: {got} != {want}")

    truth = {f"02:00:00:00:00:{i:02x}": c for i, c in enumerate(CAUSES * 2)}
    under = {"02:00:00:00:01:00", "02:00:00:00:01:01"}
    perfect = dict(truth)
    perfect.update({b: INSUFFICIENT for b in under})
    s = score(truth, under, perfect)
    check("perfect macro F1", s["macro_f1"], 1.0)
    check("perfect healthy blamed", s["healthy_blamed"], 0.0)
    check("perfect under-evidence", s["under_ok"], 2)

    # Two coverage, two healthy, one congestion; one coverage called
    # healthy, one healthy called congestion, the congestion missing, one
    # under-evidence access point given a verdict.
    truth = {"a": "coverage", "b": "coverage", "c": "healthy", "d": "healthy", "e": "congestion"}
    predicted = {"a": "coverage", "b": "healthy", "c": "healthy", "d": "congestion", "u1": INSUFFICIENT,
                 "u2": "coverage"}
    s = score(truth, {"u1", "u2"}, predicted)
    # coverage: P 1, R 1/2, F1 2/3; healthy: P 1/2, R 1/2, F1 1/2;
    # congestion: P 0 (one said, wrong), R 0, F1 0.
    check("coverage F1", s["per_cause"]["coverage"]["f1"], 2 / 3)
    check("healthy F1", s["per_cause"]["healthy"]["f1"], 0.5)
    check("congestion F1", s["per_cause"]["congestion"]["f1"], 0.0)
    check("imperfect macro F1", s["macro_f1"], (2 / 3 + 0.5 + 0.0) / 3)
    check("imperfect healthy blamed", s["healthy_blamed"], 0.5)
    check("imperfect under-evidence", s["under_ok"], 1)
    check("missing counted", s["matrix"]["congestion"]["missing"], 1)
    if s["under_wrong"] != ["coverage"]:
        failures.append(f"under-evidence wrong verdicts: {s['under_wrong']}")
    if set(s["per_cause"]) != {"coverage", "healthy", "congestion"}:
        failures.append(f"causes scored: {sorted(s['per_cause'])}")

    good = {"access_points": [
        {"bssid": "a", "building": "B", "cause": "coverage", "causes": [{"cause": "coverage", "share": 0.61}],
         "runs": 12, "clients": 4, "evidence": "", "fix": "", "worst_hours": [8, 9, 14]},
        {"bssid": "b", "building": "B", "cause": INSUFFICIENT, "causes": [], "runs": 2, "clients": 1,
         "evidence": "", "fix": "", "worst_hours": []}], "buildings": [{"name": "B", "cause": "healthy"}]}
    if shape_problems(good):
        failures.append(f"a well-formed answer has problems: {shape_problems(good)}")
    bad = {"access_points": [dict(good["access_points"][1]), dict(good["access_points"][0], cause="slow",
                                                                      worst_hours=[25])],
           "buildings": [{"name": "B", "cause": "coverage"}]}
    want = {"cause 'slow' is none of the eight", "worst_hours is not up to three hours 0-23",
            "the access points are not ordered faults, then healthy, then insufficient_data",
            "building cause 'coverage' is not uplink, healthy or insufficient_data"}
    if set(shape_problems(bad)) != want:
        failures.append(f"a broken answer's problems: {sorted(shape_problems(bad))}")
    return failures
