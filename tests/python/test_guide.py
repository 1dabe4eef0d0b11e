"""Runs every Python example of the user's guide (docs/guide.md) as a test.

How the guide is read, for whoever adds to it:

- Tests. Every subsection ("### Title") with ```python blocks is one test, named
  "section.subsection" after its headings: first its section's own blocks (those between
  the "## Title" heading and the section's first subsection), then its own, in order, in
  one fresh namespace, with a fresh temporary directory as the working directory. A
  section whose python blocks are all its own (no subsection has any) is one test. So a
  section's own blocks are the setup every subsection shares (imports, a model, a fit),
  and a subsection never depends on another. Blocks in other languages (```bash, ```cpp,
  ```json, ```text) are not run.
- Shown output. A ```text block that comes right after a ```python block (only blank
  lines between) is what that block prints; the test compares it with what the block
  wrote to standard output, line by line, trailing blanks ignored. Inside it, "..."
  stands for any text, also across lines (doctest's ELLIPSIS). A python block without a
  text block after it only has to run.
- Blocks that must fail. A block is marked as failing by its text block: one whose first
  line is "Traceback (most recent call last):". The block must raise, and the lines of
  that text block after the traceback header and its indented lines (conventionally one
  line "  ...") must match the exception as Python prints it, for example
  "vornak.ParameterError: parameter 'b' ..." or "ValueError: sigma must be > 0".
- Sizes. A fit at vornak's default sizes (4 chains of 500 warm-up and 1,000 kept draws)
  takes tens of milliseconds for the guide's models, so the examples keep the defaults a
  reader would use. An example whose model takes longer writes small sizes itself
  (chains=2, draws=200, n_samples=100, a few datasets), keeping every test within a
  second or two. Standard error (the progress line) is not checked.

Besides running the examples, the tables of priors and likelihood families are checked
against ModelBuilder itself: every method ending in "_prior" or "_likelihood" has a row
whose call matches its signature; each row's support and unconstrained coordinate, and
the parameterisation its distribution column states (written below in SciPy's terms),
are what the compiled model evaluates. The JSON specification the guide shows is the
example program's.
"""

import contextlib
import doctest
import inspect
import io
import json
import math
import re
import sys
import traceback
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import vornak

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"
TRACEBACK_HEADER = "Traceback (most recent call last):"


# ------------------------------------------------------------------ reading the guide


@dataclass
class Block:
    language: str  # the fence's info string, first word
    code: str
    line: int  # 1-based line of the block's first line of code
    output: str | None = None  # the text block shown after a python block, if any


def read_blocks(text):
    """The guide's code blocks in order, as (level-2 heading, level-3 heading, Block),
    each python block carrying the text block that follows it."""
    found = []
    section = subsection = None
    lines = text.splitlines()
    i = 0
    previous = None  # the last block, while only blank lines followed it
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section, subsection, previous = line[3:].strip(), None, None
        elif line.startswith("### "):
            subsection, previous = line[4:].strip(), None
        elif line.startswith("```"):
            language = line[3:].strip().split(" ")[0]
            start = i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            block = Block(language, "\n".join(lines[start:i]) + "\n", start + 1)
            if language == "text" and previous is not None and previous.language == "python":
                previous.output = block.code
                previous = None
            else:
                found.append((section, subsection, block))
                previous = block
        elif line.strip():
            previous = None
        i += 1
    return found


def read_tests(text):
    """The tests of the guide, as (name, [python Block]): one per subsection with python
    blocks, after its section's own blocks; one per section whose python blocks are all
    its own."""
    sections = {}  # section -> (its own blocks, {subsection: blocks}), in guide order
    for section, subsection, block in read_blocks(text):
        if section is None or block.language != "python":
            continue
        own, subsections = sections.setdefault(section, ([], {}))
        (own if subsection is None else subsections.setdefault(subsection, [])).append(block)
    tests = []
    for section, (own, subsections) in sections.items():
        if not subsections:
            tests.append((slug(section), own))
        for subsection, blocks in subsections.items():
            tests.append((f"{slug(section)}.{slug(subsection)}", own + blocks))
    return tests


def slug(title):
    return re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


TESTS = read_tests(GUIDE.read_text(encoding="utf-8"))


# ------------------------------------------------------------------ running the examples

CHECKER = doctest.OutputChecker()


def same_text(want, got):
    want = "\n".join(line.rstrip() for line in want.strip("\n").splitlines()) + "\n"
    got = "\n".join(line.rstrip() for line in got.strip("\n").splitlines()) + "\n"
    return CHECKER.check_output(want, got, doctest.ELLIPSIS), want, got


def expected_exception(output):
    """The exception lines of a traceback shown in the guide."""
    lines = output.strip("\n").splitlines()[1:]
    while lines and (lines[0].startswith(" ") or not lines[0].strip()):
        lines = lines[1:]
    return "\n".join(lines)


def run_block(block, namespace):
    code = compile(block.code, f"{GUIDE}:{block.line}", "exec")
    printed = io.StringIO()
    raises = block.output is not None and block.output.lstrip("\n").startswith(TRACEBACK_HEADER)
    where = f"the block at docs/guide.md line {block.line}"
    try:
        with contextlib.redirect_stdout(printed):
            exec(code, namespace)
    except Exception as error:  # noqa: BLE001 - the guide decides which errors it shows
        if not raises:
            raise
        shown = "".join(traceback.format_exception_only(type(error), error))
        ok, want, got = same_text(expected_exception(block.output), shown)
        assert ok, f"{where} raised\n{got}but the guide shows\n{want}"
        return
    assert not raises, f"{where} should raise, as the guide shows:\n{block.output}"
    if block.output is not None:
        ok, want, got = same_text(block.output, printed.getvalue())
        assert ok, f"{where} printed\n{got}\nbut the guide shows\n{want}"


@pytest.mark.parametrize("blocks", [blocks for _, blocks in TESTS], ids=[name for name, _ in TESTS])
@pytest.mark.filterwarnings("ignore:Passing a dict or None as alias_mapping:DeprecationWarning")
def test_guide_examples(blocks, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")  # plots in the examples draw off screen
    namespace = {"__name__": "guide"}
    try:
        for block in blocks:
            run_block(block, namespace)
    finally:
        if "matplotlib.pyplot" in sys.modules:
            sys.modules["matplotlib.pyplot"].close("all")


def _with_output(code, output):
    block = Block("python", code, 1)
    block.output = output
    return block


def test_collector_groups_blocks_and_checks_outputs_and_failures():
    text = "\n".join([
        "# Title", "```python", "before = 'any section'", "```",
        "## One", "```python", "x = 1", "print(x)", "```", "", "```text", "1", "```",
        "## Two", "```python", "shared = 2", "```",
        "### First", "```python", "raise ValueError('no')", "```",
        "```text", TRACEBACK_HEADER, "  ...", "ValueError: no", "```",
        "Some text.", "```text", "not an output", "```", "```bash", "make test", "```",
        "### Second", "```python", "print(shared)", "```",
        "### Third", "Nothing to run.",
        "## Three", "```json", "{}", "```",
    ])
    tests = read_tests(text)
    assert [(name, [(b.code, b.output, b.line) for b in blocks]) for name, blocks in tests] == [
        ("one", [("x = 1\nprint(x)\n", "1\n", 7)]),
        ("two.first", [("shared = 2\n", None, 16),
                       ("raise ValueError('no')\n", f"{TRACEBACK_HEADER}\n  ...\nValueError: no\n", 20)]),
        ("two.second", [("shared = 2\n", None, 16), ("print(shared)\n", None, 36)]),
    ]
    for _, blocks in tests:
        namespace = {}
        for block in blocks:
            run_block(block, namespace)

    traceback_shown = f"{TRACEBACK_HEADER}\n  ...\nValueError: no\n"
    with pytest.raises(AssertionError, match="should raise"):
        run_block(_with_output("x = 2\n", traceback_shown), {})
    with pytest.raises(AssertionError, match="but the guide shows"):
        run_block(_with_output("raise ValueError('yes')\n", traceback_shown), {})
    with pytest.raises(AssertionError, match="but the guide shows"):
        run_block(_with_output("print(2)\n", "1\n"), {})
    with pytest.raises(KeyError):
        run_block(_with_output("{}['k']\n", None), {})
    run_block(_with_output("print('a long line of text')\nprint('more')\n", "a long ... text\n...\n"), {})


# ------------------------------------------------------------------ the prior and likelihood tables


def table_rows(text, suffix):
    """The guide's table rows whose first cell is a call of a ModelBuilder method ending in
    `suffix`, as {method: (call, [other cells])}."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        match = re.fullmatch(r"`((\w+)\((.*)\))`", cells[0]) if line.startswith("|") else None
        if match and match.group(2).endswith(suffix):
            assert match.group(2) not in rows, f"two rows for {match.group(2)}"
            rows[match.group(2)] = (match.group(1), cells[1:])
    return rows


def builder_methods(suffix):
    return sorted(n for n in dir(vornak.ModelBuilder) if n.endswith(suffix) and not n.startswith("_"))


def shown_call(method):
    params = list(inspect.signature(getattr(vornak.ModelBuilder, method)).parameters.values())[1:]
    return f"{method}({', '.join(str(p) for p in params)})"


GUIDE_TEXT = GUIDE.read_text(encoding="utf-8")
PRIOR_ROWS = table_rows(GUIDE_TEXT, "_prior")
LIKELIHOOD_ROWS = table_rows(GUIDE_TEXT, "_likelihood")


@pytest.mark.parametrize("suffix, rows", [("_prior", PRIOR_ROWS), ("_likelihood", LIKELIHOOD_ROWS)])
def test_guide_tables_list_every_method_with_its_signature(suffix, rows):
    assert sorted(rows) == builder_methods(suffix)
    assert {m: call for m, (call, _) in rows.items()} == {m: shown_call(m) for m in rows}


# Each prior with the arguments used here, and the distribution the guide's table states
# for them, as SciPy writes it.
PRIOR_CASES = {
    "normal_prior": ((0.5, 2.0), stats.norm(0.5, 2.0)),
    "half_normal_prior": ((2.0,), stats.halfnorm(scale=2.0)),
    "exponential_prior": ((3.0,), stats.expon(scale=1 / 3.0)),
    "log_normal_prior": ((0.5, 0.8), stats.lognorm(s=0.8, scale=math.exp(0.5))),
    "student_t_prior": ((4.0, 1.0, 2.0), stats.t(4.0, 1.0, 2.0)),
    "uniform_prior": ((-1.0, 3.0), stats.uniform(-1.0, 4.0)),
    "bernoulli_prior": ((0.3,), stats.bernoulli(0.3)),
    "poisson_prior": ((2.5,), stats.poisson(2.5)),
    "gamma_prior": ((2.0, 4.0), stats.gamma(2.0, scale=1 / 4.0)),
    "beta_prior": ((2.0, 5.0), stats.beta(2.0, 5.0)),
    "vector_normal_prior": ((2, 0.5, 2.0), stats.norm(0.5, 2.0)),
}


def expit(u):
    return 1.0 / (1.0 + math.exp(-u))


def from_unconstrained(coordinate, args):
    """(value, log |d value / d u|) as functions of u, for the coordinates the table names;
    args are the prior's arguments, whose first two are the bounds of the interval form."""
    def interval(u):
        lower, upper = args[0], args[1]
        return lower + (upper - lower) * expit(u)

    forms = {
        "`x`": (lambda u: u, lambda u: 0.0),
        "`log(x)`": (math.exp, lambda u: u),
        "`logit(x)`": (expit, lambda u: math.log(expit(u) * (1 - expit(u)))),
        "`logit((x - lower) / (upper - lower))`": (
            interval,
            lambda u: math.log((args[1] - args[0]) * expit(u) * (1 - expit(u))),
        ),
    }
    assert coordinate in forms, f"unknown unconstrained coordinate {coordinate}"
    return forms[coordinate]


SUPPORTS = {
    "real line": lambda x: np.isfinite(x),
    "x > 0": lambda x: x > 0,
    "0 < x < 1": lambda x: (0 < x) & (x < 1),
    "lower < x < upper": None,  # depends on the prior's arguments
    "0 or 1": lambda x: (x == 0) | (x == 1),
    "0, 1, 2, …": lambda x: (x >= 0) & (x == np.floor(x)),
}


@pytest.mark.parametrize("method", sorted(PRIOR_CASES))
def test_guide_prior_rows_state_what_the_model_evaluates(method):
    assert sorted(PRIOR_CASES) == builder_methods("_prior")
    _, (_, support, coordinate) = PRIOR_ROWS[method]
    args, dist = PRIOR_CASES[method]
    b = vornak.ModelBuilder()
    getattr(b, method)("p", *args)
    draws = vornak.sample_prior_predictive(b.build(), n_samples=2000, seed=3)
    values = np.concatenate([v for v in draws.values()])
    inside = SUPPORTS[support] or (lambda x: (args[0] < x) & (x < args[1]))
    assert inside(values).all(), f"{method}: a prior draw outside {support}"

    if coordinate == "none: prior predictive only":
        with pytest.raises(ValueError, match="cannot be sampled with HMC/NUTS"):
            b.compile()
        assert values.mean() == pytest.approx(dist.mean(), abs=5 * dist.std() / math.sqrt(values.size))
        return
    to_value, log_jacobian = from_unconstrained(coordinate, args)
    model = b.compile()
    width = len(model.param_names)

    def reference(u):
        return sum(dist.logpdf(to_value(u)) + log_jacobian(u) for _ in range(width))

    def evaluated(u):
        return model.log_density({}, [u] * width)[0]

    for u in (-1.3, 0.2, 1.7):
        assert inside(np.array([to_value(u)])).all()
        # Differences, so that constants a prior leaves out (as the uniform does) cancel.
        assert evaluated(u) - evaluated(0.5) == pytest.approx(reference(u) - reference(0.5), rel=1e-9, abs=1e-12)


# Observed values inside each support the likelihood table names, and a value outside it.
OBSERVED = {
    "any real": ([-1.0, 0.2, 2.5], None),
    "0 or 1": ([0.0, 1.0, 1.0], 0.5),
    "0, 1, 2, …": ([0.0, 2.0, 5.0], 2.5),
    "y ≥ 0": ([0.0, 0.4, 2.0], -0.1),
    "y > 0": ([0.2, 1.0, 4.0], 0.0),
}
ETA = 0.3
LIKELIHOOD_CASES = {
    "normal_likelihood": ((1.5,), stats.norm(ETA, 1.5)),
    "bernoulli_logit_likelihood": ((), stats.bernoulli(expit(ETA))),
    "poisson_log_likelihood": ((), stats.poisson(math.exp(ETA))),
    "exponential_likelihood": ((), stats.expon(scale=math.exp(-ETA))),
    "log_normal_likelihood": ((1.5,), stats.lognorm(s=1.5, scale=math.exp(ETA))),
    "negative_binomial_likelihood": ((2.5,), stats.nbinom(2.5, 2.5 / (2.5 + math.exp(ETA)))),
}


@pytest.mark.parametrize("method", sorted(LIKELIHOOD_CASES))
def test_guide_likelihood_rows_state_what_the_model_evaluates(method):
    assert sorted(LIKELIHOOD_CASES) == builder_methods("_likelihood")
    _, (observed, _, _) = LIKELIHOOD_ROWS[method]
    scale, dist = LIKELIHOOD_CASES[method]
    inside, outside = OBSERVED[observed]
    b = vornak.ModelBuilder()
    getattr(b, method)("y_obs", ETA, *scale, "y")  # a constant predictor: a model without parameters
    model = b.compile()
    logpdf = dist.logpmf if hasattr(dist, "logpmf") else dist.logpdf
    assert model.log_density({"y": inside}, [])[0] == pytest.approx(logpdf(inside).sum(), rel=1e-9)
    if outside is not None:
        with pytest.raises(ValueError, match=f"requires .* observed values; found {outside:g} at index 1"):
            model.log_density({"y": [inside[0], outside]}, [])


def test_guide_json_specification_is_the_example_programs():
    shown = [json.loads(b.code) for _, _, b in read_blocks(GUIDE_TEXT) if b.language == "json"]
    assert shown == [json.loads((ROOT / "examples" / "regression.json").read_text(encoding="utf-8"))]


def test_guide_links_name_its_headings():
    def anchor(heading):  # as GitHub makes it
        return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")

    headings = {anchor(line.lstrip("#")) for line in GUIDE_TEXT.splitlines() if line.startswith("#")}
    links = set(re.findall(r"\]\(#([^)]+)\)", GUIDE_TEXT))
    assert links and links <= headings, sorted(links - headings)
