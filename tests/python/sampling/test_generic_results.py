"""Sampling results as Python objects: diagnostics dicts, draw arrays, telemetry."""

import math

import numpy as np
import pytest

t = pytest.importorskip("_vornak_test")

NAN = float("nan")
INF = float("inf")
KEYS = ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]


def test_diagnostics_list_keys_order_and_none_rules():
    rows = [
        ("a", 1.0, 2.0, -1.0, 3.0, 400.0, 350.0, 1.01, 0.05),
        ("b", NAN, INF, -INF, NAN, NAN, INF, INF, NAN),
        ("c", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, -INF, 0.0),
        ("d", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, NAN, 0.0),
    ]
    out = t.diagnostics_list(rows)
    assert [list(d) for d in out] == [KEYS] * 4
    assert out[0] == dict(zip(KEYS, rows[0]))
    # Every non-finite statistic is None, except an infinite r_hat.
    assert out[1] == {"name": "b", **{k: None for k in KEYS[1:]}, "r_hat": INF}
    assert out[2]["r_hat"] == -INF and isinstance(out[2]["r_hat"], float)
    assert out[3]["r_hat"] is None
    assert t.diagnostics_list([]) == []


@pytest.mark.parametrize(
    "chains,draws,comparison,available",
    [(1, 6, False, True), (2, 5, True, False), (4, 6, True, True), (0, 0, False, False)],
)
def test_sampler_stats(chains, draws, comparison, available):
    stats = t.sampler_stats("conjugate gibbs", chains, draws, "levels only")
    assert list(stats.items()) == [
        ("sampler", "conjugate gibbs"),
        ("chains", chains),
        ("draws", draws),
        ("divergences", None),
        ("acceptance_rate", None),
        ("numerical_failures", 0),
        ("diagnostic_coverage", "levels only"),
        ("r_hat_method", "rank-normalized folded split"),
        ("independent_chain_comparison", comparison),
        ("diagnostics_available", available),
    ]
    assert type(stats["independent_chain_comparison"]) is bool


# 2 chains x 3 draws of two parameters; value = 100*chain + 10*draw + parameter.
SAMPLES = [[[100 * c + 10 * d + k for k in range(2)] for d in range(3)] for c in range(2)]
NAMES = ["mu", "sigma"]


def test_flat_and_by_chain_draw_arrays():
    flat = t.result_view("flat", SAMPLES, NAMES)
    by_chain = t.result_view("by_chain", SAMPLES, NAMES)
    assert list(flat) == NAMES and list(by_chain) == NAMES
    np.testing.assert_array_equal(flat["mu"], [0, 10, 20, 100, 110, 120])
    np.testing.assert_array_equal(flat["sigma"], [1, 11, 21, 101, 111, 121])
    for name in NAMES:
        a = by_chain[name]
        assert a.shape == (2, 3) and a.dtype == np.float64 and a.flags.c_contiguous
        np.testing.assert_array_equal(a.reshape(-1), flat[name])
        # The joined draws are adopted by NumPy, not copied into it.
        assert flat[name].dtype == np.float64 and not flat[name].flags.owndata
        assert type(flat[name].base).__name__ == "PyCapsule"


def test_draw_arrays_without_chains_or_draws():
    assert t.result_view("by_chain", [], ["a"])["a"].shape == (0, 0)
    assert t.result_view("flat", [], ["a"])["a"].shape == (0,)
    assert t.result_view("by_chain", [[], []], ["a"])["a"].shape == (2, 0)


@pytest.mark.parametrize(
    "view,samples,message",
    [
        # A buffer sized from chain 0 would be overrun by a longer chain 1.
        ("by_chain", [[[1.0]], [[1.0], [2.0]]], "chain 1 has 2 draws, chain 0 has 1"),
        ("by_chain", [[[1.0], [2.0]], [[1.0]]], "chain 1 has 1 draws, chain 0 has 2"),
        ("by_chain", [[[1.0, 2.0]], [[1.0]]], "draw 0 of chain 1 holds 1 values, expected 2"),
        ("flat", [[[1.0, 2.0], [3.0]]], "draw 1 of chain 0 holds 1 values, expected 2"),
    ],
)
def test_malformed_draws_are_refused(view, samples, message):
    names = ["a"] if message.startswith("chain") else ["a", "b"]
    with pytest.raises(ValueError, match=message):
        t.result_view(view, samples, names)


def test_unequal_chains_still_join():
    assert list(t.result_view("flat", [[[1.0]], [[2.0], [3.0]]], ["a"])["a"]) == [1.0, 2.0, 3.0]


def test_named_values_pair_up_to_the_shorter_list():
    assert t.named_values(["a", "b", "c"], [1.0, 2.0]) == {"a": 1.0, "b": 2.0}
    assert t.named_values(["a"], [1.0, 2.0]) == {"a": 1.0}
    assert list(t.named_values(["z", "a"], [1.0, 2.0])) == ["z", "a"]


def test_mean_std_and_diagnostics_of_a_result():
    mean = t.result_view("mean", SAMPLES, NAMES)
    std = t.result_view("std", SAMPLES, NAMES)
    assert mean == pytest.approx({"mu": 60.0, "sigma": 61.0})
    assert std["mu"] == pytest.approx(np.std([0, 10, 20, 100, 110, 120], ddof=1))
    diagnostics = t.result_view("diagnostics", SAMPLES, NAMES)
    assert [d["name"] for d in diagnostics] == NAMES
    assert diagnostics[0]["mean"] == pytest.approx(60.0)


def transition(depth, accept, energy, step, leapfrog, warmup, accepted, divergent):
    return (depth, accept, energy, step, leapfrog, warmup, accepted, divergent)


CHAIN_KEYS = [
    "chain",
    "transitions",
    "warmup_transitions",
    "draw_transitions",
    "divergences",
    "accepted_transitions",
    "mean_accept_prob",
    "mean_energy_error",
    "max_abs_energy_error",
    "mean_step_size",
    "max_tree_depth",
    "total_leapfrog_steps",
]
TOTAL_KEYS = [
    "total_transitions",
    "total_warmup_transitions",
    "total_draw_transitions",
    "total_divergences",
    "total_leapfrog_steps",
    "mean_accept_prob",
    "mean_energy_error",
    "max_abs_energy_error",
    "chains",
]


def test_transition_diagnostics_layout_and_counts():
    nuts = [
        [
            transition(2, 0.5, 0.1, 0.5, 3, True, True, False),
            transition(3, 0.9, -0.4, 0.25, 7, False, True, False),
            transition(1, 0.1, INF, 0.25, 1, False, False, True),
        ],
        [transition(4, 1.0, 0.0, 1.0, 15, False, True, False)],
    ]
    out = t.result_view("transitions", [[], []], [], nuts)
    assert list(out) == TOTAL_KEYS
    assert [list(c) for c in out["chains"]] == [CHAIN_KEYS] * 2
    assert (out["total_transitions"], out["total_warmup_transitions"], out["total_draw_transitions"]) == (4, 1, 3)
    assert (out["total_divergences"], out["total_leapfrog_steps"]) == (1, 26)
    c0, c1 = out["chains"]
    assert (c0["chain"], c0["transitions"], c0["draw_transitions"], c0["accepted_transitions"]) == (0, 3, 2, 1)
    assert (c0["max_tree_depth"], c1["max_tree_depth"], c1["chain"]) == (3, 4, 1)
    assert c0["mean_step_size"] == pytest.approx(1 / 3) and c1["mean_accept_prob"] == 1.0
    # Non-finite telemetry passes through as floats.
    assert c0["max_abs_energy_error"] == INF and math.isinf(out["max_abs_energy_error"])
    assert all(type(out[k]) is int for k in TOTAL_KEYS[:5])


def test_static_hmc_has_no_tree_depth():
    hmc = [[transition(None, 0.8, 0.0, 0.1, 15, False, True, False)]] * 2
    out = t.result_view("transitions", [[], []], [], hmc)
    assert [c["max_tree_depth"] for c in out["chains"]] == [None, None]
