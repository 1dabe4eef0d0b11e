// VarianceParameter, StructuralComponent, StructuralModel, StructuralFit and
// StructuralForecast.
#include "forecasting/structural.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "forecasting/support.hpp"
#include "module.hpp"
#include "sampler/sampler.hpp"
#include "sampling/generic_results.hpp"
#include "structural/config.hpp"
#include "structural/fit.hpp"
#include "structural/posterior.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecasting::structural {

namespace core = ::vornak::structural;
namespace fs = forecast_support;
using core::Component;
using core::Design;
using core::StructuralConfig;
using core::StructuralDraw;
using core::StructuralFitOptions;
using core::StructuralPaths;
using core::StructuralPosterior;
using core::VarianceParameter;

namespace {

// ------------------------------------------------------------------ objects

struct PyVarianceParameter {
    // The validated variance; the static `fixed` and `inverse_gamma` constructors below build this
    // wrapper only through `checked`.
    VarianceParameter value;
};

struct PyStructuralComponent {
    // A component already accepted by `component`, which validates it as a one-component model.
    Component component;
};

struct PyStructuralModel {
    // Set by `make_model` after `validate`, by `model_from_json`, or copied from a fit's
    // configuration by the fit's `model` property.
    StructuralConfig config;
};

// Paths of a posterior forecast or a prior prediction, with the names of the
// components of the model they came from.
struct PyStructuralForecast {
    StructuralPaths paths;
    std::vector<std::string> component_names;
};

// Names in the order the components sit in the configuration, which is also the order of the last
// axis of the component arrays.
std::vector<std::string> component_names(const StructuralConfig& config) {
    std::vector<std::string> names;
    names.reserve(config.components.size());
    for (const Component& c : config.components) names.push_back(c.name);
    return names;
}

py::list str_list(const std::vector<std::string>& names) { return generic_results::list_of(names); }

// A fitted structural posterior; it offers the diagnostics, summary and sampler
// statistics every forecasting fit shares.
class PyStructuralFit final : public fs::ForecastFit {
public:
    // Takes ownership of the posterior; every later accessor reads this one copy and never changes
    // it.
    explicit PyStructuralFit(StructuralPosterior posterior) : posterior_(std::move(posterior)) {}

    const StructuralPosterior& core() const { return posterior_; }
    // The presence of `student_df` in the configuration is the only switch between the Student-t
    // and the conjugate labels below.
    bool student_t() const { return posterior_.config.student_df.has_value(); }

    std::string_view sampler() const override { return student_t() ? "gibbs_ffbs_student_t" : "gibbs_ffbs_structural"; }
    std::string_view coverage() const override {
        return "innovation/noise variances and terminal states; not every historical state or Student-t precision";
    }
    DiagnosticsReport report() const override { return posterior_.diagnostics(); }
    // Draws are taken from the first chain only, and are 0 when there are no chains; the array
    // accessors check every chain against a common draw count themselves.
    fs::FitShape shape() const override {
        const auto& chains = posterior_.chains;
        return {chains.size(), chains.empty() ? 0 : chains.front().size()};
    }
    // Kept apart by chain, as the shared ArviZ conversion expects for its posterior group.
    py::dict posterior() const override { return samples(/*joined=*/false); }
    std::string summary_line() const override {
        return student_t() ? "Sampler: Gibbs/FFBS with Student-t Gamma precision updates"
                           : "Sampler: conjugate Gibbs/FFBS";
    }

    // Parameter name -> every chain's draws joined (1-D), or kept apart (chains, draws).
    py::dict samples(bool joined) const {
        // The names and samples come from the same posterior, so each name lines up with its own
        // column of draws.
        SampleResult draws;
        draws.samples = posterior_.parameter_samples();
        draws.param_names = posterior_.parameter_names();
        return joined ? generic_results::samples_flat(draws) : generic_results::samples_by_chain(draws);
    }

private:
    StructuralPosterior posterior_;
};

// ------------------------------------------------------------------ components

template <class T>
T built(core::Expected<T>&& value) {
    // Converts a failed core result into a Python StateSpaceError; it is used for building
    // components and for reading and writing models.
    if (!value) throw fs::state_space_error(value.error());
    return std::move(*value);
}

// Returns a reference into the Python argument's own wrapper, valid only while that argument is
// alive; every caller copies it into a component or a configuration within the same call.
const VarianceParameter& variance_argument(py::handle value, const char* name) {
    return args::instance<PyVarianceParameter>(value, name, "VarianceParameter").value;
}

PyVarianceParameter checked(VarianceParameter value) {
    // Raises StateSpaceError when the core rejects the parameter, so a Python VarianceParameter
    // from these constructors never holds a rejected value.
    if (auto ok = value.validate(); !ok) throw fs::state_space_error(ok.error());
    return {value};
}

PyVarianceParameter fixed(py::handle value) { return checked(VarianceParameter::fixed(args::f64(value, "value"))); }

PyVarianceParameter inverse_gamma(py::handle shape, py::handle scale) {
    // Shape is converted before scale, so a bad shape is reported even when the scale is also bad.
    const double a = args::f64(shape, "shape");
    const double b = args::f64(scale, "scale");
    return checked(VarianceParameter::inverse_gamma(a, b));
}

// The rows of `initial_covariance`, flattened, when they are k rows of k entries.
std::vector<double> matrix(fs::RealArray&& rows, std::uint64_t k) {
    // `k` is the length of `initial_mean`. For example, a mean of length 2 needs a 2 by 2
    // covariance, and a 2 by 3 array raises StateSpaceError. An empty `[]` reaches this point as
    // shape (0, 0) and so matches an empty mean.
    if (rows.shape[0] != k || rows.shape[1] != k)
        throw errors::StateSpaceError::new_err("initial covariance must be square and match initial mean");
    // The values are already flattened row by row, so they are handed on as they are.
    return std::move(rows.values);
}

// The component checked alone as a model: what a model could still refuse of it
// (names, dimensions, variances, the matrices) is refused when it is made.
PyStructuralComponent component(Component c) {
    // A fixed observation variance of 1.0 and no Student-t degrees of freedom are neutral fillers,
    // so only the component's own checks can fail here.
    StructuralConfig alone{{std::move(c)}, VarianceParameter::fixed(1.0), std::nullopt};
    if (auto ok = alone.validate(); !ok) throw fs::state_space_error(ok.error());
    // The validated component is moved back out of the single-component model.
    return {std::move(alone.components.front())};
}

PyStructuralComponent level(py::handle name_arg, py::handle innovation_arg, py::handle initial_mean_arg,
                            py::handle initial_variance_arg) {
    // Arguments are converted in signature order, so the first bad one is the one reported, named
    // by its keyword.
    std::string name = args::str(name_arg, "name");
    const VarianceParameter& innovation = variance_argument(innovation_arg, "innovation");
    const double initial_mean = args::f64(initial_mean_arg, "initial_mean");
    const double initial_variance = args::f64(initial_variance_arg, "initial_variance");
    return component(Component::level(std::move(name), innovation, initial_mean, initial_variance));
}

PyStructuralComponent trend(py::handle name_arg, py::handle level_innovation_arg, py::handle slope_innovation_arg,
                            py::handle initial_mean_arg, py::handle initial_covariance_arg, py::handle damping_arg) {
    std::string name = args::str(name_arg, "name");
    const VarianceParameter& level_innovation = variance_argument(level_innovation_arg, "level_innovation");
    const VarianceParameter& slope_innovation = variance_argument(slope_innovation_arg, "slope_innovation");
    const double damping = args::f64(damping_arg, "damping");
    std::vector<double> initial_mean = fs::real_vector(initial_mean_arg, "initial_mean");
    fs::RealArray rows = fs::real_array(initial_covariance_arg, "initial_covariance", 2);
    // The covariance is checked against the length of the mean before the core builder sees
    // either.
    std::vector<double> initial_covariance = matrix(std::move(rows), initial_mean.size());
    // Unlike the level and regression builders, the trend builder returns an expected result, and
    // `built` raises its error as StateSpaceError.
    return component(built(Component::trend(std::move(name), level_innovation, slope_innovation,
                                            std::move(initial_mean), std::move(initial_covariance), damping)));
}

PyStructuralComponent seasonal(py::handle name_arg, py::handle period_arg, py::handle harmonics_arg,
                               py::handle innovation_arg, py::handle initial_variance_arg) {
    std::string name = args::str(name_arg, "name");
    const double period = args::f64(period_arg, "period");
    const std::uint64_t harmonics = args::u64(harmonics_arg, "harmonics");
    const VarianceParameter& innovation = variance_argument(innovation_arg, "innovation");
    const double initial_variance = args::f64(initial_variance_arg, "initial_variance");
    return component(built(Component::seasonal(std::move(name), period, harmonics, innovation, initial_variance)));
}

PyStructuralComponent regression(py::handle name_arg, py::handle initial_mean_arg, py::handle initial_covariance_arg,
                                 py::handle innovations_arg) {
    std::string name = args::str(name_arg, "name");
    // When `innovations` is None this stays empty and is filled after the mean's length is known;
    // otherwise every item must be a VarianceParameter and is copied in order.
    std::optional<std::vector<VarianceParameter>> innovations;
    if (!innovations_arg.is_none()) {
        const py::tuple items = args::sequence(innovations_arg, "innovations");
        innovations.emplace();
        innovations->reserve(items.size());
        for (const py::handle item : items) innovations->push_back(variance_argument(item, "innovations"));
    }
    std::vector<double> initial_mean = fs::real_vector(initial_mean_arg, "initial_mean");
    fs::RealArray rows = fs::real_array(initial_covariance_arg, "initial_covariance", 2);
    std::vector<double> initial_covariance = matrix(std::move(rows), initial_mean.size());
    // Without innovations every coefficient is static.
    if (!innovations) innovations.emplace(initial_mean.size(), VarianceParameter::fixed(0.0));
    // This builder returns the component directly; any mismatch between the innovation count and
    // the mean's length is left to the single-component validation in `component`.
    return component(Component::regression_component(std::move(name), std::move(initial_mean),
                                                     std::move(initial_covariance), std::move(*innovations)));
}

PyStructuralComponent ar(py::handle name_arg, py::handle coefficients_arg, py::handle innovation_arg,
                         py::handle initial_mean_arg, py::handle initial_covariance_arg) {
    std::string name = args::str(name_arg, "name");
    const VarianceParameter& innovation = variance_argument(innovation_arg, "innovation");
    std::vector<double> initial_mean = fs::real_vector(initial_mean_arg, "initial_mean");
    fs::RealArray rows = fs::real_array(initial_covariance_arg, "initial_covariance", 2);
    // The coefficients are converted after the covariance array, but the covariance is compared
    // only with the length of the initial mean here; the core AR builder judges the coefficients.
    std::vector<double> coefficients = fs::real_vector(coefficients_arg, "coefficients");
    std::vector<double> initial_covariance = matrix(std::move(rows), initial_mean.size());
    return component(built(Component::ar(std::move(name), std::move(coefficients), innovation,
                                         std::move(initial_mean), std::move(initial_covariance))));
}

// ------------------------------------------------------------------ the model

PyStructuralModel make_model(py::handle components_arg, py::handle observation_variance_arg,
                             py::handle student_df_arg) {
    const py::tuple items = args::sequence(components_arg, "components");
    std::vector<Component> components;
    components.reserve(items.size());
    // Each component wrapper is copied, so the same Python component can appear in several models.
    for (const py::handle item : items)
        components.push_back(args::instance<PyStructuralComponent>(item, "components", "StructuralComponent").component);
    const VarianceParameter& noise = variance_argument(observation_variance_arg, "observation_variance");
    // None becomes no Student-t degrees of freedom, and the model then fits with Gaussian noise.
    const std::optional<double> student_df = args::optional(student_df_arg, "student_df", &args::f64);
    StructuralConfig config{std::move(components), noise, student_df};
    // This is the check of the whole set, which covers what the single-component checks could not
    // see.
    if (auto ok = config.validate(); !ok) throw fs::state_space_error(ok.error());
    return {std::move(config)};
}

PyStructuralModel model_from_json(py::handle value) {
    const std::string text = args::str(value, "value");
    // A failed parse or a configuration rejected by the core is raised as StateSpaceError through
    // `built`.
    return {built(StructuralConfig::from_json(text))};
}

// The core call runs without the interpreter lock (the model or fit is immutable);
// its error is raised after the lock is back.
template <class Call>
auto unlocked(Call&& call) {
    auto out = fs::released(std::forward<Call>(call));
    // Core failures from fitting, predicting and forecasting become InferenceError, unlike the
    // StateSpaceError raised while building.
    if (!out) throw fs::inference_error(out.error());
    return std::move(*out);
}

// Future or training design rows; none when `exog` is None.
std::optional<std::vector<std::vector<double>>> exog_rows(py::handle exog) {
    // The rows are owned here, and `design_of` only views them, so the caller must keep this
    // result alive for as long as it uses the design.
    if (exog.is_none()) return std::nullopt;
    return fs::real_matrix(exog, "exog");
}

Design design_of(const std::optional<std::vector<std::vector<double>>>& rows) {
    if (!rows) return std::nullopt;
    // The span points into the caller's rows; no copy is made.
    return std::span<const std::vector<double>>(*rows);
}

PyStructuralFit fit(const PyStructuralModel& self, py::handle observations_arg, py::handle exog_arg,
                    py::handle chains_arg, py::handle draws_arg, py::handle warmup_arg, py::handle thin_arg,
                    py::handle seed_arg, py::handle store_states_arg) {
    // Every option is converted before the observations and exog, so a bad keyword is reported
    // before a bad array.
    StructuralFitOptions options;
    options.chains = args::u64(chains_arg, "chains");
    options.draws = args::u64(draws_arg, "draws");
    options.warmup = args::u64(warmup_arg, "warmup");
    options.thin = args::u64(thin_arg, "thin");
    options.seed = args::u64(seed_arg, "seed");
    options.store_states = args::boolean(store_states_arg, "store_states");
    const std::vector<double> y = fs::real_vector(observations_arg, "observations");
    // `rows` stays alive until the lambda has run, which keeps the span inside `design` valid
    // while the lock is released.
    const auto rows = exog_rows(exog_arg);
    const Design design = design_of(rows);
    // The lambda captures by reference: `y`, `design` and the model's configuration all outlive
    // the unlocked call.
    return PyStructuralFit(unlocked([&] { return core::fit(y, design, self.config, options); }));
}

PyStructuralForecast prior_predict(const PyStructuralModel& self, py::handle steps_arg, py::handle exog_arg,
                                   py::handle draws_arg, py::handle seed_arg) {
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const auto rows = exog_rows(exog_arg);
    const std::uint64_t draws = args::u64(draws_arg, "draws");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    const Design design = design_of(rows);
    // The names come from the model itself, so the forecast object can label its component axis
    // without keeping the model.
    return {unlocked([&] { return self.config.prior_predict(steps, design, draws, seed); }),
            component_names(self.config)};
}

// ------------------------------------------------------------------ the fit

PyStructuralForecast forecast(const PyStructuralFit& self, py::handle steps_arg, py::handle exog_arg,
                              py::handle seed_arg) {
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const auto rows = exog_rows(exog_arg);
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    const Design design = design_of(rows);
    const StructuralPosterior& posterior = self.core();
    // The names are taken from the posterior's configuration, the same one whose components
    // produced the paths.
    return {unlocked([&] { return posterior.forecast(steps, design, seed); }), component_names(posterior.config)};
}

// (chains, draws, D + 1): the state innovation variances, then the observation variance.
py::array_t<double> variance_draws(const PyStructuralFit& self) {
    const auto& chains = self.core().chains;
    // `d` is the state dimension; each draw should hold one innovation variance per state entry.
    const std::size_t d = self.core().config.dimension();
    const std::size_t draws = fs::detail::common_draws(chains);
    for (std::size_t c = 0; c < chains.size(); ++c)
        for (std::size_t i = 0; i < draws; ++i)
            if (chains[c][i].variances.size() != d) fs::detail::unequal_width(c, i, chains[c][i].variances.size(), d);
    // Each draw takes d + 1 slots. For example, with d = 3 the three state variances occupy slots
    // 0 to 2 and the observation variance occupies slot 3.
    auto out = fs::detail::buffer(chains.size() * draws * (d + 1));
    double* at = out.get();
    for (const auto& chain : chains)
        for (const StructuralDraw& draw : chain) {
            // Skipped when d is 0, where the draw's variance vector may have no data pointer to
            // copy from.
            if (d != 0) std::memcpy(at, draw.variances.data(), d * sizeof(double));
            at[d] = draw.observation_variance;
            at += d + 1;
        }
    return fs::detail::adopt(std::move(out), {chains.size(), draws, d + 1});
}

py::array_t<double> terminal_states(const PyStructuralFit& self) {
    // Each terminal state must have `dimension()` entries, the width of the last axis.
    return fs::draw_vector_array(self.core().chains, self.core().config.dimension(),
                                 [](const StructuralDraw& d) -> const auto& { return d.terminal_state; });
}

// (chains, draws, n + 1, D): every draw's stored state path, shaped after the first.
py::array_t<double> states(const PyStructuralFit& self) {
    const auto& chains = self.core().chains;
    for (const auto& chain : chains)
        for (const StructuralDraw& draw : chain)
            if (!draw.states) throw errors::InferenceError::new_err("fit with store_states=True");
    const std::size_t draws = fs::detail::common_draws(chains);
    // The first draw of the first chain sets the expected path length and state width; when there
    // are no draws nothing is dereferenced and both are 0.
    const std::vector<std::vector<double>>* first = draws == 0 ? nullptr : &*chains.front().front().states;
    const std::size_t times = first == nullptr ? 0 : first->size();
    // Each path must have `times` rows of `width` entries. For example, 101 rows of width 3 expect
    // 303 values, and a ragged path reports its actual total against that number.
    const std::size_t width = times == 0 ? 0 : first->front().size();
    for (std::size_t c = 0; c < chains.size(); ++c)
        for (std::size_t i = 0; i < draws; ++i) {
            const auto& path = *chains[c][i].states;
            std::size_t values = 0;
            for (const auto& x : path) values += x.size();
            const bool rectangular =
                path.size() == times && std::ranges::all_of(path, [&](const auto& x) { return x.size() == width; });
            if (!rectangular) fs::detail::unequal_width(c, i, values, times * width);
        }
    auto out = fs::detail::buffer(chains.size() * draws * times * width);
    double* at = out.get();
    // A zero width means an empty buffer, so copying is skipped entirely.
    if (width != 0)
        for (const auto& chain : chains)
            for (const StructuralDraw& draw : chain)
                for (const auto& x : *draw.states) {
                    std::memcpy(at, x.data(), width * sizeof(double));
                    at += width;
                }
    return fs::detail::adopt(std::move(out), {chains.size(), draws, times, width});
}

// (chains, draws, n, C): each component's share of the mean at each training time.
py::array_t<double> historical_components(const PyStructuralFit& self) {
    const StructuralPosterior& posterior = self.core();
    auto values = posterior.historical_components();
    // Computing the historical components can fail in the core, and that failure is raised as
    // InferenceError.
    if (!values) throw fs::inference_error(values.error());
    const fs::FitShape shape = self.shape();
    // The chain and draw counts come from `shape()`, and `path_array` raises InferenceError unless
    // the flat values hold exactly chains times draws times training rows times components.
    return fs::path_array(*values, {static_cast<std::size_t>(shape.chains), static_cast<std::size_t>(shape.draws),
                                    posterior.training_rows.size(), posterior.config.components.size()});
}

py::dict sampler_stats(const PyStructuralFit& self) {
    py::dict stats = fs::fit_sampler_stats(self);
    const auto& df = self.core().config.student_df;
    // None when the model has Gaussian noise, otherwise the degrees of freedom as a float.
    stats["student_df"] = df ? py::object(py::float_(*df)) : py::object(py::none());
    return stats;
}

std::vector<std::string> variance_names(const StructuralConfig& config) {
    std::vector<std::string> names = config.variance_names();
    // Appended last to match `variance_draws`, whose final column is the observation variance.
    names.emplace_back("observation_variance");
    return names;
}

std::string fit_to_json(const PyStructuralFit& self) {
    auto text = self.core().to_json();
    // The fit's serialization errors are InferenceError, whereas a model's `to_json` raises
    // StateSpaceError through `built`.
    if (!text) throw fs::inference_error(text.error());
    return std::move(*text);
}

PyStructuralFit fit_from_json(py::handle value) {
    const std::string text = args::str(value, "value");
    auto posterior = StructuralPosterior::from_json(text);
    // A posterior that cannot be read back is raised as InferenceError rather than
    // StateSpaceError.
    if (!posterior) throw fs::inference_error(posterior.error());
    return PyStructuralFit(std::move(*posterior));
}

// ------------------------------------------------------------------ the forecast

// Chains, draws of the first chain and steps of its first path, each 0 when there is
// nothing before it: the leading axes of every array.
struct PathShape {
    std::size_t chains = 0;
    std::size_t draws = 0;
    std::size_t steps = 0;
};

PathShape path_shape(const StructuralPaths& p) {
    // The reported counts are zeroed from left to right. For example, paths with 0 chains but
    // draws set to 1000 give (0, 0, 0), so the array shape always matches an empty buffer.
    const std::size_t draws = p.chains == 0 ? 0 : p.draws;
    return {p.chains, draws, draws == 0 ? 0 : p.steps};
}

py::array_t<double> family(const core::PathValues& values, const StructuralPaths& p,
                           std::optional<std::size_t> width = std::nullopt) {
    const PathShape s = path_shape(p);
    // A width adds a fourth axis for state or component values per step; `path_array` raises
    // InferenceError if the flat values do not fill the shape exactly.
    if (width) return fs::path_array(values, {s.chains, s.draws, s.steps, *width});
    return fs::path_array(values, {s.chains, s.draws, s.steps});
}

// ------------------------------------------------------------------ classes

constexpr const char* kRegressionDoc =
    "regression(name, initial_mean, initial_covariance, innovations=None)\n--\n\n"
    "innovations=None makes all coefficients static; provide one variance per\n"
    "coefficient to allow dynamic coefficients. Exog columns follow component order.";

void add_variance_parameter(py::module_& m) {
    // No constructor is defined, so these values are made only through `fixed` and
    // `inverse_gamma`.
    define_class<PyVarianceParameter>(
        m, "VarianceParameter", "An explicit fixed variance or independent inverse-gamma prior (shape, scale).",
        [](auto& c) {
            c.def_static("fixed", &fixed, py::arg("value"), "fixed(value)\n--\n\n");
            c.def_static("inverse_gamma", &inverse_gamma, py::arg("shape"), py::arg("scale"),
                         "inverse_gamma(shape, scale)\n--\n\n");
        },
        py::is_final());
}

void add_component(py::module_& m) {
    define_class<PyStructuralComponent>(
        m, "StructuralComponent", "A named additive component with a proper initial Gaussian state prior.",
        [](auto& c) {
            c.def_static("level", &level, py::arg("name"), py::arg("innovation"), py::arg("initial_mean"),
                         py::arg("initial_variance"),
                         "level(name, innovation, initial_mean, initial_variance)\n--\n\n");
            c.def_static("trend", &trend, py::arg("name"), py::arg("level_innovation"), py::arg("slope_innovation"),
                         py::arg("initial_mean"), py::arg("initial_covariance"), py::arg("damping") = 1.0,
                         "trend(name, level_innovation, slope_innovation, initial_mean, initial_covariance, "
                         "damping=1.0)\n--\n\n");
            c.def_static("seasonal", &seasonal, py::arg("name"), py::arg("period"), py::arg("harmonics"),
                         py::arg("innovation"), py::arg("initial_variance"),
                         "seasonal(name, period, harmonics, innovation, initial_variance)\n--\n\n");
            c.def_static("regression", &regression, py::arg("name"), py::arg("initial_mean"),
                         py::arg("initial_covariance"), py::arg("innovations") = py::none(), kRegressionDoc);
            c.def_static("ar", &ar, py::arg("name"), py::arg("coefficients"), py::arg("innovation"),
                         py::arg("initial_mean"), py::arg("initial_covariance"),
                         "ar(name, coefficients, innovation, initial_mean, initial_covariance)\n--\n\n");
            // The only readable property; the rest of the component is visible only through a
            // model built from it.
            c.def_property_readonly("name", [](const PyStructuralComponent& s) { return s.component.name; });
        },
        py::is_final());
}

void add_model(py::module_& m) {
    define_class<PyStructuralModel>(
        m, "StructuralModel", "StructuralModel(components, observation_variance, student_df=None)\n--\n\n",
        [](auto& c) {
            using M = PyStructuralModel;
            // `make_model` validates the whole configuration before the Python object exists.
            c.def(py::init(&make_model), py::arg("components"), py::arg("observation_variance"),
                  py::arg("student_df") = py::none(),
                  "__init__($self, components, observation_variance, student_df=None)\n--\n\n");
            c.def_property_readonly("component_names", [](const M& s) { return str_list(component_names(s.config)); });
            c.def_property_readonly("dimension", [](const M& s) { return s.config.dimension(); });
            c.def(
                "to_json", [](const M& s) { return built(s.config.to_json()); }, "to_json($self)\n--\n\n");
            c.def_static("from_json", &model_from_json, py::arg("value"), "from_json(value)\n--\n\n");
            // Everything after `observations` is keyword-only; the default seed of 42 differs from
            // the prediction and forecast seed of 43.
            c.def("fit", &fit, py::arg("observations"), py::kw_only(), py::arg("exog") = py::none(),
                  py::arg("chains") = 4, py::arg("draws") = 1000, py::arg("warmup") = 500, py::arg("thin") = 1,
                  py::arg("seed") = 42, py::arg("store_states") = false,
                  "fit($self, observations, *, exog=None, chains=4, draws=1000, warmup=500, thin=1, seed=42, "
                  "store_states=False)\n--\n\n");
            c.def("prior_predict", &prior_predict, py::arg("steps"), py::kw_only(), py::arg("exog") = py::none(),
                  py::arg("draws") = 1000, py::arg("seed") = 43,
                  "prior_predict($self, steps, *, exog=None, draws=1000, seed=43)\n--\n\n");
        },
        py::is_final());
}

void add_fit(py::module_& m) {
    define_class<PyStructuralFit>(
        m, "StructuralFit", "",
        [](auto& c) {
            using F = PyStructuralFit;
            c.def_property_readonly("chains", [](const F& f) { return f.shape().chains; });
            c.def_property_readonly("draws", [](const F& f) { return f.shape().draws; });
            c.def_property_readonly("param_names", [](const F& f) { return str_list(f.core().parameter_names()); });
            // The joined form gives one 1-D array per parameter; `get_samples_2d` keeps the
            // (chains, draws) axes and matches the `posterior()` group.
            c.def("get_samples", [](const F& f) { return f.samples(/*joined=*/true); }, "get_samples($self)\n--\n\n");
            c.def("get_samples_2d", [](const F& f) { return f.samples(/*joined=*/false); },
                  "get_samples_2d($self)\n--\n\n");
            c.def("diagnostics", [](const F& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def("summary", [](const F& f) { return fs::fit_summary(f); }, "summary($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", &sampler_stats);
            // A fresh model wrapper holding a copy of the configuration the posterior was fitted
            // with.
            c.def_property_readonly("model", [](const F& f) { return PyStructuralModel{f.core().config}; });
            c.def_property_readonly("component_names",
                                    [](const F& f) { return str_list(component_names(f.core().config)); });
            c.def_property_readonly("variance_names",
                                    [](const F& f) { return str_list(variance_names(f.core().config)); });
            c.def_property_readonly("variance_draws", &variance_draws,
                                    "Variance draws, shape (chain, draw, state_dimension+1).");
            c.def_property_readonly("terminal_states", &terminal_states);
            // Raises InferenceError unless the fit stored states for every draw.
            c.def_property_readonly("states", &states, "Historical states include x[-1] at index zero.");
            c.def_property_readonly("historical_components", &historical_components);
            // Needs future exog rows when the model has regression components; checking that is
            // left to the core forecast.
            c.def("forecast", &forecast, py::arg("steps"), py::kw_only(), py::arg("exog") = py::none(),
                  py::arg("seed") = 43, "forecast($self, steps, *, exog=None, seed=43)\n--\n\n");
            c.def("to_json", &fit_to_json, "to_json($self)\n--\n\n");
            c.def_static("from_json", &fit_from_json, py::arg("value"), "from_json(value)\n--\n\n");
        },
        py::is_final());
}

void add_forecast(py::module_& m) {
    define_class<PyStructuralForecast>(
        m, "StructuralForecast", "",
        [](auto& c) {
            using F = PyStructuralForecast;
            c.def_property_readonly("chains", [](const F& f) { return path_shape(f.paths).chains; });
            c.def_property_readonly("draws", [](const F& f) { return path_shape(f.paths).draws; });
            c.def_property_readonly("steps", [](const F& f) { return path_shape(f.paths).steps; });
            // Each lambda is bound under two property names, so the `_paths` and `_samples`
            // spellings return the same arrays.
            const auto means = [](const F& f) { return family(f.paths.means, f.paths); };
            const auto observations = [](const F& f) { return family(f.paths.observations, f.paths); };
            c.def_property_readonly("mean_paths", means);
            c.def_property_readonly("mean_samples", means);
            c.def_property_readonly("observation_paths", observations);
            c.def_property_readonly("observation_samples", observations);
            c.def_property_readonly("cumulative_observation_paths",
                                    [](const F& f) { return family(f.paths.cumulative_observations, f.paths); });
            // State paths have the state dimension as their last axis, and component paths have
            // one entry per component.
            c.def_property_readonly("state_paths",
                                    [](const F& f) { return family(f.paths.states, f.paths, f.paths.dimension); });
            c.def_property_readonly("component_paths", [](const F& f) {
                return family(f.paths.components, f.paths, f.paths.component_count);
            });
            c.def_property_readonly("component_names", [](const F& f) { return str_list(f.component_names); });
            // A fixed label, the same for posterior forecasts and for prior predictions.
            c.def_property_readonly("uncertainty_kind",
                                    [](const F&) { return "parameter_integrated_posterior_predictive"; });
        },
        py::is_final());
}

}  // namespace

void register_module(py::module_& m) {
    // Registers the five structural classes on the module.
    add_variance_parameter(m);
    add_component(m);
    add_model(m);
    add_fit(m);
    add_forecast(m);
}

}  // namespace vornak::bindings::forecasting::structural
