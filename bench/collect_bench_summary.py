#!/usr/bin/python3
"""Summary of the collection benchmark beside its goals (used by bench/run_collect_bench).

    collect_bench_summary.py <dir> <benchmark name>...

reads <dir>/<name>.json (Google Benchmark's JSON output) for each name and prints the agent's
CPU and wall time per pass beside the plain ODBC fetch, the ratio, the share of the
process-table sample, and the resident memory after pass 10 and pass 100.
"""

import json
import os
import sys

CPU_GOAL = 1.5
RSS_GOAL_KIB = 16 * 1024
FLAT_KIB = 64


def load(directory, names):
    runs = {}
    for name in names:
        path = os.path.join(directory, name + ".json")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred") or b.get("run_type", "iteration") != "iteration":
                    continue
                runs.setdefault(b["name"].split("/")[0], b)
    return runs


def per_pass(runs, name):
    b = runs[name]
    assert b["time_unit"] == "ms"
    return b["cpu_time"], b["real_time"]


def main(argv):
    runs = load(argv[1], argv[2:])
    if "BM_AgentPass" not in runs or "BM_PlainOdbcPass" not in runs:
        print("summary: a pass benchmark did not run (see its error above)")
        return 0
    agent = per_pass(runs, "BM_AgentPass")
    plain = per_pass(runs, "BM_PlainOdbcPass")
    ratio = agent[0] / plain[0]
    print()
    print("per pass               CPU ms   wall ms")
    print("agent pass           %8.2f  %8.2f" % agent)
    print("plain ODBC pass      %8.2f  %8.2f" % plain)
    print("CPU agent/plain: %.2f (goal <= %.1f: %s); wall agent/plain: %.2f"
          % (ratio, CPU_GOAL, "met" if ratio <= CPU_GOAL else "MISSED", agent[1] / plain[1]))
    if "BM_AgentProcessSample" in runs:
        sample = per_pass(runs, "BM_AgentProcessSample")
        rest = agent[0] - sample[0]
        print("  process-table sample (%d processes): %.2f ms CPU; the agent's pass without it:"
              " %.2f ms, %.2f times the plain fetch"
              % (runs["BM_AgentProcessSample"]["processes"], sample[0], rest, rest / plain[0]))
    if "BM_AgentCollectOpenConnection" in runs and "BM_PlainOdbcOpenConnection" in runs:
        print("  on an open connection: agent %.2f ms CPU, plain %.2f ms CPU"
              % (per_pass(runs, "BM_AgentCollectOpenConnection")[0],
                 per_pass(runs, "BM_PlainOdbcOpenConnection")[0]))
    print()
    print("resident memory KiB    pass 10  pass 100   anonymous 10, 100   processes 10, 100")
    for name, label in (("BM_AgentPass", "agent"), ("BM_PlainOdbcPass", "plain ODBC")):
        b = runs[name]
        print("%-20s %9d %9d   %9d %6d   %9d %6d"
              % (label, b["rss_pass10_KiB"], b["rss_pass100_KiB"], b["anon_pass10_KiB"],
                 b["anon_pass100_KiB"], b["processes_pass10"], b["processes_pass100"]))
    b = runs["BM_AgentPass"]
    growth = b["rss_pass100_KiB"] - b["rss_pass10_KiB"]
    print("agent under 16 MiB: %s; growth from pass 10 to 100: %+d KiB (flat within %d KiB: %s)"
          % ("met" if b["rss_pass100_KiB"] < RSS_GOAL_KIB else "MISSED", growth, FLAT_KIB,
             "met" if abs(growth) <= FLAT_KIB else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
