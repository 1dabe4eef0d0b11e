// The hierarchical mean classes: the model with its fit (the checks of programs,
// groups and names), the fit's draws and summaries, and the forecast's arrays by
// program, group and total with their means, quantiles and intervals.
#include "forecasting/hierarchical.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/format.hpp"
#include "module.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::hierarchical {

namespace fs = forecast_support;
using forecast_common::PathFamily;

namespace {

// ------------------------------------------------------------------ draw arrays

// Draws per chain, the same in every chain.
std::size_t common_draws(const HierarchicalMeanPosterior& posterior) {
    // With no chains the draw count is 0; otherwise chain 0 sets the count and every later chain
    // must match it, so a mismatch is reported with that chain's index before any array is sized.
    const std::size_t chains = posterior.chain_count();
    const std::size_t draws = chains == 0 ? 0 : posterior.draw_count(0);
    for (std::size_t c = 1; c < chains; ++c)
        if (posterior.draw_count(c) != draws) fs::detail::unequal_chain(c, posterior.draw_count(c), draws);
    return draws;
}

// (chains, draws): value(draw) of every draw.
template <class Value>
py::array_t<double> draw_values(const HierarchicalMeanPosterior& posterior, Value value) {
    // Filled row-major, so the value of draw d in chain c sits at c × draws + d in the (chains,
    // draws) output.
    const std::size_t chains = posterior.chain_count(), draws = common_draws(posterior);
    auto out = fs::detail::buffer(chains * draws);
    double* at = out.get();
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t d = 0; d < draws; ++d) *at++ = value(posterior.draw(c, d));
    return fs::detail::adopt(std::move(out), {chains, draws});
}

// (chains, draws, width): the `width` values row(draw) holds.
template <class Row>
py::array_t<double> draw_rows(const HierarchicalMeanPosterior& posterior, std::size_t width, Row row) {
    // width is fixed by the caller from the posterior's group or program count, and every draw's
    // row must hold exactly that many values; a mismatch is reported before the copy, and the copy
    // is skipped for width 0, where data() may be null.
    const std::size_t chains = posterior.chain_count(), draws = common_draws(posterior);
    auto out = fs::detail::buffer(chains * draws * width);
    double* at = out.get();
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t d = 0; d < draws; ++d, at += width) {
            const std::span<const double> values = row(posterior.draw(c, d));
            if (values.size() != width) fs::detail::unequal_width(c, d, values.size(), width);
            if (width != 0) std::memcpy(at, values.data(), width * sizeof(double));
        }
    return fs::detail::adopt(std::move(out), {chains, draws, width});
}

}  // namespace

// ------------------------------------------------------------------ the fit

std::string_view PyBayesianHierarchicalMeanFit::sampler() const { return "conjugate Gibbs"; }

std::string_view PyBayesianHierarchicalMeanFit::coverage() const { return "all retained hierarchical parameters"; }

DiagnosticsReport PyBayesianHierarchicalMeanFit::report() const { return posterior_.diagnostics(); }

// Uses the draw count of chain 0 only, with 0 for no chains; draw_values and draw_rows compare
// every chain against it.
fs::FitShape PyBayesianHierarchicalMeanFit::shape() const {
    const std::uint64_t chains = posterior_.chain_count();
    return {chains, chains == 0 ? 0 : posterior_.draw_count(0)};
}

py::dict PyBayesianHierarchicalMeanFit::posterior() const {
    using Draw = HierarchicalMeanPosteriorDraw;
    const HierarchicalMeanPosterior& p = posterior_;
    py::dict out;
    // The seven scalar entries share the (chains, draws) shape; each standard deviation is the
    // square root of the variance in the same draw, not a separate sample.
    out["population_mean"] = draw_values(p, [](const Draw& d) { return d.population_mean; });
    out["group_variance"] = draw_values(p, [](const Draw& d) { return d.group_variance; });
    out["program_variance"] = draw_values(p, [](const Draw& d) { return d.program_variance; });
    out["observation_variance"] = draw_values(p, [](const Draw& d) { return d.observation_variance; });
    out["group_sd"] = draw_values(p, [](const Draw& d) { return std::sqrt(d.group_variance); });
    out["program_sd"] = draw_values(p, [](const Draw& d) { return std::sqrt(d.program_variance); });
    out["observation_sd"] = draw_values(p, [](const Draw& d) { return std::sqrt(d.observation_variance); });
    // group_mean is (chains, draws, G) and program_mean is (chains, draws, P), with widths taken
    // from the posterior's counts.
    out["group_mean"] = draw_rows(p, p.group_count(), [](const Draw& d) { return d.group_means; });
    out["program_mean"] = draw_rows(p, p.program_count(), [](const Draw& d) { return d.program_means; });
    return out;
}

std::string PyBayesianHierarchicalMeanFit::summary_line() const {
    return "Sampler: conjugate Gibbs (acceptance and divergences unavailable)";
}

namespace {

// Wraps the text as an invalid-configuration error so that make_model's range checks raise the
// same exception type as other configuration failures.
BayesianForecastError invalid(std::string text) { return BayesianForecastError::invalid_configuration(std::move(text)); }

// Declared noreturn, so code after a failed check can rely on it: checked_group_count indexes
// used[g] only once g < P has been confirmed.
[[noreturn]] void refuse(const std::string& message) { throw errors::InferenceError::new_err(message); }

// ------------------------------------------------------------------ the model

PyBayesianHierarchicalMean make_model(py::handle group_prior_arg, py::handle program_prior_arg,
                                      py::handle observation_prior_arg, py::handle mean_arg,
                                      py::handle variance_arg) {
    HierarchicalMeanConfig c;
    // The three variance priors are converted first; each conversion error names its argument.
    c.group_variance_prior = fs::inverse_gamma_parameters(group_prior_arg, "group_variance_prior");
    c.program_variance_prior = fs::inverse_gamma_parameters(program_prior_arg, "program_variance_prior");
    c.observation_variance_prior = fs::inverse_gamma_parameters(observation_prior_arg, "observation_variance_prior");
    c.population_mean_prior = args::f64(mean_arg, "population_mean_prior");
    c.population_variance_prior = args::f64(variance_arg, "population_variance_prior");
    // NaN or infinite means are refused. The variance test is written as a negation so that NaN,
    // which makes every comparison false, is refused along with zero, negative and infinite
    // values.
    if (!std::isfinite(c.population_mean_prior))
        throw fs::bayesian_forecast_error(invalid("population mean prior must be finite"));
    if (!(std::isfinite(c.population_variance_prior) && c.population_variance_prior > 0.0))
        throw fs::bayesian_forecast_error(invalid("population variance prior must be finite and strictly positive"));
    return PyBayesianHierarchicalMean{c};
}

std::string model_repr(const PyBayesianHierarchicalMean& model) {
    const HierarchicalMeanConfig& c = model.config;
    using format::decimal;
    // Mirrors the constructor's keywords and prints every number through decimal, so the text
    // reads as a call with the model's priors.
    return fmt::format(
        "BayesianHierarchicalMean(population_mean_prior={}, population_variance_prior={}, "
        "group_variance_prior=({}, {}), program_variance_prior=({}, {}), observation_variance_prior=({}, {}))",
        decimal(c.population_mean_prior), decimal(c.population_variance_prior), decimal(c.group_variance_prior.shape),
        decimal(c.group_variance_prior.scale), decimal(c.program_variance_prior.shape),
        decimal(c.program_variance_prior.scale), decimal(c.observation_variance_prior.shape),
        decimal(c.observation_variance_prior.scale));
}

// A names argument: None, or a sequence of str (a single str is refused).
std::optional<std::vector<std::string>> names_argument(py::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    // Any sequence is read into a tuple first; each item must convert to str, with errors naming
    // the argument.
    const py::tuple items = args::sequence(value, name);
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const py::handle item : items) names.push_back(args::str(item, name));
    return names;
}

// The given names, checked for their count and uniqueness, or `count` names made
// from `pattern`.
std::vector<std::string> names_or_default(std::optional<std::vector<std::string>> given, const char* name,
                                          std::size_t count, const char* pattern) {
    // Without given names, count names are made from the pattern and the index: "program_{}" with
    // count 3 gives program_0, program_1 and program_2. fmt::runtime is needed because the pattern
    // is not a compile-time format string.
    if (!given) {
        std::vector<std::string> names;
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format(fmt::runtime(pattern), i));
        return names;
    }
    // Given names must match the count exactly and hold no duplicate; the set keeps views into the
    // given strings, which stay in place until they are moved out after the loop.
    if (given->size() != count) refuse(fmt::format("{} must contain exactly {} entries", name, count));
    std::unordered_set<std::string_view> seen;
    for (const std::string& entry : *given)
        if (!seen.insert(entry).second) refuse(fmt::format("{} entries must be unique", name));
    return std::move(*given);
}

// G, once every entry of the group index names one of the P programs' possible groups
// and every group from 0 to the largest holds a program. Entries are compared with P
// before anything is sized by them.
std::size_t checked_group_count(const std::vector<std::uint64_t>& group_index) {
    // Worked cases with P programs: [0, 2, 0] with P 3 marks groups 0 and 2, so G is 3 but group 1
    // is empty and refused; [1, 0, 1] gives G 2; [3] with P 1 is refused before used[3] is
    // touched; an empty index gives G 0, since all_of over no entries holds. G never exceeds P
    // because every entry is below P.
    const std::size_t programs = group_index.size();
    const char* const message = "group indices must be contiguous from zero with no empty groups";
    std::vector<char> used(programs, 0);
    std::size_t groups = 0;
    for (const std::uint64_t g : group_index) {
        if (g >= programs) refuse(message);
        used[g] = 1;
        groups = std::max<std::size_t>(groups, g + 1);
    }
    // Only flags up to the largest group are checked; flags from G onward are always 0 and
    // ignored.
    if (!std::all_of(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(groups), [](char u) { return u != 0; }))
        refuse(message);
    return groups;
}

py::object fit(const PyBayesianHierarchicalMean& model, py::handle series_arg, py::handle group_index_arg,
               py::handle program_names_arg, py::handle group_names_arg, py::handle chains_arg, py::handle draws_arg,
               py::handle warmup_arg, py::handle thin_arg, py::handle seed_arg) {
    std::vector<std::vector<double>> series;
    // series may be any iterable; each item becomes its own real vector, named series[i] in
    // errors, so programs can have different lengths.
    for (const py::handle item : py::iter(series_arg))
        series.push_back(fs::real_vector(item, fmt::format("series[{}]", series.size())));
    const py::tuple index_items = args::sequence(group_index_arg, "group_index");
    std::vector<std::uint64_t> group_index;
    group_index.reserve(index_items.size());
    // Each index entry must convert to an unsigned 64-bit integer, so negative group numbers are
    // refused at conversion.
    for (const py::handle item : index_items) group_index.push_back(args::u64(item, "group_index"));
    auto program_names = names_argument(program_names_arg, "program_names");
    auto group_names = names_argument(group_names_arg, "group_names");
    HierarchicalMeanConfig config = model.config;
    config.chains = args::u64(chains_arg, "chains");
    config.draws = args::u64(draws_arg, "draws");
    config.warmup = args::u64(warmup_arg, "warmup");
    config.thin = args::u64(thin_arg, "thin");
    config.seed = args::u64(seed_arg, "seed");

    // Every argument is converted before any relation between them is checked; this length check
    // comes before checked_group_count so the group index and the program names both count P
    // programs.
    if (group_index.size() != series.size()) refuse("series and group_index must have the same length");
    const std::size_t groups = checked_group_count(group_index);
    // Program names default to program_0 onward, one per series; group names default to group_0
    // onward, one per group found in the index.
    std::vector<std::string> programs =
        names_or_default(std::move(program_names), "program_names", series.size(), "program_{}");
    std::vector<std::string> group_labels = names_or_default(std::move(group_names), "group_names", groups, "group_{}");

    // The lock is released only for the core fit; every Python conversion and check has finished
    // before it.
    HierarchicalMeanPosterior posterior =
        fs::unlocked([&] { return vornak::hierarchical::fit_hierarchical_mean(series, group_index, config); });
    // The fit keeps the names and the full configuration, including the schedule, which the warmup
    // and thin properties read back.
    return py::cast(
        PyBayesianHierarchicalMeanFit(std::move(posterior), std::move(programs), std::move(group_labels), config));
}

// ------------------------------------------------------------------ fit members

std::uint64_t total_observed(const PyBayesianHierarchicalMeanFit& fit) {
    const auto& counts = fit.core().observed_counts();
    // std::accumulate sums in the type of its initial value, so the total is an unsigned 64-bit
    // count whatever the element type of observed_counts.
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// The forecast object is given the fit's program and group names for its own name properties.
py::object forecast(const PyBayesianHierarchicalMeanFit& fit, py::handle steps_arg, py::handle seed_arg) {
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    // The fit is immutable, so reading it without the lock is safe.
    return py::cast(PyBayesianHierarchicalForecast{fs::unlocked([&] { return fit.core().forecast(steps, seed); }),
                                                   fit.program_names(), fit.group_names()});
}

std::string fit_repr(const PyBayesianHierarchicalMeanFit& fit) {
    const fs::FitShape shape = fit.shape();
    // chains and draws come from shape(), so draws is chain 0's count.
    return fmt::format("BayesianHierarchicalMeanFit(chains={}, draws={}, programs={}, groups={}, observations={})",
                       shape.chains, shape.draws, fit.core().program_count(), fit.core().group_count(),
                       total_observed(fit));
}

// ------------------------------------------------------------------ forecast arrays

using Forecast = PyBayesianHierarchicalForecast;

// P is read from the forecast's group index, one entry per program, and steps from its horizon;
// every (P, steps) summary is checked against these.
std::size_t programs_of(const Forecast& f) { return f.paths.group_index.size(); }
std::size_t steps_of(const Forecast& f) { return f.paths.horizon; }

// (chains, draws, rows, steps) from per-draw blocks of rows x steps values, row-major:
// one block copy per draw.
py::array_t<double> block_array(const PathFamily& blocks, std::size_t rows, std::size_t steps) {
    // Every block must hold rows × steps values, checked for all draws before the buffer is
    // allocated. With rows 2 and steps 3 a block is p0s0, p0s1, p0s2, p1s0, p1s1, p1s2, so one
    // copy per draw keeps rows and steps in row-major order.
    const std::size_t chains = blocks.size(), draws = fs::detail::common_draws(blocks), width = rows * steps;
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t d = 0; d < draws; ++d)
            if (blocks[c][d].size() != width) fs::detail::unequal_width(c, d, blocks[c][d].size(), width);
    auto out = fs::detail::buffer(chains * draws * width);
    double* at = out.get();
    // With width 0 nothing is copied, but the output still has its (chains, draws, rows, steps)
    // shape with zero entries.
    if (width != 0)
        for (const auto& chain : blocks)
            for (const auto& block : chain) {
                std::memcpy(at, block.data(), width * sizeof(double));
                at += width;
            }
    return fs::detail::adopt(std::move(out), {chains, draws, rows, steps});
}

// (chains, draws, P, steps): each program's expected level in every step.
py::array_t<double> state_samples(const Forecast& f) {
    // Each draw holds one level per program, not per step, and the level is repeated over the
    // steps: with P 2 and steps 3, levels a and b give a, a, a, b, b, b. fill_n returns the end of
    // what it wrote, which moves the pointer on.
    const PathFamily& levels = f.paths.state_paths;
    const std::size_t chains = levels.size(), draws = fs::detail::common_draws(levels);
    const std::size_t programs = programs_of(f), steps = steps_of(f);
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t d = 0; d < draws; ++d)
            if (levels[c][d].size() != programs) fs::detail::unequal_width(c, d, levels[c][d].size(), programs);
    auto out = fs::detail::buffer(chains * draws * programs * steps);
    double* at = out.get();
    for (const auto& chain : levels)
        for (const auto& level : chain)
            for (const double value : level) at = std::fill_n(at, steps, value);
    return fs::detail::adopt(std::move(out), {chains, draws, programs, steps});
}

// P x steps values the core computed, program after program, as a (P, steps) array
// that takes them over.
py::array_t<double> by_program(std::vector<double>&& values, const Forecast& f) {
    // The core's summary must hold P × steps values in program-major order; any other size raises
    // before the values are handed to the array.
    const std::size_t programs = programs_of(f), steps = steps_of(f);
    if (values.size() != programs * steps)
        throw errors::InferenceError::new_err(fmt::format(
            "a forecast summary of {} values does not have the shape ({}, {})", values.size(), programs, steps));
    return generic_results::adopt(std::move(values),
                                  {static_cast<py::ssize_t>(programs), static_cast<py::ssize_t>(steps)});
}

// One value per program, repeated over the steps as a (P, steps) array.
py::array_t<double> repeated_over_steps(const std::vector<double>& values, const Forecast& f) {
    // The per-program summary must have exactly P values, each filling one row of steps entries.
    const std::size_t programs = programs_of(f), steps = steps_of(f);
    if (values.size() != programs)
        throw errors::InferenceError::new_err(
            fmt::format("a forecast summary holds {} values for {} programs", values.size(), programs));
    auto out = fs::detail::buffer(programs * steps);
    double* at = out.get();
    for (const double value : values) at = std::fill_n(at, steps, value);
    return fs::detail::adopt(std::move(out), {programs, steps});
}

// Unwraps a core result or raises its error as the module's forecasting exception.
template <class T>
T value_or_raise(std::expected<T, BayesianForecastError>&& result) {
    if (!result) throw fs::bayesian_forecast_error(result.error());
    return std::move(*result);
}

// The callbacks capture the forecast by reference, so they are used at once inside a summary call
// and never stored.
auto state_quantiles(const Forecast& f) {
    return [&f](std::span<const double> probabilities) { return f.paths.state_quantiles(probabilities); };
}

auto observation_quantiles(const Forecast& f) {
    return [&f](std::span<const double> probabilities) { return f.paths.observation_quantiles(probabilities); };
}

py::tuple state_interval(const Forecast& f, py::handle level_arg) {
    const double level = args::f64(level_arg, "level");
    fs::check_level(level);
    // State quantiles have one value per program, so both bounds are spread over the steps; level
    // 0.9 asks for 0.05 and 0.95.
    const auto [lower, upper] = fs::quantile_values<2>({(1.0 - level) * 0.5, (1.0 + level) * 0.5}, state_quantiles(f));
    return py::make_tuple(repeated_over_steps(lower, f), repeated_over_steps(upper, f));
}

py::tuple observation_interval(const Forecast& f, py::handle level_arg) {
    const double level = args::f64(level_arg, "level");
    fs::check_level(level);
    // Observation quantiles already hold P × steps values and go to by_program as they are.
    auto [lower, upper] = fs::quantile_values<2>({(1.0 - level) * 0.5, (1.0 + level) * 0.5}, observation_quantiles(f));
    return py::make_tuple(by_program(std::move(lower), f), by_program(std::move(upper), f));
}

std::string forecast_repr(const Forecast& f) {
    // chains is the number of observation path chains and draws comes from draw_count, the same
    // sources the chains and draws properties use.
    return fmt::format("BayesianHierarchicalForecast(chains={}, draws={}, programs={}, groups={}, steps={})",
                       f.paths.observation_paths.size(), f.paths.draw_count(), programs_of(f), f.paths.group_count,
                       steps_of(f));
}

// ------------------------------------------------------------------ classes

constexpr const char* kModelDoc =
    "BayesianHierarchicalMean(group_variance_prior, program_variance_prior, observation_variance_prior, "
    "population_mean_prior=0.0, population_variance_prior=100.0)\n--\n\n"
    "Joint population -> group -> program Gaussian partial-pooling model.\n\n"
    "Ragged program series are fitted in one conjugate Gibbs posterior. This\n"
    "structure-aware sampler draws exact full conditionals and therefore avoids\n"
    "requiring NUTS to traverse a hierarchical funnel.";

void add_model(py::module_& m) {
    define_class<PyBayesianHierarchicalMean>(
        m, "BayesianHierarchicalMean", kModelDoc,
        [](auto& c) {
            using M = PyBayesianHierarchicalMean;
            // The three variance priors are required; make_model checks the population mean and
            // variance after conversion.
            c.def(py::init(&make_model), py::arg("group_variance_prior"), py::arg("program_variance_prior"),
                  py::arg("observation_variance_prior"), py::arg("population_mean_prior") = 0.0,
                  py::arg("population_variance_prior") = 100.0,
                  "__init__($self, group_variance_prior, program_variance_prior, observation_variance_prior, "
                  "population_mean_prior=0.0, population_variance_prior=100.0)\n--\n\n");
            c.def_property_readonly("population_mean_prior", [](const M& m) { return m.config.population_mean_prior; });
            c.def_property_readonly("population_variance_prior",
                                    [](const M& m) { return m.config.population_variance_prior; });
            c.def_property_readonly("group_variance_prior",
                                    [](const M& m) { return fs::inverse_gamma_prior(m.config.group_variance_prior); });
            c.def_property_readonly("program_variance_prior",
                                    [](const M& m) { return fs::inverse_gamma_prior(m.config.program_variance_prior); });
            c.def_property_readonly("observation_variance_prior", [](const M& m) {
                return fs::inverse_gamma_prior(m.config.observation_variance_prior);
            });
            // Fit defaults are four chains, 1000 draws, 500 warm-up, thin 1 and seed 42; the
            // schedule is given per fit and not stored on the model.
            c.def("fit", &fit, py::arg("series"), py::arg("group_index"), py::arg("program_names") = py::none(),
                  py::arg("group_names") = py::none(), py::arg("chains") = 4, py::arg("draws") = 1000,
                  py::arg("warmup") = 500, py::arg("thin") = 1, py::arg("seed") = 42,
                  "fit($self, series, group_index, program_names=None, group_names=None, chains=4, draws=1000, "
                  "warmup=500, thin=1, seed=42)\n--\n\n");
            c.def("__repr__", &model_repr);
        },
        py::is_final());
}

void add_fit(py::module_& m) {
    define_class<PyBayesianHierarchicalMeanFit>(
        m, "BayesianHierarchicalMeanFit", "",
        [](auto& c) {
            using Fit = PyBayesianHierarchicalMeanFit;
            // chains and draws come from shape(), where draws is chain 0's count.
            c.def_property_readonly("chains", [](const Fit& f) { return f.shape().chains; });
            c.def_property_readonly("draws", [](const Fit& f) { return f.shape().draws; });
            c.def_property_readonly("program_count", [](const Fit& f) { return f.core().program_count(); });
            c.def_property_readonly("group_count", [](const Fit& f) { return f.core().group_count(); });
            // time_counts lists each program's series length and observed_counts what the core
            // counts as observed per program.
            c.def_property_readonly("time_counts",
                                    [](const Fit& f) { return generic_results::list_of(f.core().series_lengths()); });
            c.def_property_readonly("observed_counts",
                                    [](const Fit& f) { return generic_results::list_of(f.core().observed_counts()); });
            c.def_property_readonly("total_observed_count", &total_observed);
            c.def_property_readonly("group_index",
                                    [](const Fit& f) { return generic_results::list_of(f.core().group_index()); });
            c.def_property_readonly("program_names",
                                    [](const Fit& f) { return generic_results::list_of(f.program_names()); });
            c.def_property_readonly("group_names", [](const Fit& f) { return generic_results::list_of(f.group_names()); });
            c.def_property_readonly("warmup", [](const Fit& f) { return f.config().warmup; });
            c.def_property_readonly("thin", [](const Fit& f) { return f.config().thin; });
            c.def_property_readonly("inference_method", [](const Fit&) { return "conjugate_gibbs"; });
            // get_samples returns the per-chain dict built by posterior(), each entry (chains,
            // draws) or with a trailing group or program axis.
            c.def("get_samples", [](const Fit& f) { return f.posterior(); }, "get_samples($self)\n--\n\n");
            c.def("summary", [](const Fit& f) { return fs::fit_summary(f); },
                  "summary($self)\n--\n\nFormatted rank-normalized R-hat, ESS, MCSE, and HDI diagnostics.");
            c.def("diagnostics", [](const Fit& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", [](const Fit& f) { return fs::fit_sampler_stats(f); });
            c.def("forecast", &forecast, py::arg("steps"), py::arg("seed") = 43,
                  "forecast($self, steps, seed=43)\n--\n\n");
            c.def("__repr__", &fit_repr);
        },
        py::is_final());
}

void add_forecast(py::module_& m) {
    define_class<PyBayesianHierarchicalForecast>(
        m, "BayesianHierarchicalForecast", "",
        [](auto& c) {
            using F = PyBayesianHierarchicalForecast;
            c.def_property_readonly("chains", [](const F& f) { return f.paths.observation_paths.size(); });
            c.def_property_readonly("draws", [](const F& f) { return f.paths.draw_count(); });
            c.def_property_readonly("program_count", &programs_of);
            c.def_property_readonly("group_count", [](const F& f) { return f.paths.group_count; });
            c.def_property_readonly("steps", &steps_of);
            c.def_property_readonly("group_index", [](const F& f) { return generic_results::list_of(f.paths.group_index); });
            c.def_property_readonly("program_names", [](const F& f) { return generic_results::list_of(f.program_names); });
            c.def_property_readonly("group_names", [](const F& f) { return generic_results::list_of(f.group_names); });
            c.def_property_readonly("state_samples", &state_samples,
                                    "The static expected level of each program repeated over steps,\n"
                                    "shaped `(chain, draw, program, step)`.");
            c.def_property_readonly("observation_samples", [](const F& f) {
                return block_array(f.paths.observation_paths, programs_of(f), steps_of(f));
            });
            c.def_property_readonly(
                "group_observation_samples",
                [](const F& f) {
                    // Group totals and the overall total are computed by the core on each access;
                    // a failure there raises through value_or_raise.
                    return block_array(value_or_raise(f.paths.group_observation_paths()), f.paths.group_count,
                                       steps_of(f));
                },
                "Draw-wise group totals indexed `(chain, draw, group, step)`.");
            c.def_property_readonly(
                "total_observation_samples",
                [](const F& f) { return fs::path_array(value_or_raise(f.paths.total_observation_paths())); },
                "Draw-wise total across all programs, shaped `(chain, draw, step)`.");
            c.def_property_readonly("state_mean", [](const F& f) {
                return repeated_over_steps(value_or_raise(f.paths.state_means_by_program()), f);
            });
            c.def_property_readonly("observation_mean",
                                    [](const F& f) { return by_program(value_or_raise(f.paths.observation_means()), f); });
            c.def(
                "state_quantile",
                [](const F& f, py::handle p) {
                    // A single probability gives one quantile vector, one value per program,
                    // repeated over the steps.
                    auto [values] = fs::quantile_values<1>({args::f64(p, "probability")}, state_quantiles(f));
                    return repeated_over_steps(values, f);
                },
                py::arg("probability"), "state_quantile($self, probability)\n--\n\n");
            c.def(
                "observation_quantile",
                [](const F& f, py::handle p) {
                    // Observation quantiles have P × steps values and become a (P, steps) array.
                    auto [values] = fs::quantile_values<1>({args::f64(p, "probability")}, observation_quantiles(f));
                    return by_program(std::move(values), f);
                },
                py::arg("probability"), "observation_quantile($self, probability)\n--\n\n");
            c.def("interval", &observation_interval, py::arg("level") = 0.95,
                  "interval($self, level=0.95)\n--\n\n"
                  "Pointwise equal-tailed posterior-predictive interval, each bound shaped\n"
                  "`(program, step)`.");
            c.def("state_interval", &state_interval, py::arg("level") = 0.95,
                  "state_interval($self, level=0.95)\n--\n\n"
                  "Pointwise equal-tailed interval for each program's expected level,\n"
                  "repeated over steps.");
            c.def_property_readonly("uncertainty_kind",
                                    [](const F&) { return "parameter_integrated_posterior_predictive"; });
            c.def_property_readonly("interval_kind", [](const F&) { return "pointwise_equal_tailed"; });
            c.def("__repr__", &forecast_repr);
        },
        py::is_final());
}

}  // namespace

// Registered in the order model, fit, forecast.
void register_module(py::module_& m) {
    add_model(m);
    add_fit(m);
    add_forecast(m);
}

}  // namespace vornak::bindings::hierarchical
