// Prediction methods of fitted graph models. Arguments are converted with the lock
// held, the core evaluates with it released, and each flat result list becomes its
// array without a copy.
#include "sampling/predictions.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/size_limit.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "sampling/generic_results.hpp"
#include "sampling/prediction_binding.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::fit_result {

// These docstrings are shared with the class definition in fit_result.cpp, which attaches each one
// to its method.
const char* const kPredictDoc =
    "predict($self, data=None, seed=42, expected=False, sizes=None)\n--\n\n"
    "Prediction preserving (chain, draw, observation) axes.";

const char* const kPosteriorPredictiveDoc =
    "posterior_predictive($self, n_samples=None, seed=42, data=None, expected=False, sizes=None)\n--\n\n"
    "Draw samples from the posterior predictive distribution.\n\n"
    "For each posterior draw (or a random subsample of `n_samples`), runs a\n"
    "forward pass through the model graph and simulates every likelihood's\n"
    "observations from its own family (normal, Bernoulli-logit,\n"
    "Poisson-log, exponential, log-normal or negative binomial).\n\n"
    "Parameters\n"
    "----------\n"
    "n_samples : int or None\n"
    "    How many posterior draws to use.  None = use all (chains \u00d7 draws).\n"
    "seed : int\n"
    "    RNG seed for the noise draws.\n"
    "data, sizes : dict or None\n"
    "    New predictor data or observation-dimension sizes; the training\n"
    "    data when both are omitted.\n"
    "expected : bool\n"
    "    Return each observation's mean instead of a simulated value.\n\n"
    "Returns\n"
    "-------\n"
    "dict[str, ndarray(n_samples, n_obs)]\n"
    "    One key per likelihood, named as it was declared.";

const char* const kLogLikelihoodDoc =
    "log_likelihood($self)\n--\n\n"
    "Pointwise log-likelihood for each observation in each posterior draw.\n\n"
    "Returns a dict of arrays with shape (chain, draw, obs), one per\n"
    "likelihood. This is the group ArviZ uses for LOO/WAIC workflows.";

const char* const kDeterministicsDoc =
    "deterministics($self, data=None, sizes=None)\n--\n\n"
    "Named deterministic draws, with (chain, draw[, observation]) axes.";

// The Python ValueError is set first and then captured into error_already_set, so throwing the
// result restores that exception with the kind prefixed to its message.
py::error_already_set shape_error(ShapeErrorKind kind) {
    const char* text = kind == ShapeErrorKind::Overflow ? "ShapeError/Overflow: arithmetic overflow"
                                                        : "ShapeError/IncompatibleShape: incompatible shapes";
    PyErr_SetString(PyExc_ValueError, text);
    return py::error_already_set();
}

// The shape must multiply exactly to the number of values. For example, {2, 500, 3} needs 3000
// values. Any mismatch raises IncompatibleShape, and the vector's buffer is handed to NumPy
// without a copy.
py::array_t<double> shaped(std::vector<double>&& values, std::initializer_list<std::uint64_t> shape) {
    constexpr auto kLargestAxis = static_cast<std::uint64_t>(std::numeric_limits<py::ssize_t>::max());
    const auto size = checked_product(std::span<const std::uint64_t>(shape.begin(), shape.size()));
    // The size of each axis is checked on its own: {2^63, 0} has a product of 0, which fits, but
    // its first axis cannot be a py::ssize_t, so it is still reported as Overflow.
    if (!size || std::ranges::any_of(shape, [](std::uint64_t n) { return n > kLargestAxis; }))
        throw shape_error(ShapeErrorKind::Overflow);
    if (*size != values.size()) throw shape_error(ShapeErrorKind::IncompatibleShape);
    // The narrowing to py::ssize_t keeps every value, because each axis was checked against the
    // largest py::ssize_t above.
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    return generic_results::adopt(std::move(values), std::move(dims));
}

namespace {

// Runs the core call with the interpreter lock released and Ctrl-C heard; its error
// raised as the module's exception once the lock is back.
template <class Call>
auto unlocked(Call&& call) -> typename std::invoke_result_t<Call>::value_type {
    // The call returns an expected-like value, and the function returns the type of its success
    // value; the error is thrown only after run_interruptible has taken the lock back.
    auto result = run_interruptible(std::forward<Call>(call));
    if (!result) throw errors::model_error(std::move(result.error()));
    return std::move(*result);
}

// Only the type is checked here; the full conversion runs last. Because of this, a data argument
// that is not a dict is reported in signature order, before a bad seed.
void check_data_argument(py::handle data) {
    if (!data.is_none()) args::dict(data, "data");
}

// If two keys convert to the same name, insert_or_assign keeps the later pair's size.
std::optional<PredictionSizes> read_sizes(py::handle value) {
    if (value.is_none()) return std::nullopt;
    py::dict dict = args::dict(value, "sizes");
    // A snapshot: converting a size may run code that changes the dict.
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
    // PyDict_Items returns null with a Python error set when it fails, and that error is rethrown
    // here.
    if (!items) throw py::error_already_set();
    PredictionSizes out;
    for (py::handle item : items) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        std::string name = args::key(pair[0], "sizes");
        const std::uint64_t size = args::u64(pair[1], "sizes");
        out.insert_or_assign(std::move(name), size);
    }
    return out;
}

// The graph for the data and sizes, then `evaluate` on it, both in the core.
template <class Evaluate>
auto on_prediction_graph(const ModelFit& fit, std::optional<DataInputs> data, std::optional<PredictionSizes> sizes,
                         Evaluate evaluate) {
    // The lambda returns the same expected type as evaluate, so a graph-building error passes
    // through unchanged. Building the graph and evaluating it both run without the lock, and the
    // data were already converted while it was held.
    return unlocked([&]() -> decltype(evaluate(std::declval<Graph>())) {
        auto graph = fit.prediction_graph(std::move(data), std::move(sizes));
        if (!graph) return std::unexpected(std::move(graph.error()));
        return evaluate(std::move(*graph));
    });
}

// One array per likelihood, names walked with the value lists up to the shorter.
template <class Shape>
py::dict per_likelihood(const ModelFit& fit, PredictiveDraws&& draws, Shape shape) {
    // An entry is produced only for indexes present in all three lists: names, value lists and
    // lengths.
    const auto& names = fit.model().likelihood_names;
    const std::size_t n = std::min({names.size(), draws.values.size(), draws.lengths.size()});
    py::dict out;
    for (std::size_t h = 0; h < n; ++h) out[py::str(names[h])] = shape(std::move(draws.values[h]), draws.lengths[h]);
    return out;
}

}  // namespace

// The conversions run in signature order, but the data dict is parsed last, after the cheaper
// scalar checks.
PredictArguments read_predict_arguments(py::handle data, py::handle seed, py::handle expected, py::handle sizes) {
    check_data_argument(data);
    PredictArguments out;
    out.seed = args::u64(seed, "seed");
    out.expected = args::boolean(expected, "expected");
    out.sizes = read_sizes(sizes);
    out.data = prediction_binding::prediction_inputs(data);
    return out;
}

// Every draw is used, so each array has the shape (chains, draws per chain, observations). For
// example, 4 chains × 1000 draws × 50 observations needs 200000 values; any other count raises
// IncompatibleShape.
py::dict predict(const ModelFit& fit, PredictArguments arguments) {
    const std::uint64_t seed = arguments.seed;
    const bool expected = arguments.expected;
    PredictiveDraws draws = on_prediction_graph(fit, std::move(arguments.data), std::move(arguments.sizes),
                                                [&](Graph graph) {
                                                    return fit.posterior_predictive(std::move(graph), std::nullopt,
                                                                                    seed, expected);
                                                });
    const std::uint64_t chains = fit.num_chains();
    const std::uint64_t per_chain = fit.num_draws();
    return per_likelihood(fit, std::move(draws), [&](std::vector<double>&& values, std::uint64_t n_obs) {
        return shaped(std::move(values), {chains, per_chain, n_obs});
    });
}

py::dict predict(const ModelFit& fit, py::handle data, py::handle seed, py::handle expected, py::handle sizes) {
    return predict(fit, read_predict_arguments(data, seed, expected, sizes));
}

// A None n_samples uses every draw. Otherwise the core picks n draws using the seed.
py::dict posterior_predictive(const ModelFit& fit, py::handle n_samples, py::handle seed, py::handle data,
                              py::handle expected, py::handle sizes) {
    const std::optional<std::uint64_t> n = args::optional(n_samples, "n_samples", args::u64);
    const std::uint64_t seed_value = args::u64(seed, "seed");
    check_data_argument(data);
    const bool expected_value = args::boolean(expected, "expected");
    std::optional<PredictionSizes> size_map = read_sizes(sizes);
    std::optional<DataInputs> inputs = prediction_binding::prediction_inputs(data);

    PredictiveDraws draws = on_prediction_graph(fit, std::move(inputs), std::move(size_map), [&](Graph graph) {
        return fit.posterior_predictive(std::move(graph), n, seed_value, expected_value);
    });
    // The leading axis is the number of draws the core actually returned, not n_samples.
    const std::uint64_t used = draws.draws.size();
    return per_likelihood(fit, std::move(draws), [&](std::vector<double>&& values, std::uint64_t n_obs) {
        return shaped(std::move(values), {used, n_obs});
    });
}

// n_obs is each list's length divided by chains × draws. For example, 4 chains × 1000 draws with
// 200000 values gives 50. A length that does not divide evenly makes shaped raise
// IncompatibleShape.
py::dict log_likelihood_dict(const ModelFit& fit, std::vector<std::vector<double>>&& values) {
    const auto& names = fit.model().likelihood_names;
    const std::uint64_t chains = fit.num_chains();
    const std::uint64_t per_chain = fit.num_draws();
    // Chains and draws come from in-memory lists, so their product cannot overflow.
    const std::uint64_t total = std::max<std::uint64_t>(chains * per_chain, 1);
    py::dict out;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t h = 0; h < n; ++h) {
        const std::uint64_t n_obs = values[h].size() / total;
        out[py::str(names[h])] = shaped(std::move(values[h]), {chains, per_chain, n_obs});
    }
    return out;
}

py::dict log_likelihood(const ModelFit& fit) {
    // No data or sizes arguments are taken, so the core computes the values from the fit alone,
    // with the lock released.
    return log_likelihood_dict(fit, unlocked([&] { return fit.log_likelihood(); }));
}

py::dict deterministics(const ModelFit& fit, py::handle data, py::handle sizes) {
    check_data_argument(data);
    std::optional<PredictionSizes> size_map = read_sizes(sizes);
    std::optional<DataInputs> inputs = prediction_binding::prediction_inputs(data);

    std::vector<DeterministicDraws> quantities = on_prediction_graph(
        fit, std::move(inputs), std::move(size_map), [&](Graph graph) { return fit.deterministics(graph); });
    const std::uint64_t chains = fit.num_chains();
    const std::uint64_t per_chain = fit.num_draws();
    py::dict out;
    for (DeterministicDraws& q : quantities) {
        // A length of 0 marks a quantity with one value per draw, which gets no observation axis;
        // any other length adds a trailing axis of that size.
        out[py::str(q.name)] = q.length == 0 ? shaped(std::move(q.values), {chains, per_chain})
                                             : shaped(std::move(q.values), {chains, per_chain, q.length});
    }
    return out;
}

}  // namespace vornak::bindings::fit_result
