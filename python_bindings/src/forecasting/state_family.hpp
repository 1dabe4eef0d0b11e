// The local-level, local-linear-trend and seasonal local-level families from Python.
// The three differ only in their state: each has a model class keeping its core
// configuration, a fit class owning the core posterior and a forecast class owning the
// core's simulated paths, with the same members, steps and errors. A family is
// described once (names, core types and calls, posterior keys, path sets, coverage
// text, and the model's own constructor, getters and repr) and these templates make
// its three classes from the description.
//
// A family descriptor F provides:
// - types Config (the core configuration), Posterior, Draw (one retained draw), Paths
//   (the core forecast), Model (the native model type, holding `config`);
// - kModelName, kModelDoc (the class docstring with its signature), kFitName,
//   kForecastName, kCoverage, kToArvizText;
// - kFitCounts: the count getters of the fit class between `draws` and `warmup`;
// - kVariances, kTerminals: the posterior dictionary's entries; kPaths: the path sets;
// - fit(observations, config): the core fit;
// - define_getters(cls), define_constructor(cls), repr(model): the model class's own.
#pragma once

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "forecasting/batch.hpp"
#include "forecasting/regression.hpp"
#include "forecasting/support.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::state_family {

namespace py = pybind11;
namespace fs = forecast_support;

// The iteration plan of one fit.
struct Schedule {
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;
    std::uint64_t warmup = 0;
    std::uint64_t thin = 0;
    std::uint64_t seed = 0;
};

// A model's stored configuration (whose schedule fields it never uses) with a call's
// schedule: what `fit` runs, and what a batch cell of the model runs.
template <class Config>
Config with_schedule(Config config, const Schedule& schedule) {
    config.chains = schedule.chains;
    config.warmup = schedule.warmup;
    config.draws = schedule.draws;
    config.thinning = schedule.thin;
    config.seed = schedule.seed;
    return config;
}

inline constexpr std::string_view kSampler = "conjugate Gibbs/FFBS";

// ------------------------------------------------------------------ descriptor pieces

// A variance of the posterior dictionary, and the key of its square root.
template <class Draw>
struct Variance {
    const char* name;     // "process_variance"
    const char* sd_name;  // "process_sd"
    double (*value)(const Draw&);
};

// A terminal state value of the posterior dictionary.
template <class Draw>
struct Terminal {
    const char* name;
    double (*value)(const Draw&);
};

// One path set of a forecast: `{name}_samples`, `{name}_mean`, `{name}_quantile`, and
// the interval method when it has one.
template <class Paths>
struct PathSet {
    using Means = std::expected<std::vector<double>, BayesianForecastError> (Paths::*)() const;
    using Quantiles =
        std::expected<std::vector<ForecastQuantile>, BayesianForecastError> (Paths::*)(std::span<const double>) const;

    const char* name;
    forecast_common::PathFamily Paths::*paths;
    Means means;
    Quantiles quantiles;
    const char* interval = nullptr;   // the interval method's name; none without one
    const char* interval_text = "";   // its docstring after the signature
};

// The count getters a fit class shows between `draws` and `warmup`, in its order.
enum class FitCount { time, observed, period };

// ------------------------------------------------------------------ fit and forecast

// A fitted family: the core posterior as the fit returned it, the training series as
// converted (NaN marks a missing value) and the configuration the fit ran.
template <class Family>
class Fit final : public fs::ForecastFit {
public:
    using Config = typename Family::Config;
    using Posterior = typename Family::Posterior;

    Fit(Posterior posterior, std::vector<double> observations, Config config)
        : posterior_(std::move(posterior)), observations_(std::move(observations)), config_(std::move(config)) {}

    const Posterior& core() const { return posterior_; }
    std::span<const double> observations() const { return observations_; }
    const Config& config() const { return config_; }

    std::string_view sampler() const override { return kSampler; }
    std::string_view coverage() const override { return Family::kCoverage; }
    DiagnosticsReport report() const override { return posterior_.diagnostics(); }
    fs::FitShape shape() const override {
        const auto& chains = posterior_.chains();
        return {chains.size(), chains.empty() ? 0 : chains.front().size()};
    }
    // Each variance, then each one's square root, then the terminal values.
    py::dict posterior() const override {
        using Draw = typename Family::Draw;
        const auto& chains = posterior_.chains();
        py::dict out;
        for (const auto& v : Family::kVariances) out[v.name] = fs::draw_array(chains, v.value);
        for (const auto& v : Family::kVariances)
            out[v.sd_name] = fs::draw_array(chains, [&v](const Draw& d) { return std::sqrt(v.value(d)); });
        for (const auto& t : Family::kTerminals) out[t.name] = fs::draw_array(chains, t.value);
        return out;
    }

private:
    Posterior posterior_;
    std::vector<double> observations_;
    Config config_;
};

// A family's forecast: the core paths as the forecast returned them.
template <class Family>
struct Forecast {
    typename Family::Paths paths;
};

// ------------------------------------------------------------------ the model's calls

inline constexpr const char* kFitDoc =
    "fit($self, observations, chains=4, draws=1000, warmup=500, thin=1, seed=42, *, exog=None, "
    "coefficient_prior=None)\n--\n\n";

// The model's `fit`: with exog a dynamic regression on the family's state, otherwise the
// family's own core fit with the lock released.
template <class Family>
py::object fit(const typename Family::Model& model, py::handle observations_arg, py::handle chains,
               py::handle draws, py::handle warmup, py::handle thin, py::handle seed, py::handle exog,
               py::handle coefficient_prior) {
    std::vector<double> observations = fs::real_vector(observations_arg, "observations");
    const Schedule schedule{args::u64(chains, "chains"), args::u64(draws, "draws"), args::u64(warmup, "warmup"),
                            args::u64(thin, "thin"), args::u64(seed, "seed")};
    const auto* prior = regression::coefficient_prior_argument(coefficient_prior, "coefficient_prior");
    typename Family::Config config = with_schedule(model.config, schedule);
    if (!exog.is_none()) return regression::fit(std::move(observations), exog, prior, config);
    if (prior != nullptr) throw errors::InferenceError::new_err("coefficient_prior requires exog");

    typename Family::Posterior posterior = fs::unlocked([&] { return Family::fit(observations, config); });
    return py::cast(Fit<Family>(std::move(posterior), std::move(observations), std::move(config)));
}

// The fit's `forecast`: the core forecast with the lock released. The fit is immutable
// and the caller's reference keeps it alive, so reading it unlocked is safe.
template <class Family>
py::object forecast(const Fit<Family>& fit, py::handle steps_arg, py::handle seed_arg) {
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    return py::cast(Forecast<Family>{fs::unlocked([&] { return fit.core().forecast(steps, seed); })});
}

// ------------------------------------------------------------------ classes

template <class Family>
void add_model_class(py::module_& m) {
    using Model = typename Family::Model;
    define_class<Model>(
        m, Family::kModelName, Family::kModelDoc,
        [](py::class_<Model>& c) {
            forecast_batch::define_fit_batch(c, forecast_batch::kFitBatchText);
            Family::define_getters(c);
            c.def("fit", &fit<Family>, py::arg("observations"), py::arg("chains") = 4, py::arg("draws") = 1000,
                  py::arg("warmup") = 500, py::arg("thin") = 1, py::arg("seed") = 42, py::kw_only(),
                  py::arg("exog") = py::none(), py::arg("coefficient_prior") = py::none(), kFitDoc);
            Family::define_constructor(c);
            c.def("__repr__", &Family::repr);
        },
        py::is_final());
}

template <class Family>
std::uint64_t observed_count(const Fit<Family>& fit) {
    std::uint64_t count = 0;
    for (const double v : fit.observations()) count += std::isnan(v) ? 0 : 1;
    return count;
}

template <class Family>
std::string fit_repr(const Fit<Family>& fit) {
    const fs::FitShape shape = fit.shape();
    std::string out = fmt::format("{}(", Family::kFitName);
    if constexpr (requires { fit.core().period(); }) out += fmt::format("period={}, ", fit.core().period());
    out += fmt::format("chains={}, draws={}, time_count={}, observed_count={})", shape.chains, shape.draws,
                       fit.observations().size(), observed_count(fit));
    return out;
}

template <class Family>
void add_fit_class(py::module_& m) {
    using F = Fit<Family>;
    define_class<F>(
        m, Family::kFitName, "",
        [](py::class_<F>& c) {
            c.def("summary", [](const F& f) { return fs::fit_summary(f); },
                  "summary($self)\n--\n\nRank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs.");
            c.def("diagnostics", [](const F& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", [](const F& f) { return fs::fit_sampler_stats(f); });
            c.def_property_readonly("chains", [](const F& f) { return f.shape().chains; });
            c.def_property_readonly("draws", [](const F& f) { return f.shape().draws; });
            for (const FitCount count : Family::kFitCounts) {
                switch (count) {
                case FitCount::time:
                    c.def_property_readonly("time_count", [](const F& f) { return f.observations().size(); });
                    break;
                case FitCount::observed:
                    c.def_property_readonly("observed_count", &observed_count<Family>);
                    break;
                case FitCount::period:
                    if constexpr (requires(const F& f) { f.core().period(); })
                        c.def_property_readonly("period", [](const F& f) { return f.core().period(); });
                    break;
                }
            }
            c.def_property_readonly("warmup", [](const F& f) { return f.config().warmup; });
            c.def_property_readonly("thin", [](const F& f) { return f.config().thinning; });
            c.def("get_samples_2d", [](const F& f) { return f.posterior(); }, "get_samples_2d($self)\n--\n\n");
            c.def("forecast", &forecast<Family>, py::arg("steps"), py::arg("seed") = 43,
                  "forecast($self, steps, seed=43)\n--\n\n");
            c.def("to_arviz", [](const F& f) { return fs::fit_to_arviz(f, f.observations()); },
                  (std::string("to_arviz($self)\n--\n\n") + Family::kToArvizText).c_str());
            c.def("__repr__", &fit_repr<Family>);
        },
        py::is_final());
}

template <class Family>
void add_forecast_class(py::module_& m) {
    using F = Forecast<Family>;
    // Chains and draws of the first path set; the core makes every set the same shape.
    static constexpr auto first = Family::kPaths[0].paths;
    define_class<F>(
        m, Family::kForecastName, "",
        [](py::class_<F>& c) {
            c.def_property_readonly("chains", [](const F& f) { return (f.paths.*first).size(); });
            c.def_property_readonly("draws", [](const F& f) {
                const auto& chains = f.paths.*first;
                return chains.empty() ? std::size_t{0} : chains.front().size();
            });
            c.def_property_readonly("steps", [](const F& f) { return f.paths.horizon(); });
            for (const auto& set : Family::kPaths)
                c.def_property_readonly((std::string(set.name) + "_samples").c_str(),
                                        [paths = set.paths](const F& f) { return fs::path_array(f.paths.*paths); });
            for (const auto& set : Family::kPaths)
                c.def_property_readonly((std::string(set.name) + "_mean").c_str(),
                                        [means = set.means](const F& f) { return fs::mean_array((f.paths.*means)()); });
            for (const auto& set : Family::kPaths) {
                const std::string name = std::string(set.name) + "_quantile";
                c.def(
                    name.c_str(),
                    [quantiles = set.quantiles](const F& f, py::handle probability) {
                        return fs::quantile_array(args::f64(probability, "probability"),
                                                  [&](std::span<const double> p) { return (f.paths.*quantiles)(p); });
                    },
                    py::arg("probability"), (name + "($self, probability)\n--\n\n").c_str());
            }
            for (const auto& set : Family::kPaths) {
                if (set.interval == nullptr) continue;
                c.def(
                    set.interval,
                    [quantiles = set.quantiles](const F& f, py::handle level) {
                        return fs::quantile_interval(args::f64(level, "level"),
                                                     [&](std::span<const double> p) { return (f.paths.*quantiles)(p); });
                    },
                    py::arg("level") = 0.95,
                    (std::string(set.interval) + "($self, level=0.95)\n--\n\n" + set.interval_text).c_str());
            }
            c.def_property_readonly("uncertainty_kind",
                                    [](const F&) { return "parameter_integrated_posterior_predictive"; });
            c.def_property_readonly("interval_kind", [](const F&) { return "pointwise_equal_tailed"; });
            c.def("__repr__", [](const F& f) {
                const auto& chains = f.paths.*first;
                return fmt::format("{}(chains={}, draws={}, steps={})", Family::kForecastName, chains.size(),
                                   chains.empty() ? 0 : chains.front().size(), f.paths.horizon());
            });
        },
        py::is_final());
}

// The family's model, fit and forecast classes, in this order.
template <class Family>
void register_family(py::module_& m) {
    add_model_class<Family>(m);
    add_fit_class<Family>(m);
    add_forecast_class<Family>(m);
}

}  // namespace vornak::bindings::state_family
