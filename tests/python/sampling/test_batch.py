"""batch_sample, CompiledModel.sample_batch, BatchResult and BatchFit."""

import inspect

import numpy as np
import pytest

import vornak

QUIET = {"show_progress": False}
SMALL = {"draws": 60, "warmup": 60, **QUIET}
rng = np.random.default_rng(20)
X = np.linspace(-1.0, 1.0, 12)


def y_for(intercept, slope):
    return intercept + slope * X + rng.normal(0.0, 0.3, X.size)


def regression_spec(y):
    """Three parameters: intercept, slope and noise scale."""
    b = vornak.ModelBuilder(data={"x": X, "y": y})
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    b.normal_likelihood("y_obs", a + slope * "x", sigma, "y")
    return b.build()


def regression_model():
    b = vornak.ModelBuilder(data={"x": X, "y": y_for(0.0, 0.0)})
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    b.normal_likelihood("y_obs", a + slope * "x", sigma, "y")
    return b.compile()


def stable_cell_seed(seed, cell_id, purpose):
    """64-bit FNV-1a, written out here as the independent reference."""
    h = 0xCBF29CE484222325
    raw = cell_id.encode()
    for byte in b"vornak-cell-v1" + seed.to_bytes(8, "little") + len(raw).to_bytes(8, "little") + raw + purpose.encode():
        h = ((h ^ byte) * 0x100000001B3) % 2**64
    return h


def assert_same_run(batch_result, fit):
    a, b = batch_result.get_samples_2d(), fit.get_samples_2d()
    assert list(a) == list(b)
    for name in a:
        np.testing.assert_array_equal(a[name], b[name])
    assert batch_result.accept_rates == fit.accept_rates()
    assert batch_result.divergences_per_chain == fit.divergences()


# ------------------------------------------------------------------ batch_sample

DATA = [{"y": y_for(1.0, 2.0)}, {"y": y_for(-1.0, 0.5)}, {"y": y_for(0.0, -1.0)}]


@pytest.fixture(scope="module")
def three_models():
    return [(regression_spec(d["y"]), d) for d in DATA]


@pytest.mark.parametrize("seed", [42, 2**64 - 2**32 + 5])  # the second wraps from model 1 on
def test_batch_sample_model_i_is_a_single_fit_seeded_by_position(three_models, seed):
    results = vornak.batch_sample(three_models, seed=seed, **QUIET)
    assert len(results) == 3
    for i, ((spec, data), result) in enumerate(zip(three_models, results)):
        assert (result.chains, result.draws) == (1, 500)
        single = vornak.sample(spec, data, chains=1, draws=500, warmup=300, max_tree_depth=8,
                               seed=(seed + (i << 32)) % 2**64, **QUIET)
        assert_same_run(result, single)


def test_batch_sample_empty_and_argument_types(three_models):
    assert vornak.batch_sample([], **QUIET) == []
    spec, data = three_models[0]
    for models in ["ab", [spec], [(spec,)], [(spec, data, 1)], [[spec, data]], [(data, spec)], [(spec, [1.0])]]:
        with pytest.raises(TypeError, match="^argument 'models': "):
            vornak.batch_sample(models, **QUIET)
    with pytest.raises(OverflowError):
        vornak.batch_sample([], seed=2**64)
    with pytest.raises(TypeError, match="^argument 'show_progress': "):
        vornak.batch_sample([], show_progress=1)
    # The sampler options are checked before any model is compiled.
    with pytest.raises(ValueError, match="^chains must be >= 1$"):
        vornak.batch_sample([(spec, {"y": "not numbers"})], chains=0, **QUIET)


class OneArgError(Exception):
    pass


class TwoArgError(Exception):
    def __init__(self, code, detail):
        super().__init__(f"{code}: {detail}")


def raising(exc):
    """Data whose conversion runs user code that raises `exc`."""

    class Count(int):
        def __index__(self):
            raise exc

    return {"y": [Count(1)] * X.size}


@pytest.mark.parametrize(
    "data,raised,message",
    [
        (raising(OneArgError("bad value")), OneArgError, "dataset '1': bad value"),
        (raising(ValueError("bad value")), ValueError, "dataset '1': bad value"),
        # Classes that cannot be built from one message arrive unchanged.
        (raising(TwoArgError(7, "bad")), TwoArgError, "7: bad"),
        ({"y": X, "\ud800": [1.0]}, ValueError, "dataset '1': argument 'models': key '\\ud800' is not valid UTF-8"),
    ],
)
def test_model_that_fails_to_compile_raises_its_own_class(three_models, data, raised, message):
    models = list(three_models)
    models[1] = (models[1][0], data)
    with pytest.raises(raised) as caught:
        vornak.batch_sample(models, **QUIET)
    assert type(caught.value) is raised
    assert str(caught.value).startswith(message)


def test_discrete_prior_and_unbindable_data():
    b = vornak.ModelBuilder()
    b.bernoulli_prior("k", 0.5)
    with pytest.raises(ValueError, match="^dataset '0': Discrete prior parameter\\(s\\) \\[k\\]"):
        vornak.batch_sample([(b.build(), {})], **QUIET)

    counts = vornak.ModelBuilder(data={"y": [1.0, 2.0]})
    counts.poisson_log_likelihood("y_obs", counts.normal_prior("eta", 0.0, 1.0), "y")
    spec = counts.build()
    # Binding fails only in the core's validation: the model is a failed cell.
    with pytest.raises(ValueError, match="^dataset '1': ") as caught:
        vornak.batch_sample([(spec, {}), (spec, {"y": [-1.0, 2.0]})], **QUIET)
    assert "dataset '0'" not in str(caught.value)


def posterior_allocation_models():
    plain = regression_spec(DATA[0]["y"])
    b = vornak.ModelBuilder()
    tau = b.half_normal_prior("tau", 1.0)
    b.normal_prior("theta", 0.0, tau)  # non-centred: theta is derived from theta__raw
    return [(plain, {}), (b.build(), {})]


def test_batch_result_members_and_sharing():
    plain, derived = vornak.batch_sample(posterior_allocation_models(), draws=100, warmup=100, **QUIET)
    assert plain._posterior_allocations() == 1
    assert derived._posterior_allocations() == 2
    for cell in (plain, derived):
        first, second = cell.fit, cell.fit
        assert first is not second and isinstance(first, vornak.FitResult)
        assert cell._shares_posterior_with(first) and cell._shares_posterior_with(second)
        np.testing.assert_array_equal(first.get_samples()["tau" if cell is derived else "a"],
                                      cell.get_samples()["tau" if cell is derived else "a"])
    assert not plain._shares_posterior_with(derived.fit)
    with pytest.raises(TypeError, match="^argument 'fit': "):
        plain._shares_posterior_with(plain)
    with pytest.raises(TypeError, match="^argument 'other': "):
        plain._shares_data(plain.fit, "x")
    with pytest.raises(TypeError, match="^argument 'key': "):
        plain._shares_data(plain, 1)

    assert plain.accept_rate == pytest.approx(sum(plain.accept_rates) / len(plain.accept_rates))
    assert plain.divergences == sum(plain.divergences_per_chain)
    assert plain.summary() == plain.fit.summary()
    assert plain.diagnostics() == plain.fit.diagnostics()
    assert plain.transition_diagnostics() == plain.fit.transition_diagnostics()
    assert plain.mean() == plain.fit.mean() and plain.std() == plain.fit.std()
    assert list(derived.mean()) == ["tau", "theta"]

    # predict is FitResult's prediction on the same shared fit.
    for kwargs in [{}, {"seed": 5}, {"expected": True}, {"data": {"x": [0.0, 1.0]}}]:
        ours, theirs = plain.predict(**kwargs), plain.fit.predict(**kwargs)
        assert list(ours) == list(theirs) == ["y_obs"]
        np.testing.assert_array_equal(ours["y_obs"], theirs["y_obs"])
    assert plain.predict(data={"x": [0.0, 1.0]})["y_obs"].shape == (1, 100, 2)
    with pytest.raises(TypeError, match="^argument 'expected': "):
        plain.predict(expected=1)

    means = plain.mean()
    pieces = ", ".join(f"{name}={means[name]:.4f}" for name in ["a", "b", "sigma"])
    assert repr(plain) == f"BatchResult(1 chains \u00d7 100 draws, {pieces})"


MEMBERS = [
    ("_shares_data", "(other, key)",
     "Internal regression-test hook: compare immutable payload ownership without exposing addresses."),
    ("_posterior_allocations", "()",
     "Internal regression-test hook: how many distinct posterior sample trees\nthis cell retains. One when the "
     "display layer passes the raw draws\nthrough unchanged, two when a parameter is genuinely derived."),
    ("_shares_posterior_with", "(fit)",
     "Internal regression-test hook: whether `fit` reuses this cell's retained\nposterior rather than holding a "
     "copy of it. Compares ownership without\nexposing addresses."),
    ("fit", None, None),
    ("diagnostics", "()", ""),
    ("summary", "()", ""),
    ("transition_diagnostics", "()", ""),
    ("predict", "(data=None, seed=42, expected=False, sizes=None)", ""),
    ("get_samples_2d", "()", ""),
    ("mean", "()", ""),
    ("std", "()", ""),
    ("get_samples", "()", ""),
    ("chains", None, None),
    ("draws", None, None),
    ("accept_rate", None, None),
    ("accept_rates", None, None),
    ("divergences", None, None),
    ("divergences_per_chain", None, None),
]


def test_batch_result_class_rules():
    cls = vornak.BatchResult
    with pytest.raises(TypeError, match="^No constructor defined for BatchResult$"):
        cls()
    assert cls.__doc__ == ("One cell of a batch run: a fit whose posterior is shared, never copied,\n"
                           "with the `FitResult` its `fit` property returns.")
    names = [m[0] for m in MEMBERS]
    assert [name for name in vars(cls) if name in names] == names
    for name, params, doc in MEMBERS:
        member = getattr(cls, name)
        if params is None:
            assert isinstance(member, property)
            continue
        assert member.__text_signature__ == "($self" + (", " + params[1:] if params != "()" else ")")
        assert (member.__doc__ or "") == doc


def test_batch_sample_signature_and_docstring():
    f = vornak.batch_sample
    assert str(inspect.signature(f)) == (
        "(models, chains=1, draws=500, warmup=300, seed=42, sampler='nuts', step_size=0.0, target_accept=0.8, "
        "max_tree_depth=8, num_leapfrog_steps=15, show_progress=True, metric='auto')")
    paragraphs = f.__doc__.split("\n\n")
    assert len(paragraphs) == 3
    assert paragraphs[1] == (
        "Each entry in `models` is a (ModelSpec, data_dict) pair; the models need\n"
        "not share a structure. By default each gets 1 NUTS chain for throughput,\n"
        "but the batch runner can be configured to use multiple chains or\n"
        "fixed-step HMC when reliability matters more.")
    last = paragraphs[2]
    assert len(last.split("\n")) == 4
    for phrase in ["CompiledModel.sample_batch", "position_v0", "raise", "seed + (i << 32)"]:
        assert phrase in last


def test_registration_order():
    names = vornak.__all__
    order = ["FitResult", "BatchResult", "CompiledModel", "BoundModel", "BatchFit", "ParameterError"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names.index("sample") < names.index("batch_sample")


# ------------------------------------------------------------------ sample_batch

@pytest.fixture(scope="module")
def model():
    return regression_model()


PER_DATASET = [{"y": y_for(0.5 * i, 1.0 - 0.3 * i)} for i in range(6)]


def test_cell_id_draws_follow_the_id_and_equal_a_single_run(model):
    ids = ["north", "south", "east", "0"]
    data = PER_DATASET[:4]
    batch = model.sample_batch(data, ids=ids, seed=42, **SMALL)
    reordered = model.sample_batch(data[::-1], ids=ids[::-1], seed=42, **SMALL)
    for cell_id, d in zip(ids, data):
        np.testing.assert_array_equal(batch.get(cell_id).get_samples()["a"], reordered.get(cell_id).get_samples()["a"])
        single = model.sample(d, chains=1, seed=stable_cell_seed(42, cell_id, "fit"), max_tree_depth=8, **SMALL)
        assert_same_run(batch.get(cell_id), single)
    assert stable_cell_seed(42, "0", "fit") == 8836060606485572025


def test_position_seeds_follow_the_position(model):
    batch = model.sample_batch(PER_DATASET[:3], seed=9, seed_policy="position_v0", **SMALL)
    for p, d in enumerate(PER_DATASET[:3]):
        assert_same_run(batch[p], model.sample(d, chains=1, seed=9 + (p << 32), max_tree_depth=8, **SMALL))


def test_results_do_not_depend_on_threads_or_chunks(model):
    runs = [model.sample_batch(PER_DATASET, chains=2, threads=t, chunk_size=c, **SMALL) for t, c in [(1, 64), (4, 64), (4, 2)]]
    for run in runs[1:]:
        for a, b in zip(runs[0], run):
            for name, draws in a.get_samples_2d().items():
                np.testing.assert_array_equal(draws, b.get_samples_2d()[name])
            assert a.accept_rates == b.accept_rates


def test_shared_payloads_are_shared_not_copied(model):
    shared = {"x": X}
    batch = model.sample_batch([{"y": d["y"]} for d in PER_DATASET[:3]], shared=shared, threads=2, **SMALL)
    first, second = batch[0], batch[1]
    assert first._shares_data(second, "x")
    assert not first._shares_data(second, "y")
    assert not first._shares_data(second, "absent")
    # A BoundModel keeps its own payloads; its cell shares them with the binding.
    bound = model.bind(PER_DATASET[0])
    both = model.sample_batch([bound, bound], threads=2, **SMALL)
    assert both[0]._shares_data(both[1], "y")


def test_collect_and_raise_with_an_unbindable_dataset(model):
    datasets = [{"y": d["y"]} for d in PER_DATASET[:4]]
    datasets[2] = {"y": PER_DATASET[2]["y"], "x": X}  # repeats a shared key
    collected = model.sample_batch(datasets, shared={"x": X}, errors="collect", **SMALL)
    assert len(collected) == 4
    assert list(collected.errors) == ["2"]
    assert collected.errors["2"] == "ValueError: data key 'x' appears in both shared and per-dataset inputs"
    assert repr(collected) == "BatchFit(4 datasets, 1 failed)"
    with pytest.raises(ValueError, match="^dataset '2': ValueError: data key 'x'"):
        collected[2]
    with pytest.raises(ValueError, match="^dataset '2': ValueError: "):
        collected.get("2")
    with pytest.raises(ValueError, match="^dataset '2': ValueError: data key 'x'"):
        list(collected)
    assert collected[3].draws == 60
    with pytest.raises(ValueError, match="^dataset '2': ValueError: data key 'x'"):
        model.sample_batch(datasets, shared={"x": X}, **SMALL)

    # With one worker the cells start in request order: dataset 3 is named, not 5.
    datasets = [{"y": d["y"]} for d in PER_DATASET]
    datasets[3]["extra"] = [1.0]
    datasets[5]["other"] = [1.0]
    with pytest.raises(ValueError, match="^dataset '3': ValueError: unexpected data key 'extra'"):
        model.sample_batch(datasets, threads=1, **SMALL)


def test_init_entries(model):
    data = PER_DATASET[:3]
    with pytest.raises(ValueError, match="^initialization supplied for unknown dataset ID 'x'$"):
        model.sample_batch(data, init={"x": [[0.0, 0.0, 0.0]]}, **SMALL)
    with pytest.raises(TypeError, match="^argument 'init': "):
        model.sample_batch(data, init={1: [[0.0, 0.0, 0.0]]}, **SMALL)
    collected = model.sample_batch(data, init={"1": "abc", "2": [[0.1, 0.2, 0.3]], "0": [[0.1]]}, errors="collect",
                                   **SMALL)
    assert collected.errors == {
        # A failure inside the core keeps the core's text; one made here names its class.
        "0": "init must contain one finite unconstrained parameter vector per chain",
        "1": "ValueError: invalid init: TypeError: argument 'init': 'str' object cannot be converted to 'PySequence'"}
    assert collected[2].draws == 60
    with pytest.raises(ValueError, match="^dataset '1': ValueError: invalid init: TypeError: "):
        model.sample_batch(data, init={"1": None}, **SMALL)


@pytest.mark.parametrize(
    "kwargs,raised,message",
    [
        ({"chains": 0, "errors": "bad"}, ValueError, "chains must be >= 1"),
        ({"errors": "bad", "seed_policy": "bad"}, ValueError, "errors must be 'raise' or 'collect'"),
        ({"seed_policy": "bad", "ids": ["a"]}, ValueError, "seed_policy must be 'cell_id_v1' or 'position_v0'"),
        ({"ids": ["a"]}, ValueError, "ids length must equal datasets length"),
        ({"ids": ["a", "a"]}, ValueError, "dataset ids must be unique"),
        ({"threads": 0}, ValueError, "threads and chunk_size must be positive"),
        ({"chunk_size": 0}, ValueError, "threads and chunk_size must be positive"),
        ({"threads": 10**7}, ValueError, "could not build batch worker pool: "),
        ({"threads": 2**64 - 1}, ValueError, "could not build batch worker pool: "),
        ({"threads": 2**64}, OverflowError, None),
        ({"ids": "ab"}, TypeError, "argument 'ids': "),
        ({"ids": ["a", 1]}, TypeError, "argument 'ids': "),
        ({"shared": [1]}, TypeError, "argument 'shared': "),
        ({"init": [1]}, TypeError, "argument 'init': "),
        ({"errors": None}, TypeError, "argument 'errors': "),
        ({"chunk_size": -1}, OverflowError, None),
    ],
)
def test_sample_batch_refusals(model, kwargs, raised, message):
    with pytest.raises(raised) as caught:
        model.sample_batch(PER_DATASET[:2], **{**SMALL, **kwargs})
    if message is not None:
        assert str(caught.value).startswith(message)


def test_sample_batch_refuses_a_str_as_datasets(model):
    with pytest.raises(TypeError, match="^argument 'datasets': "):
        model.sample_batch("ab", **SMALL)


def test_batch_fit_access(model):
    batch = model.sample_batch(PER_DATASET[:3], **SMALL)
    assert batch.ids == ["0", "1", "2"] and batch.errors == {} and len(batch) == 3
    assert repr(batch) == "BatchFit(3 datasets, 0 failed)"
    np.testing.assert_array_equal(batch[-1].get_samples()["a"], batch[2].get_samples()["a"])
    np.testing.assert_array_equal(batch.get("1").get_samples()["a"], batch[1].get_samples()["a"])
    assert batch[0] is not batch[0]
    assert batch[0]._shares_posterior_with(batch[0].fit)
    assert [r.draws for r in batch] == [60, 60, 60]
    for index, raised, message in [(3, IndexError, "batch index out of range"), (-4, IndexError, "batch index out of range"),
                                   ("0", TypeError, "argument 'index': "), (2**63, OverflowError, None)]:
        with pytest.raises(raised) as caught:
            batch[index]
        if message is not None:
            assert str(caught.value).startswith(message)
    with pytest.raises(ValueError, match="^unknown dataset ID '9'$"):
        batch.get("9")
    with pytest.raises(TypeError, match="^argument 'id': "):
        batch.get(1)
    with pytest.raises(KeyError):
        with batch as same:
            assert same is batch
            raise KeyError("passes through")
    with pytest.raises(TypeError, match="^No constructor defined for BatchFit$"):
        vornak.BatchFit()
    assert vornak.BatchFit.__doc__ is None


def test_sample_batch_signature(model):
    assert str(inspect.signature(vornak.CompiledModel.sample_batch)) == (
        "(self, /, datasets, ids=None, shared=None, chains=1, draws=500, warmup=300, seed=42, sampler='nuts', "
        "step_size=0.0, target_accept=0.8, max_tree_depth=8, num_leapfrog_steps=15, show_progress=True, threads=1, "
        "chunk_size=64, errors='raise', seed_policy='cell_id_v1', init=None, metric='auto')")
    assert vornak.CompiledModel.sample_batch.__doc__ in (None, "")
    members = [n for n in vars(vornak.BatchFit) if n in ("ids", "errors", "get", "__enter__", "__exit__", "__len__",
                                                          "__getitem__", "__repr__")]
    assert members == ["ids", "errors", "get", "__enter__", "__exit__", "__len__", "__getitem__", "__repr__"]
