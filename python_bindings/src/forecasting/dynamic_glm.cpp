// The dynamic GLM classes and factory functions: argument conversion, the three core
// calls with the lock released, and the per-group summaries of simulated panels.
#include "forecasting/dynamic_glm.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <expected>
#include <optional>

#include "module.hpp"
#include "sampling/arviz.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecasting::dynamic_glm {

namespace fs = forecast_support;
namespace core = ::vornak::dynamic_glm;
using core::Family;
using forecast_common::Path;
using forecast_common::PathFamily;

// ------------------------------------------------------------------ the fit as a ForecastFit

std::string_view PyDynamicGLMFit::sampler() const { return "block_elliptical_slice"; }

std::string_view PyDynamicGLMFit::coverage() const {
    return "population and group coefficients and terminal states; not every historical state";
}

DiagnosticsReport PyDynamicGLMFit::report() const { return posterior_.diagnostics(); }

// Draws come from the configuration, not from the stored chains, so this reports what was
// requested per chain, while the chain count is the number of chains the posterior actually holds.
fs::FitShape PyDynamicGLMFit::shape() const { return {posterior_.chains.size(), posterior_.config.draws}; }

namespace {

// The named parameters in the layout the general-model draw arrays are built from.
SampleResult named_samples(const DynamicGlmPosterior& posterior) {
    // Names and sample series are both taken from the posterior, so the two follow its one
    // parameter ordering.
    SampleResult result;
    result.samples = posterior.parameter_samples();
    result.param_names = posterior.parameter_names();
    return result;
}

}  // namespace

// Builds the named samples afresh on every call and hands them to samples_by_chain; get_samples
// uses the same named_samples but flattens across chains through samples_flat.
py::dict PyDynamicGLMFit::posterior() const { return generic_results::samples_by_chain(named_samples(posterior_)); }

std::string PyDynamicGLMFit::summary_line() const {
    return "Sampler: block elliptical slice (latent Gaussian prior); scales and dispersion fixed";
}

namespace {

// ------------------------------------------------------------------ the model

constexpr std::array<const char*, 8> kSettingNames = {
    "initial_mean", "occurrence_initial_mean", "coefficient_sd",  "group_sd",
    "process_sd",   "shared_process_sd",       "observation_sd", "dispersion",
};

// The keyword tail of the text signature, shared by the constructor's docstring and every
// factory's; its names and defaults must stay the same as kSettingNames and the py::arg defaults
// in add_model and add_factory. The closing "\n--\n\n" is the separator Python's text-signature
// convention expects between the signature and the docstring body.
constexpr const char* kSettingsSignature =
    "initial_mean=0.0, occurrence_initial_mean=0.0, coefficient_sd=1.0, group_sd=0.5, process_sd=0.1, "
    "shared_process_sd=0.0, observation_sd=1.0, dispersion=5.0)\n--\n\n";

using Settings = std::array<py::handle, 8>;

// Matches the family text exactly and case-sensitively; any other text, such as "Poisson", gives
// nullopt, and make_model then raises an InferenceError listing the four accepted names.
std::optional<Family> family_named(std::string_view text) {
    if (text == "poisson") return Family::Poisson;
    if (text == "negative_binomial") return Family::NegativeBinomial;
    if (text == "hurdle_lognormal") return Family::HurdleLogNormal;
    if (text == "gaussian") return Family::Gaussian;
    return std::nullopt;
}

// The constructor's work after the family text is read: the settings converted in
// signature order, then the family matched, then the whole configuration checked.
PyDynamicGLM make_model(std::string_view family_text, const Settings& settings) {
    std::array<double, 8> v{};
    // Each handle is converted in the order of kSettingNames, with that name used in any
    // conversion error, so v[0] is initial_mean through v[7] dispersion; every setting is
    // converted before the family is checked, so a bad number is reported ahead of a bad family.
    for (std::size_t i = 0; i < settings.size(); ++i) v[i] = args::f64(settings[i], kSettingNames[i]);
    const std::optional<Family> family = family_named(family_text);
    if (!family)
        throw errors::InferenceError::new_err("family must be poisson, negative_binomial, hurdle_lognormal, or gaussian");
    DynamicGlmConfig config;  // the stored schedule: 4 chains, 1000 draws, 1000 warm-up, thin 1, seed 42
    config.family = *family;
    config.initial_mean = v[0];
    config.occurrence_initial_mean = v[1];
    config.coefficient_sd = v[2];
    config.group_sd = v[3];
    config.process_sd = v[4];
    config.shared_process_sd = v[5];
    config.observation_sd = v[6];
    config.dispersion = v[7];
    // The range rules for the settings live in validate; its error is raised as the module's
    // forecasting exception, and no model object is made on failure.
    if (auto valid = config.validate(); !valid) throw fs::bayesian_forecast_error(valid.error());
    return PyDynamicGLM{config};
}

// exog ([group][time][feature]) and exposure ([group][time]) as converted; absent for None.
struct PanelInputs {
    std::optional<fs::RealArray> exog;
    std::optional<fs::RealArray> exposure;

    // Rebuilt on every call from the converted array, with its three dimensions read from the
    // shape as group, time and feature; nullopt when exog was None.
    std::optional<core::FeaturePanel> exog_panel() const {
        if (!exog) return std::nullopt;
        const auto& s = exog->shape;
        return core::FeaturePanel{exog->values, static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[1]),
                                  static_cast<std::size_t>(s[2])};
    }
    // The two-dimensional counterpart of exog_panel, read as group by time; nullopt when exposure
    // was None.
    std::optional<core::Panel> exposure_panel() const {
        if (!exposure) return std::nullopt;
        return core::Panel{exposure->values, static_cast<std::size_t>(exposure->shape[0]),
                           static_cast<std::size_t>(exposure->shape[1])};
    }
};

// Only the ranks are checked here; shapes, finiteness and the family's rules are the core's.
PanelInputs panel_inputs(py::handle exog, py::handle exposure) {
    // A None handle leaves the optional empty, so the core gets nullopt for that input; any other
    // value must convert to a real array of rank 3 for exog and rank 2 for exposure.
    PanelInputs inputs;
    if (!exog.is_none()) inputs.exog = fs::real_array(exog, "exog", 3);
    if (!exposure.is_none()) inputs.exposure = fs::real_array(exposure, "exposure", 2);
    return inputs;
}

py::object fit(const PyDynamicGLM& model, py::handle y_arg, py::handle exog_arg, py::handle exposure_arg,
               py::handle chains, py::handle draws, py::handle warmup, py::handle thin, py::handle seed) {
    // The model's configuration is copied and only the copy gets the schedule, so fitting never
    // changes the BayesianDynamicGLM object, and repeated fits with different schedules start from
    // the same settings.
    DynamicGlmConfig config = model.config;
    config.chains = args::u64(chains, "chains");
    config.draws = args::u64(draws, "draws");
    config.warmup = args::u64(warmup, "warmup");
    config.thin = args::u64(thin, "thin");
    config.seed = args::u64(seed, "seed");
    // y must be two-dimensional, group by time, even for a single series; the panel below reads
    // its dimensions from this shape.
    fs::RealArray y = fs::real_array(y_arg, "y", 2);
    const PanelInputs inputs = panel_inputs(exog_arg, exposure_arg);
    const core::Panel panel{y.values, static_cast<std::size_t>(y.shape[0]), static_cast<std::size_t>(y.shape[1])};
    // Every Python handle has been converted above, before the lock is released, because the
    // lambda must not touch Python objects; the exog and exposure panels are built inside it from
    // the already converted arrays.
    DynamicGlmPosterior posterior = fs::unlocked(
        [&] { return core::fit_dynamic_glm(panel, inputs.exog_panel(), inputs.exposure_panel(), config); });
    // The training values are moved into the fit only after the core call has returned, since the
    // panel passed to it was built from y.values; the fit keeps them for to_json and to_arviz.
    return py::cast(PyDynamicGLMFit(std::move(posterior), std::move(y.values)));
}

py::object prior_predictive(const PyDynamicGLM& model, py::handle steps_arg, py::handle groups_arg,
                            py::handle exog_arg, py::handle exposure_arg, py::handle chains, py::handle draws,
                            py::handle seed) {
    // steps is the simulated horizon and groups the number of groups to simulate, as no training
    // panel exists to supply them.
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t groups = args::u64(groups_arg, "groups");
    DynamicGlmConfig config = model.config;  // warm-up and thinning stay as stored
    config.chains = args::u64(chains, "chains");
    config.draws = args::u64(draws, "draws");
    config.seed = args::u64(seed, "seed");
    const PanelInputs inputs = panel_inputs(exog_arg, exposure_arg);
    return py::cast(PyDynamicGLMForecast{fs::unlocked(
        [&] { return core::prior_predictive(config, groups, steps, inputs.exog_panel(), inputs.exposure_panel()); })});
}

// ------------------------------------------------------------------ the fit

py::object forecast(const PyDynamicGLMFit& fit, py::handle steps_arg, py::handle exog_arg, py::handle exposure_arg,
                    py::handle seed_arg) {
    // This seed is separate from the one used for fitting; the binding's default of 43 differs
    // from the fitting default of 42.
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    const PanelInputs inputs = panel_inputs(exog_arg, exposure_arg);
    const DynamicGlmPosterior& posterior = fit.core();
    // The fit is immutable, so reading it without the lock is safe.
    return py::cast(PyDynamicGLMForecast{
        fs::unlocked([&] { return posterior.forecast(steps, inputs.exog_panel(), inputs.exposure_panel(), seed); })});
}

// Wraps the stored flat training values using the posterior's group and time counts, so the vector
// is read as group-major rows of time_count values each.
core::Panel observation_panel(const PyDynamicGLMFit& fit) {
    const DynamicGlmPosterior& p = fit.core();
    return core::Panel{fit.observations(), static_cast<std::size_t>(p.groups), static_cast<std::size_t>(p.time_count)};
}

std::string to_json(const PyDynamicGLMFit& fit) {
    // The posterior serialises itself together with the training panel, so the text carries both;
    // a failure in the core comes back as an error value and is raised here.
    auto text = fit.core().to_json(observation_panel(fit));
    if (!text) throw fs::bayesian_forecast_error(text.error());
    return std::move(*text);
}

py::object from_json(py::handle json_arg) {
    const std::string text = args::str(json_arg, "json");
    // Parsing yields both the posterior and its observations, which are moved into a new fit just
    // as fit() builds one, so a round trip through to_json gives a fit with the same training
    // panel.
    auto artifact = DynamicGlmPosterior::from_json(text);
    if (!artifact) throw fs::bayesian_forecast_error(artifact.error());
    return py::cast(PyDynamicGLMFit(std::move(artifact->posterior), std::move(artifact->observations)));
}

// The training panel as a (group, time) array, NaN kept.
py::array_t<double> observation_array(const PyDynamicGLMFit& fit) {
    const core::Panel panel = observation_panel(fit);
    // Shape (groups, time_count); missing cells stay NaN rather than being dropped, so positions
    // line up with the posterior's time index.
    return fs::path_array(panel.values, {panel.groups, panel.time_count});
}

py::list param_names(const PyDynamicGLMFit& fit) {
    py::list out;
    // Same order as the names used by posterior() and get_samples.
    for (const std::string& name : fit.core().parameter_names()) out.append(py::str(name));
    return out;
}

py::array_t<double> state_samples(const PyDynamicGLMFit& fit, py::handle component_arg) {
    const std::uint64_t component = args::u64(component_arg, "component");
    const DynamicGlmPosterior& p = fit.core();
    const auto& chains = p.chains;
    // The number of state components is read from the first draw of the first chain; with no
    // chains or an empty first chain it is 0, so every component index is refused.
    const std::size_t components =
        chains.empty() || chains.front().empty() ? 0 : chains.front().front().states.size();
    // Checked before anything is sized by the component.
    if (component >= components)
        throw errors::InferenceError::new_err(fmt::format(
            "invalid component index {}; this model has {} state component(s)", component, components));
    // common_draws gives the draw count shared by every chain, which both the check loop and the
    // output shape use.
    const std::size_t draws = fs::detail::common_draws(chains);
    const auto groups = static_cast<std::size_t>(p.groups), times = static_cast<std::size_t>(p.time_count);
    // A posterior read back is checked as written; this only keeps the copy in bounds.
    for (std::size_t c = 0; c < chains.size(); ++c)
        for (std::size_t d = 0; d < draws; ++d) {
            const auto& states = chains[c][d].states;
            // A row adds to width only when its length equals times, so rows that are too long
            // cannot make up for short ones: with groups 2 and times 3, rows of 4 and 2 values
            // give width 0, not 6, and the draw is reported.
            std::size_t width = 0;
            if (component < states.size())
                for (const auto& row : states[component]) width += row.size() == times ? times : 0;
            // A draw passes only when it has the component, exactly groups rows, and every row
            // holds times values; any other draw goes to unequal_width before the copy below
            // begins.
            const bool shaped = component < states.size() && states[component].size() == groups && width == groups * times;
            if (!shaped) fs::detail::unequal_width(c, d, width, groups * times);
        }
    // One buffer of chains × draws × groups × times values, filled in chain, draw, group order,
    // which is the row-major order of the output shape.
    auto out = fs::detail::buffer(chains.size() * draws * groups * times);
    double* at = out.get();
    for (const auto& chain : chains)
        for (const DynamicGlmDraw& draw : chain)
            for (const auto& row : draw.states[component]) {
                // The copy is skipped for zero-length rows, where data() may be null, while the
                // pointer still advances by zero.
                if (times != 0) std::memcpy(at, row.data(), times * sizeof(double));
                at += times;
            }
    // adopt hands the buffer to a NumPy array shaped (chains, draws, groups, times), indexed as
    // [chain, draw, group, time].
    return fs::detail::adopt(std::move(out), {chains.size(), draws, groups, times});
}

py::dict sampler_stats(const PyDynamicGLMFit& fit) {
    const DynamicGlmConfig& config = fit.core().config;
    // Starts from the statistics every forecasting fit reports and adds this model's own:
    // likelihood evaluation counts, which include warm-up, the scales and dispersion held fixed
    // during sampling as set in the configuration, and a flag that group paths are drawn jointly.
    // The initial means are not listed among the fixed parameters.
    py::dict stats = fs::fit_sampler_stats(fit);
    stats["likelihood_evaluations"] = generic_results::list_of(fit.core().likelihood_evaluations);
    stats["likelihood_evaluations_include_warmup"] = py::bool_(true);
    py::dict fixed;
    fixed["coefficient_sd"] = py::float_(config.coefficient_sd);
    fixed["group_sd"] = py::float_(config.group_sd);
    fixed["process_sd"] = py::float_(config.process_sd);
    fixed["shared_process_sd"] = py::float_(config.shared_process_sd);
    fixed["observation_sd"] = py::float_(config.observation_sd);
    fixed["dispersion"] = py::float_(config.dispersion);
    stats["fixed_parameters"] = std::move(fixed);
    stats["joint_group_draws"] = py::bool_(true);
    return stats;
}

// ------------------------------------------------------------------ the forecast

// Which panel of a forecast a summary reads.
using Panel = std::vector<double> DynamicGlmForecast::*;

// Every panel of a forecast has this shape, chains × draws × groups × steps; check_flat_shape
// compares a panel's length against it before any raw read.
std::vector<std::size_t> panel_shape(const DynamicGlmForecast& f) {
    return {static_cast<std::size_t>(f.chains), static_cast<std::size_t>(f.draws), static_cast<std::size_t>(f.groups),
            static_cast<std::size_t>(f.steps)};
}

// f.*panel selects the forecast member named by the pointer-to-member, so one function serves
// every panel.
py::array_t<double> panel_array(const DynamicGlmForecast& f, Panel panel) {
    return fs::path_array(f.*panel, panel_shape(f));
}

py::object hurdle_panel_array(const DynamicGlmForecast& f, Panel panel) {
    // Families without a hurdle leave these panels empty, and the property then returns None
    // rather than a zero-sized array.
    if ((f.*panel).empty()) return py::none();
    return panel_array(f, panel);
}

// One group's paths [chain][draw][step] out of a flat panel, into one path family
// whose storage serves every group in turn.
class GroupPaths {
public:
    // The path family is allocated once, chains × draws paths of steps values, and reused for
    // every group; the flat panel's length is checked against the four-dimensional shape here so
    // gather can read it without further bounds checks.
    GroupPaths(const DynamicGlmForecast& f, Panel panel)
        : forecast_(f),
          values_(f.*panel),
          family_(static_cast<std::size_t>(f.chains),
                  std::vector<Path>(static_cast<std::size_t>(f.draws), Path(static_cast<std::size_t>(f.steps)))) {
        fs::check_flat_shape(values_, panel_shape(f));
    }

    // Overwrites the shared paths in place and returns a reference to them, so the family holds
    // this group's values only until the next gather call, and a caller must finish with one group
    // before gathering the next. Each copy starts at index(c, d, group, 0) and takes steps
    // contiguous values, relying on steps being the innermost axis.
    const PathFamily& gather(std::size_t group) {
        const auto steps = static_cast<std::size_t>(forecast_.steps);
        for (std::size_t c = 0; c < family_.size(); ++c)
            for (std::size_t d = 0; d < family_[c].size(); ++d)
                if (steps != 0)
                    std::memcpy(family_[c][d].data(), values_.data() + forecast_.index(c, d, group, 0),
                                steps * sizeof(double));
        return family_;
    }

private:
    // These are references, so a GroupPaths must not outlive the forecast it was built from; here
    // each one is local to a single summary call.
    const DynamicGlmForecast& forecast_;
    const std::vector<double>& values_;
    PathFamily family_;
};

// Per group, the per-step means over every chain and draw: a (group, step) array.
py::array_t<double> group_means(const DynamicGlmForecast& f, Panel panel) {
    GroupPaths paths(f, panel);
    const auto groups = static_cast<std::size_t>(f.groups), steps = static_cast<std::size_t>(f.steps);
    auto out = fs::detail::buffer(groups * steps);
    for (std::size_t g = 0; g < groups; ++g) {
        // path_means pools every chain and draw of this group into one mean per step; the result
        // must have steps entries before it is copied into row g of the (groups, steps) output.
        auto means = forecast_common::path_means(paths.gather(g));
        if (!means) throw fs::bayesian_forecast_error(means.error());
        if (means->size() != steps) fs::detail::unequal_path(0, 0, means->size(), steps);
        std::ranges::copy(*means, out.get() + g * steps);
    }
    return fs::detail::adopt(std::move(out), {groups, steps});
}

// Per group and step, the equal-tailed interval holding `level` of the pooled draws:
// (lower, upper) of (group, step) arrays.
py::tuple group_interval(const DynamicGlmForecast& f, Panel panel, py::handle level_arg) {
    const double level = args::f64(level_arg, "level");
    // The level is checked before any buffer is allocated or any group gathered.
    fs::check_level(level);
    GroupPaths paths(f, panel);
    const auto groups = static_cast<std::size_t>(f.groups), steps = static_cast<std::size_t>(f.steps);
    auto lower = fs::detail::buffer(groups * steps);
    auto upper = fs::detail::buffer(groups * steps);
    // The two tail probabilities of an equal-tailed interval: level 0.95 gives 0.025 and 0.975,
    // level 0.5 gives 0.25 and 0.75.
    const std::array<double, 2> probabilities{(1.0 - level) * 0.5, (1.0 + level) * 0.5};
    for (std::size_t g = 0; g < groups; ++g) {
        const PathFamily& family = paths.gather(g);
        // quantile_values<2> asks path_quantiles for both probabilities over this group's pooled
        // draws and splits the answer into one vector per probability, lower then upper.
        auto [lo, hi] = fs::quantile_values<2>(
            probabilities, [&](std::span<const double> p) { return forecast_common::path_quantiles(family, p); });
        // Both bounds must have one value per step before they are copied into row g.
        if (lo.size() != steps || hi.size() != steps) fs::detail::unequal_path(0, 0, lo.size(), steps);
        std::ranges::copy(lo, lower.get() + g * steps);
        std::ranges::copy(hi, upper.get() + g * steps);
    }
    return py::make_tuple(fs::detail::adopt(std::move(lower), {groups, steps}),
                          fs::detail::adopt(std::move(upper), {groups, steps}));
}

// Per chain, draw and step, the groups' observations summed in group order: draws
// of one chain and draw stay aligned, so the sum keeps their dependence.
py::array_t<double> aggregate_observation_samples(const DynamicGlmForecast& f) {
    // The flat length is checked first because the loop below reads the panel through raw
    // pointers.
    fs::check_flat_shape(f.observation_samples, panel_shape(f));
    // Each chain and draw pair is one path; in the [chain][draw][group][step] layout its groups ×
    // steps values are contiguous, one group after another.
    const auto paths = static_cast<std::size_t>(f.chains * f.draws);
    const auto groups = static_cast<std::size_t>(f.groups), steps = static_cast<std::size_t>(f.steps);
    auto out = fs::detail::buffer(paths * steps);
    const double* in = f.observation_samples.data();
    for (std::size_t p = 0; p < paths; ++p) {
        double* sum = out.get() + p * steps;
        const double* block = in + p * groups * steps;
        // The first group's run seeds the sum and the rest are added in group order: with groups 3
        // and steps 2, sum[0] is block[0] + block[2] + block[4] and sum[1] is block[1] + block[3]
        // + block[5]. With no groups every sum is zero.
        if (groups == 0) std::fill_n(sum, steps, 0.0);
        else std::copy_n(block, steps, sum);
        for (std::size_t g = 1; g < groups; ++g)
            for (std::size_t s = 0; s < steps; ++s) sum[s] += block[g * steps + s];
        // Any non-finite sum raises, whether it comes from overflow or from a non-finite simulated
        // value, so no infinite or NaN total reaches the output.
        for (std::size_t s = 0; s < steps; ++s)
            if (!std::isfinite(sum[s])) throw errors::InferenceError::new_err("aggregate predictive values overflowed");
    }
    // Shape (chains, draws, steps), keeping the chain and draw axes so each total stays tied to
    // the draw it came from.
    return fs::detail::adopt(std::move(out), {static_cast<std::size_t>(f.chains), static_cast<std::size_t>(f.draws), steps});
}

// ------------------------------------------------------------------ classes

constexpr const char* kModelDoc =
    "BayesianDynamicGLM(family=\"poisson\", *, initial_mean=0.0, occurrence_initial_mean=0.0, coefficient_sd=1.0, "
    "group_sd=0.5, process_sd=0.1, shared_process_sd=0.0, observation_sd=1.0, dispersion=5.0)\n--\n\n"
    "Latent-Gaussian dynamic panel model with block elliptical slice inference.\n"
    "Each input keeps a group axis, including a single series: y=[[...]].\n"
    "Scales and NB dispersion are fixed; regression coefficients and state paths\n"
    "are inferred jointly. The design automatically includes an intercept.";

void add_model(py::module_& m) {
    // is_final keeps the class from being subclassed in Python, as for the fit and forecast
    // classes below.
    define_class<PyDynamicGLM>(
        m, "BayesianDynamicGLM", kModelDoc,
        [](auto& c) {
            // The family is read as str before make_model, which converts the eight settings in
            // the same order as this lambda's parameters and kSettingNames.
            c.def(py::init([](py::handle family, py::handle a, py::handle b, py::handle cs, py::handle gs,
                              py::handle ps, py::handle ss, py::handle os, py::handle dispersion) {
                      const std::string text = args::str(family, "family");
                      return make_model(text, Settings{a, b, cs, gs, ps, ss, os, dispersion});
                  }),
                  py::arg("family") = "poisson", py::kw_only(), py::arg("initial_mean") = 0.0,
                  py::arg("occurrence_initial_mean") = 0.0, py::arg("coefficient_sd") = 1.0,
                  py::arg("group_sd") = 0.5, py::arg("process_sd") = 0.1, py::arg("shared_process_sd") = 0.0,
                  py::arg("observation_sd") = 1.0, py::arg("dispersion") = 5.0,
                  (std::string("__init__($self, family=\"poisson\", *, ") + kSettingsSignature).c_str());
            // These defaults match the schedule stored in DynamicGlmConfig; since fit overrides
            // every schedule field from these arguments, the stored schedule is not used by this
            // call.
            c.def("fit", &fit, py::arg("y"), py::kw_only(), py::arg("exog") = py::none(),
                  py::arg("exposure") = py::none(), py::arg("chains") = 4, py::arg("draws") = 1000,
                  py::arg("warmup") = 1000, py::arg("thin") = 1, py::arg("seed") = 42,
                  "fit($self, y, *, exog=None, exposure=None, chains=4, draws=1000, warmup=1000, thin=1, "
                  "seed=42)\n--\n\n");
            // prior_predictive defaults to one chain and one group; warm-up and thinning are not
            // arguments here, so only the stored values apply.
            c.def("prior_predictive", &prior_predictive, py::arg("steps"), py::kw_only(), py::arg("groups") = 1,
                  py::arg("exog") = py::none(), py::arg("exposure") = py::none(), py::arg("chains") = 1,
                  py::arg("draws") = 1000, py::arg("seed") = 42,
                  "prior_predictive($self, steps, *, groups=1, exog=None, exposure=None, chains=1, draws=1000, "
                  "seed=42)\n--\n\n");
        },
        py::is_final());
}

void add_fit(py::module_& m) {
    define_class<PyDynamicGLMFit>(
        m, "DynamicGLMFit", "",
        [](auto& c) {
            using Fit = PyDynamicGLMFit;
            c.def("to_json", &to_json, "to_json($self)\n--\n\n");
            c.def_static("from_json", &from_json, py::arg("json"), "from_json(json)\n--\n\n");
            // chains counts the chains held, while draws reports the configured draws, as shape()
            // does.
            c.def_property_readonly("chains", [](const Fit& f) { return f.core().chains.size(); });
            c.def_property_readonly("draws", [](const Fit& f) { return f.core().config.draws; });
            c.def_property_readonly("groups", [](const Fit& f) { return f.core().groups; });
            c.def_property_readonly("observed_count", [](const Fit& f) { return f.core().observed_count; });
            c.def_property_readonly("param_names", &param_names);
            // get_samples_2d gives a name → (chain, draw) dict; get_samples builds the same named
            // samples but flattened across chains.
            c.def("get_samples_2d", [](const Fit& f) { return f.posterior(); }, "get_samples_2d($self)\n--\n\n");
            c.def(
                "get_samples", [](const Fit& f) { return generic_results::samples_flat(named_samples(f.core())); },
                "get_samples($self)\n--\n\n");
            // Component 0 is the default; an index beyond the first draw's components raises
            // before any array is made.
            c.def("state_samples", &state_samples, py::arg("component") = 0,
                  "state_samples($self, component=0)\n--\n\n"
                  "Training state paths [chain,draw,group,time]. Component 0 is severity or\n"
                  "the count/Gaussian linear predictor; component 1 is hurdle occurrence.");
            c.def("diagnostics", [](const Fit& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def("summary", [](const Fit& f) { return fs::fit_summary(f); }, "summary($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", &sampler_stats);
            c.def("forecast", &forecast, py::arg("steps"), py::kw_only(), py::arg("exog") = py::none(),
                  py::arg("exposure") = py::none(), py::arg("seed") = 43,
                  "forecast($self, steps, *, exog=None, exposure=None, seed=43)\n--\n\n");
            // The ArviZ conversion receives the training panel as a (group, time) array with NaN
            // kept, as the observed data.
            c.def("to_arviz", [](const Fit& f) { return fs::fit_to_arviz(f, observation_array(f)); },
                  "to_arviz($self)\n--\n\n");
        },
        py::is_final());
}

void add_forecast(py::module_& m) {
    define_class<PyDynamicGLMForecast>(
        m, "DynamicGLMForecast", "",
        [](auto& c) {
            using F = PyDynamicGLMForecast;
            // These counts come from the forecast's own fields, which also give the shape of every
            // panel array below.
            c.def_property_readonly("chains", [](const F& f) { return f.paths.chains; });
            c.def_property_readonly("draws", [](const F& f) { return f.paths.draws; });
            c.def_property_readonly("groups", [](const F& f) { return f.paths.groups; });
            c.def_property_readonly("steps", [](const F& f) { return f.paths.steps; });
            // The mean summaries are recomputed from the panel on every access, since nothing is
            // cached on the forecast object.
            c.def_property_readonly("mean",
                                    [](const F& f) { return group_means(f.paths, &DynamicGlmForecast::mean_samples); });
            c.def_property_readonly("observation_mean", [](const F& f) {
                return group_means(f.paths, &DynamicGlmForecast::observation_samples);
            });
            // interval reads the observation panel, so it bounds new observations; mean_interval
            // below reads the mean panel and bounds the expected value.
            c.def(
                "interval",
                [](const F& f, py::handle level) {
                    return group_interval(f.paths, &DynamicGlmForecast::observation_samples, level);
                },
                py::arg("level") = 0.95, "interval($self, level=0.95)\n--\n\n");
            c.def(
                "mean_interval",
                [](const F& f, py::handle level) {
                    return group_interval(f.paths, &DynamicGlmForecast::mean_samples, level);
                },
                py::arg("level") = 0.95, "mean_interval($self, level=0.95)\n--\n\n");
            c.def_property_readonly("interval_kind", [](const F&) { return "pointwise_equal_tailed"; });
            c.def_property_readonly("uncertainty_kind", [](const F&) {
                return "parameter_integrated_posterior_predictive_conditional_on_fixed_scales";
            });
            c.def_property_readonly("mean_samples",
                                    [](const F& f) { return panel_array(f.paths, &DynamicGlmForecast::mean_samples); });
            c.def_property_readonly("observation_samples", [](const F& f) {
                return panel_array(f.paths, &DynamicGlmForecast::observation_samples);
            });
            // Both hurdle panels return None for families without a hurdle, through
            // hurdle_panel_array.
            c.def_property_readonly("occurrence_samples", [](const F& f) {
                return hurdle_panel_array(f.paths, &DynamicGlmForecast::occurrence_samples);
            });
            c.def_property_readonly("positive_mean_samples", [](const F& f) {
                return hurdle_panel_array(f.paths, &DynamicGlmForecast::positive_mean_samples);
            });
            c.def_property_readonly(
                "aggregate_observation_samples", [](const F& f) { return aggregate_observation_samples(f.paths); },
                "Sum groups within each aligned posterior draw, preserving dependence.");
        },
        py::is_final());
}

// A factory function: the constructor with its family fixed and every setting a keyword.
void add_factory(py::module_& m, const char* name, const char* family) {
    // The doc begins with the factory's own name and takes the keyword tail from
    // kSettingsSignature, so each factory's text signature lists only keyword settings.
    const std::string doc = std::string(name) + "(*, " + kSettingsSignature;
    add_function(
        m, name,
        [family](py::handle a, py::handle b, py::handle cs, py::handle gs, py::handle ps, py::handle ss,
                 py::handle os, py::handle dispersion) {
            return make_model(family, Settings{a, b, cs, gs, ps, ss, os, dispersion});
        },
        py::kw_only(), py::arg("initial_mean") = 0.0, py::arg("occurrence_initial_mean") = 0.0,
        py::arg("coefficient_sd") = 1.0, py::arg("group_sd") = 0.5, py::arg("process_sd") = 0.1,
        py::arg("shared_process_sd") = 0.0, py::arg("observation_sd") = 1.0, py::arg("dispersion") = 5.0,
        doc.c_str());
}

}  // namespace

void add_classes(py::module_& m) {
    add_model(m);
    add_fit(m);
    add_forecast(m);
}

void add_functions(py::module_& m) {
    // Each factory fixes one family text, matched later by family_named inside make_model; the
    // gaussian family is exposed under the name BayesianHierarchicalDynamicRegression.
    add_factory(m, "BayesianDynamicPoisson", "poisson");
    add_factory(m, "BayesianDynamicNegativeBinomial", "negative_binomial");
    add_factory(m, "BayesianDynamicHurdleLogNormal", "hurdle_lognormal");
    add_factory(m, "BayesianHierarchicalDynamicRegression", "gaussian");
}

}  // namespace vornak::bindings::forecasting::dynamic_glm
