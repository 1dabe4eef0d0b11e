"""The example scripts beside the demo run at small sizes and print what they promise."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SCRIPTS = {
    "poisson_regression.py": "expected claims of new policies:",
    "hierarchical_logistic.py": "clinic  patients  recovered  baseline probability (94% interval)",
    "weibull_potential.py": "median lifetime: ",
}


def test_every_example_script_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py") if p.name != "demo.py") == sorted(SCRIPTS)


@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_example_script_runs(script):
    run = subprocess.run([sys.executable, str(EXAMPLES / script)], env={**os.environ, "VORNAK_EXAMPLE_DRAWS": "200"},
                         capture_output=True, text=True, timeout=300, check=False)
    assert run.returncode == 0, run.stderr
    assert "4 chains × 200 draws per chain" in run.stdout
    assert SCRIPTS[script] in run.stdout
