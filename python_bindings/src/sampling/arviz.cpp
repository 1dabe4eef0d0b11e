// ArviZ export. Everything here runs with the interpreter lock held except the
// model evaluation of to_arviz; arrays are built once in their final layout.
#include "sampling/arviz.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors.hpp"
#include "module.hpp"
#include "sampling/generic_results.hpp"
#include "sampling/predictions.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::arviz {

// The first line, ending in "--", is the text signature with "$self" that inspect reads. It must
// match the parameters that to_arviz reads.
const char* const kToArvizDoc =
    "to_arviz($self, include_ppc=False, ppc_samples=None, ppc_seed=42, include_log_likelihood=True)\n--\n\n"
    "Convert to ArviZ's version-native inference container.\n\n"
    "Requires ArviZ (``pip install arviz``).\n\n"
    "Returns an ``arviz.InferenceData`` on ArviZ 0.x, or an ``xarray.DataTree`` on\n"
    "ArviZ 1.x, with the groups:\n\n"
    "- ``posterior``: (n_chains \u00d7 n_draws) arrays for every parameter;\n"
    "- ``sample_stats``: ``diverging`` (bool) and ``step_size`` per draw;\n"
    "- ``observed_data``: the fitted response vector for each likelihood;\n"
    "- ``log_likelihood``: (n_chains \u00d7 n_draws \u00d7 n_obs) pointwise values;\n"
    "- ``posterior_predictive``: predicted samples, only when include_ppc=True.\n\n"
    "``posterior_predictive`` uses the posterior's own ``(chain, draw, obs)`` axes:\n"
    "predictive draw (c, d) is the one generated from posterior draw (c, d), which\n"
    "LOO/PSIS and per-chain predictive diagnostics need.\n\n"
    "``ppc_samples`` thins the draw axis, keeping the same ``ppc_samples // n_chains``\n"
    "draw indices in every chain. The group's ``draw`` coordinate records which\n"
    "posterior draws they were, so\n"
    "``idata.posterior.sel(draw=idata.posterior_predictive.draw)`` recovers the\n"
    "matching parameters.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import arviz as az\n"
    ">>> idata = fit.to_arviz()\n"
    ">>> az.plot_trace(idata)\n"
    ">>> az.plot_pair(idata, divergences=True)\n"
    ">>> idata = fit.to_arviz(include_ppc=True)\n"
    ">>> az.plot_ppc(idata)";

// Takes the text before the first '.', removes one leading '+' and requires the rest to be all
// digits. For example, "0.17.1" gives 0, "1.0.0" gives 1, "+1.2" gives 1 and "2" gives 2, while
// "v1.0" and ".5" are refused.
std::uint64_t arviz_api_generation(py::handle arviz) {
    py::object version = arviz.attr("__version__");
    // Checked before the cast, so a version that is not a str gives a TypeError naming its type
    // instead of a cast error.
    if (!PyUnicode_Check(version.ptr()))
        raise(PyExc_TypeError, "arviz.__version__ must be a str, not " + type_name(version));
    const std::string text = version.cast<std::string>();
    std::string_view major(text);
    major = major.substr(0, major.find('.'));
    if (!major.empty() && major.front() == '+') major.remove_prefix(1);
    std::uint64_t generation = 0;
    // from_chars takes no sign for unsigned types, so "+-1" and "++1" fail here.
    const auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), generation);
    // The end check refuses partial numbers: for "1rc1.0", from_chars stops at 'r', so the version
    // is refused instead of being read as 1.
    if (major.empty() || error != std::errc() || end != major.data() + major.size())
        raise(PyExc_ValueError, fmt::format("cannot determine the ArviZ API generation from version '{}'", text));
    return generation;
}

// Generation 0 receives the groups as keyword arguments; any later generation receives the whole
// dict as one positional argument.
py::object arviz_from_groups_versioned(py::handle arviz, std::uint64_t generation, py::dict groups) {
    py::object from_dict = arviz.attr("from_dict");
    if (generation == 0) return from_dict(**groups);
    return from_dict(std::move(groups));
}

namespace {

// On generation 0 a group is an attribute of the container; on later generations it is an item of
// the tree, and its dataset is read from that node.
py::object group_dataset(std::uint64_t generation, py::handle container, const char* group) {
    if (generation == 0) return container.attr(group);
    py::object node = container[py::str(group)];
    return node.attr("dataset");
}

}  // namespace

void assign_posterior_predictive_draw_coords(std::uint64_t generation, py::handle container,
                                             std::span<const std::uint64_t> kept) {
    // The kept positions are copied into an int64 array so they can index the draw coordinate
    // values as an array.
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(kept.size()));
    std::int64_t* out = positions.mutable_data();
    for (std::size_t i = 0; i < kept.size(); ++i) out[i] = static_cast<std::int64_t>(kept[i]);

    py::object posterior = group_dataset(generation, container, "posterior");
    // The labels are read from the posterior's own draw coordinate, not taken from the positions
    // themselves. Positions {0, 5, 10} therefore pick whatever labels the posterior has at those
    // places.
    py::object selected = posterior.attr("coords")[py::str("draw")].attr("values")[positions];
    py::object predictive = group_dataset(generation, container, "posterior_predictive");
    // assign_coords returns a new dataset, so the result has to be stored back into the container
    // or it would be lost.
    py::object stamped = predictive.attr("assign_coords")(py::arg("draw") = selected);
    if (generation == 0) py::setattr(container, "posterior_predictive", stamped);
    else container[py::str("posterior_predictive")] = stamped;
}

namespace {

// Both arrays have shape (chains, draws) and follow the posterior's chain and draw order.
struct SamplerStats {
    py::array_t<double> step_size;  // (chain, draw) of the retained transitions
    py::array_t<bool> diverging;    // (chain, draw)
};

// The retained (post-warm-up) transitions of every chain, which must line up with
// the posterior draws one for one.
SamplerStats sampler_stats(const SampleResult& raw, std::uint64_t chains, std::uint64_t draws) {
    // The number of transition lists must equal the number of sample chains, or the rows could not
    // line up.
    if (raw.transitions.size() != chains)
        raise(PyExc_ValueError, fmt::format("Sampler telemetry has {} chains, but posterior samples have {} chains",
                                            raw.transitions.size(), chains));
    const auto c_dim = static_cast<py::ssize_t>(chains);
    const auto d_dim = static_cast<py::ssize_t>(draws);
    const std::vector<py::ssize_t> shape{c_dim, d_dim};
    SamplerStats out{py::array_t<double>(shape), py::array_t<bool>(shape)};
    double* step = out.step_size.mutable_data();
    bool* divergent = out.diverging.mutable_data();
    // The arrays are created from a shape alone, so both are filled with zeros before any cell is
    // written.
    std::fill(step, step + chains * draws, 0.0);
    std::fill(divergent, divergent + chains * draws, false);
    for (std::uint64_t c = 0; c < chains; ++c) {
        std::uint64_t kept = 0;
        for (const TransitionStats& t : raw.transitions[c]) {
            if (t.is_warmup) continue;
            // Writes stop at draws so extra transitions cannot run into the next chain's row. They
            // are still counted, so 1001 retained transitions with draws 1000 are reported as
            // 1001.
            if (kept < draws) {
                step[c * draws + kept] = t.step_size;
                divergent[c * draws + kept] = t.divergent;
            }
            ++kept;
        }
        // Too few transitions fail here too, so a row is never left partly filled with zeros.
        if (kept != draws)
            raise(PyExc_ValueError, fmt::format("Sampler telemetry for chain {} has {} posterior transitions, expected {}",
                                                c, kept, draws));
    }
    return out;
}

// Each likelihood's observed values, copied from the training binding's payloads.
py::dict observed_data(const ModelFit& fit) {
    // The heads' observed slots are structural, so the shared structure gives the same
    // heads as the graph carrying the training data, without copying that data.
    const std::vector<ObservationHead> heads = fit.model().graph->observation_heads();
    const auto& payloads = fit.training_binding().observation_payloads();
    const auto& names = fit.model().likelihood_names;
    py::dict out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Heads are matched to likelihood names by index, so having fewer heads than names raises
        // an error instead of reading past the end.
        if (i >= heads.size())
            raise(PyExc_ValueError, fmt::format("observation metadata for likelihood '{}' is unavailable", names[i]));
        const std::uint64_t slot = heads[i].observed_slot;
        // A slot that is out of range or has no payload raises an error naming the likelihood.
        if (slot >= payloads.size() || !payloads[slot])
            raise(PyExc_ValueError, fmt::format("observed payload for likelihood '{}' is unavailable", names[i]));
        const std::vector<double>& values = *payloads[slot];
        out[py::str(names[i])] = py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
    }
    return out;
}

}  // namespace

// All four arguments are converted before ArviZ is imported, so a bad argument is reported even
// when ArviZ is missing.
py::object to_arviz(const ModelFit& fit, py::handle include_ppc, py::handle ppc_samples, py::handle ppc_seed,
                    py::handle include_log_likelihood) {
    const bool with_ppc = args::boolean(include_ppc, "include_ppc");
    const std::optional<std::uint64_t> n_ppc = args::optional(ppc_samples, "ppc_samples", args::u64);
    const std::uint64_t seed = args::u64(ppc_seed, "ppc_seed");
    const bool with_log_likelihood = args::boolean(include_log_likelihood, "include_log_likelihood");

    // Imported before any model evaluation, so a missing ArviZ fails fast instead of after the
    // costly log-likelihood and predictive work.
    py::module_ az = py::module_::import("arviz");

    const SampleResult& raw = *fit.posterior();
    const std::uint64_t chains = raw.samples.size();
    const std::uint64_t draws = fit.num_draws();
    // Built before evaluation, so a mismatch between the transition record and the samples is
    // raised before any model work is done.
    SamplerStats stats = sampler_stats(raw, chains, draws);

    const bool has_likelihood = !fit.model().likelihood_names.empty();
    std::optional<std::vector<std::vector<double>>> log_likelihood;
    std::optional<PredictiveGrid> predictive;
    std::optional<ModelError> failure;
    // Runs only when the model has likelihoods and at least one of the two outputs is wanted.
    // Failures are stored in failure instead of thrown inside the lambda and are raised after it
    // returns; once the log-likelihood fails, the predictive draws are skipped.
    if (has_likelihood && (with_log_likelihood || with_ppc)) run_interruptible([&] {
        if (with_log_likelihood) {
            auto r = fit.log_likelihood();
            if (r) log_likelihood.emplace(std::move(*r));
            else failure.emplace(std::move(r.error()));
        }
        if (with_ppc && !failure) {
            auto r = fit.posterior_predictive_grid(n_ppc, seed);
            if (r) predictive.emplace(std::move(*r));
            else failure.emplace(std::move(r.error()));
        }
    });
    if (failure) throw errors::model_error(std::move(*failure));

    py::dict groups;
    // The posterior group comes from display_posterior, while the statistics above come from
    // posterior(); both use the same chain and draw axes.
    groups["posterior"] = generic_results::samples_by_chain(*fit.display_posterior());
    py::dict sample_stats;
    sample_stats["step_size"] = std::move(stats.step_size);
    sample_stats["diverging"] = std::move(stats.diverging);
    groups["sample_stats"] = std::move(sample_stats);
    // Without likelihoods there is no observed_data, log_likelihood or posterior_predictive group,
    // even when include_ppc is True.
    if (has_likelihood) {
        groups["observed_data"] = observed_data(fit);
        if (log_likelihood) groups["log_likelihood"] = fit_result::log_likelihood_dict(fit, std::move(*log_likelihood));
        if (predictive) {
            const auto& names = fit.model().likelihood_names;
            PredictiveDraws& simulated = predictive->draws;
            const std::uint64_t kept = predictive->positions.size();
            // Takes the smallest of the three counts, so heads missing from any list are dropped
            // instead of indexed past the end; with 2 names, 2 value sets and 2 lengths, all 2
            // heads are kept.
            const std::size_t n = std::min({names.size(), simulated.values.size(), simulated.lengths.size()});
            py::dict group;
            for (std::size_t h = 0; h < n; ++h)
                group[py::str(names[h])] =
                    fit_result::shaped(std::move(simulated.values[h]), {chains, kept, simulated.lengths[h]});
            groups["posterior_predictive"] = std::move(group);
        }
    }

    // The version is checked only now, so an unreadable ArviZ version is reported after the model
    // evaluation has already run.
    const std::uint64_t generation = arviz_api_generation(az);
    py::object container = arviz_from_groups_versioned(az, generation, std::move(groups));
    // The coordinates are set after the container is built, because the posterior's draw labels
    // are read from the container itself.
    if (predictive) assign_posterior_predictive_draw_coords(generation, container, predictive->positions);
    return container;
}

}  // namespace vornak::bindings::arviz
