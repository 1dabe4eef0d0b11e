"""vornak beside nutpie, NumPyro, PyMC and rstan on the anchor models: 4 chains x
(1,000 warm-up + 1,000 draws), diagonal metric, target acceptance 0.8, median over
seeds of the minimum ArviZ bulk ESS per second of the sampling call. Each tool runs
in one long-lived process pinned to the same cores; the tools take turns in an order
rotated per seed; building and compiling a model (and any first-call cost) is timed
apart. A tool that is not installed is skipped and named. Prints the table of ESS per
second and vornak's ratio to the fastest peer.

    python side_by_side.py [--seeds 5] [--cores 0-3] [--tools vornak,nutpie,...] [--models 1,2,...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from anchor_data import ANCHORS  # noqa: E402

PEERS = ["nutpie", "NumPyro", "PyMC", "rstan"]
REGRESSIONS = ("logistic", "linear")


def worker(tool_name):
    """Answers one JSON request per line: {"model", "form", "seed"}."""
    import arviz as az
    import numpy as np

    from tools import TOOLS

    try:
        tool = TOOLS[tool_name]()
    except Exception as e:  # not installed, or its toolchain is missing
        print(json.dumps({"unavailable": f"{type(e).__name__}: {e}"}), flush=True)
        return
    print(json.dumps({"ready": True}), flush=True)
    prepared = {}
    for line in sys.stdin:
        req = json.loads(line)
        key = (req["model"], req["form"])
        compile_s = None
        try:
            if key not in prepared:
                maker, kind = ANCHORS[req["model"]]
                start = time.perf_counter()
                prepared[key] = tool.prepare(kind, maker(), req["form"])
                compile_s = time.perf_counter() - start
            idata, wall, gradients = tool.run(prepared[key], req["seed"])
            ess = az.ess(idata, method="bulk")
            min_ess = min(float(np.min(ess[v].values)) for v in ess.data_vars)
            print(json.dumps({"ess": min_ess, "wall": wall, "gradients": gradients, "compile": compile_s}), flush=True)
        except Exception as e:
            print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)


def start_worker(tool, cores):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", tool]
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd=HERE)
    hello = json.loads(proc.stdout.readline() or '{"unavailable": "the worker ended"}')
    if "unavailable" in hello:
        proc.wait()
        return None, hello["unavailable"]
    return proc, None


def ask(proc, model, form, seed):
    proc.stdin.write(json.dumps({"model": model, "form": form, "seed": seed}) + "\n")
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--cores", default="0-3", help="cores every tool is pinned to ('' for none)")
    parser.add_argument("--tools", default=",".join(["vornak"] + PEERS))
    parser.add_argument("--models", default="", help="1-based numbers of the anchor models, comma separated")
    args = parser.parse_args()
    names = list(ANCHORS)
    if args.models:
        names = [names[int(i) - 1] for i in args.models.split(",")]
    workers = {}
    for tool in args.tools.split(","):
        proc, why = start_worker(tool, args.cores)
        if proc is None:
            print(f"skipped {tool}: {why}")
        else:
            workers[tool] = proc
    print(f"load average before: {os.getloadavg()}", flush=True)
    # (model, form, tool) -> list of results per seed
    results = {}
    jobs = []
    for name in names:
        kind = ANCHORS[name][1]
        jobs.append((name, "matrix"))
        if kind in REGRESSIONS:
            jobs.append((name, "columns"))
    order = list(workers)
    for s in range(args.seeds):
        seed = 1000 + s
        rotated = order[s % len(order):] + order[:s % len(order)]
        for name, form in jobs:
            for tool in rotated:
                if form == "columns" and tool != "vornak":
                    continue
                r = ask(workers[tool], name, form, seed)
                results.setdefault((name, form, tool), []).append(r)
                if "error" in r:
                    print(f"{tool} on {name} ({form}), seed {seed}: {r['error']}", flush=True)
    for proc in workers.values():
        proc.stdin.close()
        proc.wait()
    print(f"load average after: {os.getloadavg()}")

    def median_rate(key):
        rs = [r for r in results.get(key, []) if "ess" in r]
        return statistics.median(r["ess"] / r["wall"] for r in rs) if rs else None

    def median_of(key, field):
        rs = [r[field] for r in results.get(key, []) if r.get(field) is not None]
        return statistics.median(rs) if rs else None

    tools = list(workers)
    head = f"{'model':38s}" + "".join(f"{t:>10s}" for t in tools) + f"{'fastest':>10s}{'vornak/x':>10s}{'columns/x':>10s}"
    print("\nminimum bulk ESS per second of the sampling call (median over seeds)")
    print(head)
    for name in names:
        rates = {t: median_rate((name, "matrix", t)) for t in tools}
        peers = {t: r for t, r in rates.items() if t != "vornak" and r}
        fastest = max(peers, key=peers.get) if peers else None
        row = f"{name:38s}" + "".join(f"{rates[t]:10.0f}" if rates[t] else f"{'-':>10s}" for t in tools)
        ratio = rates.get("vornak") / peers[fastest] if fastest and rates.get("vornak") else None
        columns = median_rate((name, "columns", "vornak"))
        cratio = columns / peers[fastest] if fastest and columns else None
        row += f"{fastest or '-':>10s}" + (f"{ratio:10.2f}" if ratio else f"{'-':>10s}")
        row += f"{cratio:10.2f}" if cratio else f"{'':>10s}"
        print(row)
    print("\nminimum bulk ESS per 1,000 gradients as each tool counts them (vornak with its warm-up, the peers"
          " their draws), and compile seconds (apart from the sampling call)")
    for name in names:
        cells = []
        for t in tools:
            ess, grads, comp = (median_of((name, "matrix", t), f) for f in ("ess", "gradients", "compile"))
            per = f"{1000 * ess / grads:.1f}" if ess and grads else "-"
            cells.append(f"{t} {per} / {comp:.1f}s" if comp is not None else f"{t} {per}")
        print(f"{name:38s} " + "; ".join(cells))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
