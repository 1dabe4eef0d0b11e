// Many independent series fitted and forecast in one call. Every cell (one series with
// its own id) is prepared while the interpreter lock is held; the lock is then released
// once while the cells run chunk by chunk on a worker pool built for the call, each
// seeded from the batch seed and its id, so a cell's draws never depend on the pool,
// the chunking or its neighbours. The fit_batch method of the five batch-capable model
// classes, the classes ForecastBatchFit and ForecastBatchForecast, and the function
// forecast_cell_seed.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vornak::bindings {

namespace local_level {
struct PyBayesianLocalLevel;
}
namespace seasonal {
struct PyBayesianSeasonalLocalLevel;
}
namespace trend {
struct PyBayesianLocalLinearTrend;
}
namespace ar {
class PyBayesianAutoRegression;
}
namespace hurdle {
struct PyHurdleLogNormal;
}

namespace forecast_batch {

namespace py = pybind11;

// The arguments of fit_batch after self, as given.
struct FitBatchArguments {
    py::handle observations, ids, models, exog, coefficient_priors;
    py::handle chains, draws, warmup, thin, seed, threads, chunk_size, errors;
};

// fit_batch of each model class: the model supplies the configuration of every cell
// that `models` does not name. A new ForecastBatchFit.
py::object fit_batch(const local_level::PyBayesianLocalLevel& model, const FitBatchArguments& a);
py::object fit_batch(const seasonal::PyBayesianSeasonalLocalLevel& model, const FitBatchArguments& a);
py::object fit_batch(const trend::PyBayesianLocalLinearTrend& model, const FitBatchArguments& a);
py::object fit_batch(const ar::PyBayesianAutoRegression& model, const FitBatchArguments& a);
py::object fit_batch(const hurdle::PyHurdleLogNormal& model, const FitBatchArguments& a);

inline constexpr std::string_view kFitBatchSignature =
    "fit_batch($self, observations, ids, *, models=None, exog=None, coefficient_priors=None, chains=4, draws=1000, "
    "warmup=500, thin=1, seed=42, threads=1, chunk_size=64, errors=\"raise\")\n--\n\n";

// The docstring texts of fit_batch after its signature; the local-level, trend and
// seasonal classes share the first.
inline constexpr std::string_view kFitBatchText = "Fit independent ragged cells on one bounded native worker pool.";
inline constexpr std::string_view kArFitBatchText =
    "Fit independent ragged cells on one bounded native worker pool.\n\n"
    "AR posterior draws are exact and independent, so `warmup` and `thin`\n"
    "only reach Gibbs-sampled cells named in `models`; a batch with no such\n"
    "cell refuses values other than the defaults instead of ignoring them.";
inline constexpr std::string_view kHurdleFitBatchText =
    "Fit independent sparse-amount cells with stable IDs on one native worker pool.\n"
    "Optional models permit per-cell priors and mixed forecasting model families.\n"
    "Hurdle cells do not support exog; regression cells in a mixed batch may use it.";

// Defines fit_batch on a model class; call it first, so that it heads the class's methods.
template <class Model>
void define_fit_batch(py::class_<Model>& cls, std::string_view text) {
    const std::string doc = std::string(kFitBatchSignature) + std::string(text);
    cls.def(
        "fit_batch",
        [](const Model& model, py::handle observations, py::handle ids, py::handle models, py::handle exog,
           py::handle coefficient_priors, py::handle chains, py::handle draws, py::handle warmup, py::handle thin,
           py::handle seed, py::handle threads, py::handle chunk_size, py::handle errors) {
            return fit_batch(model, FitBatchArguments{observations, ids, models, exog, coefficient_priors, chains, draws,
                                                      warmup, thin, seed, threads, chunk_size, errors});
        },
        py::arg("observations"), py::arg("ids"), py::kw_only(), py::arg("models") = py::none(),
        py::arg("exog") = py::none(), py::arg("coefficient_priors") = py::none(), py::arg("chains") = 4,
        py::arg("draws") = 1000, py::arg("warmup") = 500, py::arg("thin") = 1, py::arg("seed") = 42,
        py::arg("threads") = 1, py::arg("chunk_size") = 64, py::arg("errors") = "raise", doc.c_str());
}

// The function forecast_cell_seed, then the classes ForecastBatchFit and ForecastBatchForecast.
void register_module(py::module_& m);

}  // namespace forecast_batch

}  // namespace vornak::bindings
