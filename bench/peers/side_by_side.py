"""vornak beside nutpie, NumPyro, PyMC and rstan on the anchor models: 4 chains x
(1,000 warm-up + 1,000 draws), diagonal metric, target acceptance 0.8, median over
seeds of the minimum ArviZ bulk ESS per second of the sampling call. Each tool runs
in one long-lived process pinned to the same cores; the tools take turns in an order
rotated per seed; building and compiling a model (and any first-call cost) is timed
apart. Right after each timed call the tool makes a short call of the same model and
seed (4 chains x (10 + 10)), which measures its fixed cost per call: what a call
costs before and after its iterations (tracing, process start-up, conversions). ESS
per second is printed both raw and with that cost subtracted; vornak's ratio to the
fastest peer uses the subtracted figure for every tool alike. A tool that is not
installed is skipped and named; a tool that fails on a model gets one line naming the
tool, the model and the tool's own message.

    python side_by_side.py [--seeds 5] [--cores 0-3] [--tools vornak,nutpie,...] [--models 1,2,...]
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from anchor_data import ANCHORS  # noqa: E402
from tools import CHAINS, DRAWS, WARMUP  # noqa: E402

PEERS = ["nutpie", "NumPyro", "PyMC", "rstan"]
REGRESSIONS = ("logistic", "linear")
# The regressions' second form, each run by one tool only, and its column heading.
SECOND_FORMS = {"columns": ("vornak", "columns"), "glm": ("rstan", "rstan GLM")}
SHORT = (10, 10)  # warm-up iterations and draws per chain of the call that measures the fixed cost


def one_line(text, limit=800):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit] + " ..."


def worker(tool_name):
    """Answers one JSON request per line: {"model", "form", "seed", "warmup", "draws"}."""
    import arviz as az
    import numpy as np

    from tools import TOOLS

    try:
        tool = TOOLS[tool_name]()
    except Exception as e:  # not installed, or its toolchain is missing
        print(json.dumps({"unavailable": one_line(f"{type(e).__name__}: {e}")}), flush=True)
        return
    print(json.dumps({"ready": True, "version": tool.version}), flush=True)
    prepared = {}
    for line in sys.stdin:
        req = json.loads(line)
        key = (req["model"], req["form"])
        compile_s = None
        if key not in prepared:
            maker, kind = ANCHORS[req["model"]]
            start = time.perf_counter()
            try:
                model = tool.prepare(kind, maker(), req["form"])
                # A first call of its own, so that no timed call pays for what only the first one does.
                tool.run(model, 0, *SHORT)
            except Exception as e:
                print(json.dumps({"error": one_line(f"{type(e).__name__}: {e}"), "prepare": True}), flush=True)
                continue
            prepared[key] = model
            compile_s = time.perf_counter() - start
        try:
            idata, wall, gradients = tool.run(prepared[key], req["seed"], req["warmup"], req["draws"])
            min_ess = None
            if req["draws"] == DRAWS:
                ess = az.ess(idata, method="bulk")
                min_ess = min(float(np.min(ess[v].values)) for v in ess.data_vars)
            print(json.dumps({"ess": min_ess, "wall": wall, "gradients": gradients, "compile": compile_s}),
                  flush=True)
        except Exception as e:
            print(json.dumps({"error": one_line(f"{type(e).__name__}: {e}")}), flush=True)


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
    return proc, hello["version"]


def ask(proc, model, form, seed, warmup, draws):
    try:
        proc.stdin.write(json.dumps({"model": model, "form": form, "seed": seed, "warmup": warmup,
                                     "draws": draws}) + "\n")
        proc.stdin.flush()
        answer = proc.stdout.readline()
    except BrokenPipeError:
        answer = ""
    if not answer:
        return {"error": f"its process ended (exit status {proc.wait()})", "ended": True}
    return json.loads(answer)


def fixed_cost(full, short):
    """The fixed seconds of a call, from a full and a short call of the same model and seed
    taken as fixed cost + iterations x cost per iteration."""
    long_iters, short_iters = WARMUP + DRAWS, sum(SHORT)
    cost = (short["wall"] * long_iters - full["wall"] * short_iters) / (long_iters - short_iters)
    return min(max(cost, 0.0), short["wall"])


PROTOCOL = (
    f"{CHAINS} chains x ({WARMUP:,} warm-up + {DRAWS:,} draws), diagonal metric, target 0.8. Fixed per-call cost:"
    f" right after each timed call the tool runs the same model and seed for {CHAINS} chains x ({SHORT[0]} +"
    f" {SHORT[1]}); a tool's fixed cost on a model is the median over seeds of that call's time less its"
    " iterations' share at the timed call's rate. ESS per second is given raw and with the fixed cost"
    " subtracted; the ratio columns use the subtracted figure for"
    " every tool alike, vornak too. The regressions run in a second form for vornak (data by columns) and for"
    " rstan (its GLM functions bernoulli_logit_glm, normal_id_glm); the fastest peer is taken over every form.")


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
    workers, versions = {}, {}
    for tool in args.tools.split(","):
        proc, said = start_worker(tool, args.cores)
        if proc is None:
            print(f"skipped {tool}: {said}")
        else:
            workers[tool], versions[tool] = proc, said
    print(f"{PROTOCOL}\nversions: " + ", ".join(f"{t} {v}" for t, v in versions.items()))
    print(f"load average before: {os.getloadavg()}", flush=True)
    # (model, form, tool) -> list of (full call, short call) per seed
    results = {}
    jobs = []
    for name in names:
        kind = ANCHORS[name][1]
        jobs.append((name, "matrix"))
        if kind in REGRESSIONS:
            jobs += [(name, form) for form in SECOND_FORMS]
    order = list(workers)
    failed = set()  # (tool, model, form) that could not be prepared; tools whose process ended
    for s in range(args.seeds):
        seed = 1000 + s
        rotated = order[s % len(order):] + order[:s % len(order)]
        for name, form in jobs:
            for tool in rotated:
                if form != "matrix" and SECOND_FORMS[form][0] != tool or {tool, (tool, name, form)} & failed:
                    continue
                full = ask(workers[tool], name, form, seed, WARMUP, DRAWS)
                short = ask(workers[tool], name, form, seed, *SHORT) if "error" not in full else {}
                errors = [r["error"] for r in (full, short) if "error" in r]
                for error in errors:
                    print(f"{tool} failed on {name} ({form} form), seed {seed}: {error}", flush=True)
                if full.get("prepare"):
                    failed.add((tool, name, form))
                if full.get("ended") or short.get("ended"):
                    failed.add(tool)
                if errors:
                    continue
                results.setdefault((name, form, tool), []).append((full, short))
                print(f"seed {seed} {tool} on {name} ({form}): ESS {full['ess']:.0f} in {full['wall']:.2f} s,"
                      f" short call {short['wall']:.2f} s", file=sys.stderr, flush=True)
    for proc in workers.values():
        try:
            proc.stdin.close()
        except BrokenPipeError:  # the worker had ended
            pass
        proc.wait()
    print(f"load average after: {os.getloadavg()}")

    def median_cost(key):
        pairs = results.get(key, [])
        return statistics.median(fixed_cost(full, short) for full, short in pairs) if pairs else None

    def median_rate(key, subtracted):
        pairs = results.get(key, [])
        if not pairs:
            return None
        # One fixed cost per tool and model, the median over seeds: it does not depend on the seed,
        # and one short call is as noisy as the machine. A call no longer than it sampled too fast to see.
        cost = median_cost(key) if subtracted else 0.0
        return statistics.median(full["ess"] / (full["wall"] - cost) if full["wall"] > cost else math.inf
                                 for full, _ in pairs)

    def median_of(key, field):
        rs = [full[field] for full, _ in results.get(key, []) if full.get(field) is not None]
        return statistics.median(rs) if rs else None

    def cell(value, fmt, width=10):
        return f"{value:{fmt}}" if value is not None else f"{'-':>{width}s}"

    tools = list(workers)
    seconds = [(form, tool, heading) for form, (tool, heading) in SECOND_FORMS.items() if tool in workers]
    headings = "".join(f"{heading:>11s}" for _, _, heading in seconds)

    def second_cells(name, value, fmt):
        return "".join(cell(value((name, form, tool)), fmt, 11) for form, tool, _ in seconds)

    for subtracted in (True, False):
        if subtracted:
            print("\nminimum bulk ESS per second, fixed per-call cost subtracted (median over seeds);"
                  " the ratios use these figures for every tool alike, vornak too; inf: calls no longer than"
                  " the fixed cost")
            print(f"{'model':38s}" + "".join(f"{t:>10s}" for t in tools) + headings
                  + f"{'fastest':>11s}{'vornak/x':>10s}{'columns/x':>10s}")
        else:
            print("\nminimum bulk ESS per second of the whole sampling call, raw (median over seeds)")
            print(f"{'model':38s}" + "".join(f"{t:>10s}" for t in tools) + headings)
        for name in names:
            rates = {t: median_rate((name, "matrix", t), subtracted) for t in tools}
            row = f"{name:38s}" + "".join(cell(rates[t], "10.0f") for t in tools)
            row += second_cells(name, lambda key: median_rate(key, subtracted), "11.0f")
            if not subtracted:
                print(row)
                continue
            peers = {t: r for t, r in rates.items() if t != "vornak" and r}
            glm = median_rate((name, "glm", "rstan"), True)
            if glm:
                peers["rstan GLM"] = glm
            fastest = max(peers, key=peers.get) if peers else None
            # Against a peer whose sampling time is lost in its fixed cost no ratio can be told.
            told = fastest and math.isfinite(peers[fastest])
            columns = median_rate((name, "columns", "vornak"), True)
            ratio = rates["vornak"] / peers[fastest] if told and rates.get("vornak") else None
            cratio = columns / peers[fastest] if told and columns else None
            row += f"{fastest or '-':>11s}" + cell(ratio, "10.2f") + (cell(cratio, "10.2f") if cratio is not None else "")
            print(row)
    print("\nfixed per-call cost, seconds (median over seeds of the short call less its iterations' share)")
    print(f"{'model':38s}" + "".join(f"{t:>10s}" for t in tools) + headings)
    for name in names:
        print(f"{name:38s}" + "".join(cell(median_cost((name, "matrix", t)), "10.2f") for t in tools)
              + second_cells(name, median_cost, "11.2f"))
    print("\nminimum bulk ESS per 1,000 gradients as each tool counts them (vornak and rstan with their warm-up,"
          " the others their draws), and compile seconds (apart from the sampling call)")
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
