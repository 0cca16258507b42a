#!/usr/bin/env python3
"""Reads what run.sh left in the current directory (rss.tsv from rss.py, attack.json from
attack.py, figures.txt and the wrk outputs wrk_{info,query}_{alone,during}.txt) and prints the
resident set per attack phase, then the verdict table: each goal, what the run gave, and
whether it was met.

usage: verdict.py      (in run.sh's directory)
"""
import json
import re
from collections import Counter

PROGRAMS = ["registry", "usage"]


def read_figures():
    figures = {}
    with open("figures.txt") as f:
        for line in f:
            key, _, value = line.strip().partition(" ")
            figures[key] = value
    return figures


def read_rss():
    samples = []  # (time, name, rss KiB, hwm KiB, CPU seconds)
    with open("rss.tsv") as f:
        for line in f:
            t, name, rss, hwm, cpu = line.split()
            samples.append((float(t), name, int(rss), int(hwm), float(cpu)))
    return samples


def wrk_rate(path):
    """Requests per second and the failures wrk saw (non-2xx/3xx answers, socket errors)."""
    try:
        text = open(path).read()
    except OSError:
        return None, "no output"
    rate = re.search(r"^Requests/sec:\s*([0-9.]+)", text, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    problems = []
    if bad:
        problems.append(f"{bad.group(1)} non-2xx")
    if sock and sum(int(x) for x in sock.groups()):
        problems.append("socket errors " + "/".join(sock.groups()))
    return (float(rate.group(1)) if rate else None), ", ".join(problems)


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def classify(outcome, kind):
    """'ok', 'closed' (a header the server closed without answering) or 'bad'."""
    if outcome.isdigit():
        code = int(outcome)
        return "ok" if 400 <= code < 500 or code == 503 else "bad"
    if kind == "header" and outcome == "closed by server":
        return "closed"
    return "bad"


def main():
    figures = read_figures()
    samples = read_rss()
    attack = json.load(open("attack.json"))
    rss_goal = float(figures["rss_goal_mib"])
    rate_goal = float(figures["rate_goal"])
    load_max = float(figures["load_max"])

    # Resident set per phase.
    spans = [("before", 0, attack["begin"])]
    spans += [(p["shape"], p["from"], p["to"]) for p in attack["phases"]]
    spans += [("grace", attack["phases"][-1]["to"], attack["end"]),
              ("after", attack["end"], float("inf"))]
    print("\neach program's peak resident set (VmRSS) and CPU use (cores busy) per phase:")
    print(f"  {'phase':<10}" + "".join(f"{p:>24}" for p in PROGRAMS))
    for name, start, stop in spans:
        row = []
        for program in PROGRAMS:
            mine = [s for s in samples if s[1] == program and start <= s[0] < stop]
            if not mine:
                row.append("—")
                continue
            cores = ""
            if len(mine) > 1 and mine[-1][0] > mine[0][0]:
                cores = f"{(mine[-1][4] - mine[0][4]) / (mine[-1][0] - mine[0][0]):.2f} cores"
            row.append(f"{mib(max(s[2] for s in mine))}  {cores:>10}")
        print(f"  {name:<10}" + "".join(f"{v:>24}" for v in row))

    rows = []  # (check, goal, result, met)

    for program in PROGRAMS:
        hwm = max((s[3] for s in samples if s[1] == program), default=None)
        rows.append((f"{program}: peak RSS (VmHWM)", f"≤ {rss_goal:.0f} MiB",
                     mib(hwm) if hwm is not None else "no sample",
                     hwm is not None and hwm / 1024 <= rss_goal))
    for program in PROGRAMS:
        alive = figures.get(f"alive_{program}", "no")
        rows.append((f"{program}: alive at the end", "yes", alive, alive == "yes"))

    for kind, what in (("body", "attack bodies"), ("header", "attack headers")):
        counts, verdicts = Counter(), Counter()
        for route in attack["routes"].values():
            if route["kind"] != kind:
                continue
            for outcome, n in route["answers"].items():
                counts[outcome] += n
                verdicts[classify(outcome, kind)] += n
        shown = ", ".join(f"{k} ×{v}" for k, v in sorted(counts.items())) or "none"
        goal = "4xx/503 only" if kind == "body" else "4xx/503, or closed*"
        rows.append((f"{what}: answers", goal, shown,
                     verdicts["bad"] == 0 and sum(counts.values()) > 0))

    for path, name in (("GET /v1/info", "info"), ("GET /v1/certificates/{id}", "query")):
        alone, alone_bad = wrk_rate(f"wrk_{name}_alone.txt")
        during, during_bad = wrk_rate(f"wrk_{name}_during.txt")
        if alone and during is not None:
            ratio = during / alone
            result = f"{ratio:.2f} ({during:,.0f}/s ÷ {alone:,.0f}/s)"
        else:
            ratio, result = None, "no figure"
        problems = "; ".join(p for p in (alone_bad and f"alone: {alone_bad}",
                                         during_bad and f"during: {during_bad}") if p)
        if problems:
            result += f" [{problems}]"
        rows.append((f"plain {path}: during ÷ alone", f"≥ {rate_goal:.2f}", result,
                     ratio is not None and ratio >= rate_goal))

    load = float(figures["load"])
    rows.append(("load average at the start", f"< {load_max}", f"{load:.2f}",
                 load < load_max))

    print("\nverdict:")
    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    header = ("check", "goal", "result")
    print("  " + "  ".join(h.ljust(w) for h, w in zip(header, widths)) + "  met")
    for check, goal, result, met in rows:
        cells = (check, goal, result)
        print("  " + "  ".join(c.ljust(w) for c, w in zip(cells, widths)) + "  " +
              ("yes" if met else "NO"))
    print(f"  * a header that never ends is closed by the server's read time-out "
          f"({figures.get('read_timeout', '?')} s) without an answer: counted as "
          f"\"closed by server\", apart from the answers")
    missed = [r[0] for r in rows if not r[3]]
    print(f"  {len(rows) - len(missed)} of {len(rows)} goals met" +
          (f"; missed: {'; '.join(missed)}" if missed else ""))
    if load >= load_max:
        print(f"  WARNING: load average {load:.2f} at the start (goal < {load_max}): the machine "
              f"was not quiet, so these figures do not count; run again on a quiet machine")


if __name__ == "__main__":
    main()
