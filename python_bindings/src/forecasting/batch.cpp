// The batch runner: preparing cells (conversion, per-cell model, optional regression,
// size checks) with the lock held, fitting and forecasting them on the batch executor
// with the lock released, and the result classes that hand each cell out as the
// family's ordinary fit or forecast object.
#include "forecasting/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.hpp"
#include "base/size_limit.hpp"
#include "errors.hpp"
#include "forecasting/ar.hpp"
#include "forecasting/hurdle.hpp"
#include "forecasting/local_level.hpp"
#include "forecasting/regression.hpp"
#include "forecasting/seasonal.hpp"
#include "forecasting/support.hpp"
#include "forecasting/trend.hpp"
#include "module.hpp"
#include "sampler/batch.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecast_batch {

namespace {

namespace fs = forecast_support;
namespace executor = vornak::forecast_batch;
using bayesian_regression::GaussianCoefficientPrior;
using bayesian_regression::RegressionConfig;
using state_family::Schedule;

// Raised as ValueError for the whole call when the sum over all cells goes past the limit, for
// fits and forecasts alike.
constexpr std::string_view kBatchLimit =
    "batch retained-value limit exceeded (25,000,000); submit smaller caller-managed chunks";
// Per-cell text: it becomes that cell's failure instead of stopping the batch.
constexpr std::string_view kCellLimit =
    "allocation limit exceeded (25,000,000 scalar values); reduce draws, horizon or cell chunk size";
// Text used whenever a hurdle cell is given either exog or a coefficient prior, at preparation or
// at forecast time.
constexpr std::string_view kHurdleExog =
    "hurdle exog is unsupported: occurrence is static and severity has no exogenous features";

// The schedule arguments' defaults, which autoregression-only batches must keep.
constexpr std::uint64_t kDefaultWarmup = 500;
constexpr std::uint64_t kDefaultThin = 1;

// ------------------------------------------------------------------ configuration

// A regression cell: its features, one row per observation (missing ones included), and
// the regression on its state family's configuration.
struct RegressionCell {
    // A 2-D array with one row per observation. Its column count, shape.at(1), is the feature
    // count used by dimensions.
    fs::RealArray exog;
    RegressionConfig config;
};

// One cell's fit configuration. The seed field is overwritten with the cell's seed when
// the cell is fitted; the value stored before carries no meaning.
using Config = std::variant<LocalLevelConfig, SeasonalLocalLevelConfig, LocalLinearTrendConfig, BayesianArConfig,
                            HurdleLogNormalConfig, std::unique_ptr<const RegressionCell>>;

// unique_ptr cannot be copied, so a regression cell is deep-copied through its pointee. The
// visit's fallback branch is only instantiated for that alternative, and the early return means it
// is never reached.
Config copy_of(const Config& config) {
    if (const auto* regression = std::get_if<std::unique_ptr<const RegressionCell>>(&config))
        return std::make_unique<const RegressionCell>(**regression);
    return std::visit([](const auto& c) -> Config {
        if constexpr (std::is_copy_constructible_v<std::decay_t<decltype(c)>>) return c;
        else return {};  // the regression alternative, handled above
    }, config);
}

// A model's values with a batch's schedule (whose seed is 0: each cell's replaces it).
Config config_of(const local_level::PyBayesianLocalLevel& model, const Schedule& s) {
    // Local level and trend get the whole schedule through with_schedule. Seasonal and
    // autoregression go through their models' own batch_config, and the autoregression receives
    // only chains and draws.
    return state_family::with_schedule(model.config, s);
}
Config config_of(const seasonal::PyBayesianSeasonalLocalLevel& model, const Schedule& s) {
    return model.batch_config(s.chains, s.draws, s.warmup, s.thin);
}
Config config_of(const trend::PyBayesianLocalLinearTrend& model, const Schedule& s) {
    return state_family::with_schedule(model.config, s);
}
Config config_of(const ar::PyBayesianAutoRegression& model, const Schedule& s) {
    return model.batch_config(s.chains, s.draws);
}
// The stored seed is kept, as the model keeps it; the cell seed replaces it anyway.
Config config_of(const hurdle::PyHurdleLogNormal& model, const Schedule& s) {
    // The hurdle copies its model's configuration and overwrites just the four schedule fields.
    HurdleLogNormalConfig config = model.config;
    config.chains = s.chains;
    config.draws = s.draws;
    config.warmup = s.warmup;
    config.thin = s.thin;
    return config;
}

// Chains and draws per chain of a configuration.
std::pair<std::uint64_t, std::uint64_t> chains_and_draws(const Config& config) {
    return std::visit(
        [](const auto& c) -> std::pair<std::uint64_t, std::uint64_t> {
            // The regression alternative keeps its schedule inside the RegressionConfig behind the
            // pointer. Every other alternative has it directly on the configuration.
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::unique_ptr<const RegressionCell>>)
                return {c->config.chains, c->config.draws};
            else return {c.chains, c.draws};
        },
        config);
}

// The state size s and the values f each retained draw holds; nothing on overflow.
struct Dimensions {
    std::uint64_t state = 0;
    std::uint64_t per_draw = 0;
};

// Returns nothing when a + b would exceed the uint64 maximum. For example, a = max and b = 1 give
// nothing rather than wrapping to 0.
std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// State size s and values per draw f by family: local level is 1 and 3, trend is 2 and 5, hurdle
// is 1 and 4. Seasonal has s equal to the period, and period 12 gives f = 15. Autoregression has s
// equal to the order, and order 3 gives f = 5. For a regression, s is the model dimension plus the
// feature count, and f is s plus the innovation index count plus 1. Dimension 1, 3 features and 1
// innovation index give s = 4 and f = 6.
std::optional<Dimensions> dimensions(const Config& config) {
    return std::visit(
        [](const auto& c) -> std::optional<Dimensions> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, LocalLevelConfig>) {
                return Dimensions{1, 3};
            } else if constexpr (std::is_same_v<C, SeasonalLocalLevelConfig>) {
                const auto f = checked_sum(c.period, 3);
                if (!f) return std::nullopt;
                return Dimensions{c.period, *f};
            } else if constexpr (std::is_same_v<C, LocalLinearTrendConfig>) {
                return Dimensions{2, 5};
            } else if constexpr (std::is_same_v<C, BayesianArConfig>) {
                const auto f = checked_sum(c.order, 2);
                if (!f) return std::nullopt;
                return Dimensions{c.order, *f};
            } else if constexpr (std::is_same_v<C, HurdleLogNormalConfig>) {
                return Dimensions{1, 4};
            } else {
                const auto s = checked_sum(c->config.model.dimension, c->exog.shape.at(1));
                if (!s) return std::nullopt;
                const auto with_variances = checked_sum(*s, c->config.innovation_indices.size());
                const auto f = with_variances ? checked_sum(*with_variances, 1) : std::nullopt;
                if (!f) return std::nullopt;
                return Dimensions{*s, *f};
            }
        },
        config);
}

// An overflowed value arrives as nothing and counts as over the limit.
bool within_limit(std::optional<std::uint64_t> values) { return values && *values <= forecast_size_limit; }

// The values one cell retains for n observations (n + chains × draws × f), after the
// bounds on its retained draws and on its filtering work (8 × chains × (n + 1) × s²).
std::expected<std::uint64_t, std::string> allocation_size(const Config& config, std::uint64_t n) {
    const std::optional<Dimensions> d = dimensions(config);
    if (!d) return std::unexpected(std::string("dimension overflow"));
    const auto [chains, draws] = chains_and_draws(config);
    const auto after = checked_sum(n, 1);
    std::optional<std::uint64_t> working;
    if (after) {
        // Chains are raised to at least 1, so a zero-chain cell is still bounded by its filtering
        // work. For example, 4 chains, n = 99 and s = 2 give 8 × 4 × 100 × 2 × 2 = 12,800.
        const std::uint64_t factors[] = {8, std::max<std::uint64_t>(chains, 1), *after, d->state, d->state};
        working = checked_product(factors);
    }
    const std::uint64_t draw_factors[] = {chains, draws, d->per_draw};
    const std::optional<std::uint64_t> retained = checked_product(draw_factors);
    // The result is the series plus the retained draws. A local level with 4 chains, 1000 draws
    // and n = 100 gives 100 + 4 × 1000 × 3 = 12,100.
    const std::optional<std::uint64_t> total = retained ? checked_sum(n, *retained) : std::nullopt;
    // All three bounds must hold. An overflow in any of them fails the cell with kCellLimit.
    if (!within_limit(working) || !within_limit(retained) || !within_limit(total))
        return std::unexpected(std::string(kCellLimit));
    return *total;
}

// ------------------------------------------------------------------ cell fits

// A fitted cell: the family's fit object, whose ForecastFit operations the batch uses.
using CellFit = std::variant<local_level::PyBayesianLocalLevelFit, seasonal::PyBayesianSeasonalLocalLevelFit,
                             trend::PyBayesianLocalLinearTrendFit, ar::PyBayesianArFit, hurdle::PyHurdleFit,
                             std::unique_ptr<const regression::PyBayesianRegressionFit>>;
// A cell's fit, or the text of its failure.
using CellResult = std::expected<CellFit, std::string>;

// The requires-expression picks out the unique_ptr alternative, which is dereferenced. Every other
// alternative is itself a ForecastFit.
const fs::ForecastFit& forecast_fit(const CellFit& fit) {
    return std::visit(
        [](const auto& f) -> const fs::ForecastFit& {
            if constexpr (requires { f.get(); }) return *f;
            else return f;
        },
        fit);
}

// A new Python fit object from a deep copy of the cell.
py::object fit_object(const CellFit& fit) {
    // Every access returns a new Python object built from a copy, so callers never share a cell's
    // fit with the batch.
    return std::visit(
        [](const auto& f) -> py::object {
            if constexpr (requires { f.get(); }) return py::cast(regression::PyBayesianRegressionFit(*f));
            else return py::cast(std::decay_t<decltype(f)>(f));
        },
        fit);
}

// The family's core fit of a conjugate cell, seeded with the cell's seed.
template <class Fit, class FamilyConfig, class CoreFit>
CellResult conjugate_fit(FamilyConfig config, std::uint64_t seed, std::vector<double>& observations, CoreFit core_fit) {
    // The configuration is taken by value, so the seed written here changes only this call's copy.
    config.seed = seed;
    auto posterior = core_fit(observations, config);
    // On failure the observations stay untouched. On success they are moved into the fit, which
    // leaves the caller's vector in a moved-from state.
    if (!posterior) return std::unexpected(posterior.error().message());
    return CellFit(std::in_place_type<Fit>, std::move(*posterior), std::move(observations), std::move(config));
}

// The allocation check, then the family's core fit: the same call, configuration and
// seed as the family's own fit with that seed, so the draws are the same. Takes the
// observations over into the fit.
CellResult fit_cell(const Config& config, std::vector<double>& observations, std::uint64_t seed) {
    // The allocation bound is checked again here, on the executor, before any family's fit runs.
    if (auto size = allocation_size(config, observations.size()); !size) return std::unexpected(std::move(size.error()));
    return std::visit(
        [&](const auto& c) -> CellResult {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, LocalLevelConfig>) {
                return conjugate_fit<local_level::PyBayesianLocalLevelFit>(c, seed, observations,
                                                                           &local_level::LocalLevelFamily::fit);
            } else if constexpr (std::is_same_v<C, SeasonalLocalLevelConfig>) {
                return conjugate_fit<seasonal::PyBayesianSeasonalLocalLevelFit>(c, seed, observations,
                                                                                &seasonal::SeasonalFamily::fit);
            } else if constexpr (std::is_same_v<C, LocalLinearTrendConfig>) {
                return conjugate_fit<trend::PyBayesianLocalLinearTrendFit>(c, seed, observations,
                                                                           &trend::TrendFamily::fit);
            } else if constexpr (std::is_same_v<C, BayesianArConfig>) {
                return conjugate_fit<ar::PyBayesianArFit>(
                    c, seed, observations, [](std::span<const double> y, const BayesianArConfig& config) {
                        return bayesian_ar::fit_bayesian_ar(y, config);
                    });
            } else if constexpr (std::is_same_v<C, HurdleLogNormalConfig>) {
                return conjugate_fit<hurdle::PyHurdleFit>(
                    c, seed, observations, [](std::span<const double> y, const HurdleLogNormalConfig& config) {
                        return vornak::hurdle::fit_hurdle_lognormal(y, config);
                    });
            } else {
                // The regression configuration is cloned before it is seeded, because the cell's
                // copy is const and is shared with the prepared cell.
                RegressionConfig seeded = c->config.clone();
                seeded.seed = seed;
                // row_spans gives views of exog's rows. The views are only used during this call,
                // while the cell that owns exog is alive.
                const auto rows = fs::row_spans(c->exog);
                auto posterior = bayesian_regression::fit_regression(observations, rows, seeded);
                if (!posterior) return std::unexpected(posterior.error().display());
                return CellFit(std::in_place_type<std::unique_ptr<const regression::PyBayesianRegressionFit>>,
                               std::make_unique<const regression::PyBayesianRegressionFit>(std::move(*posterior),
                                                                                            std::move(observations)));
            }
        },
        config);
}

// ------------------------------------------------------------------ cell forecasts

// A forecasted cell: the family's forecast object.
using CellForecast = std::variant<local_level::PyBayesianForecastResult, seasonal::PyBayesianSeasonalForecast,
                                  trend::PyBayesianTrendForecast, ar::PyBayesianArForecast, hurdle::PyHurdleForecast,
                                  regression::PyBayesianRegressionForecast>;
using ForecastResult = std::expected<CellForecast, std::string>;

// Path values per (chain, draw, step) a cell's forecast counts as, by family in fit order.
constexpr std::array<std::uint64_t, std::variant_size_v<CellFit>> kForecastWidth = {3, 4, 4, 3, 3, 6};

// chains × draws × steps × k of a cell's forecast; nothing when it overflows or passes the limit.
std::optional<std::uint64_t> forecast_size(const CellFit& fit, std::uint64_t steps) {
    // The width is looked up by the fit's variant index, so kForecastWidth must follow CellFit's
    // alternative order. For example, 4 chains × 1000 draws × 12 steps × 3 for a local level gives
    // 144,000.
    const fs::FitShape shape = forecast_fit(fit).shape();
    const std::uint64_t factors[] = {shape.chains, shape.draws, steps, kForecastWidth[fit.index()]};
    const auto values = checked_product(factors);
    if (!within_limit(values)) return std::nullopt;
    return values;
}

template <class Forecast, class Paths>
ForecastResult wrap_forecast(std::expected<Paths, BayesianForecastError>&& paths) {
    if (!paths) return std::unexpected(paths.error().message());
    return CellForecast(std::in_place_type<Forecast>, Forecast{std::move(*paths)});
}

// A cell's forecast, as the family's own forecast with the same seed and future rows.
ForecastResult forecast_cell(const CellFit& fit, std::uint64_t steps, std::uint64_t seed, const fs::RealArray* rows) {
    // The size check comes before any family is dispatched, so an oversize forecast fails with
    // kCellLimit whether or not its rows are valid.
    if (!forecast_size(fit, steps)) return std::unexpected(std::string(kCellLimit));
    return std::visit(
        [&](const auto& f) -> ForecastResult {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, std::unique_ptr<const regression::PyBayesianRegressionFit>>) {
                // A regression forecast needs exactly one row of future features per step. For
                // example, steps = 6 requires a 6-row array.
                if (rows == nullptr) return std::unexpected(std::string("future exog is required for regression forecasts"));
                if (rows->shape.at(0) != steps) return std::unexpected(std::string("future exog row count must equal steps"));
                const bayesian_regression::RegressionPosterior& posterior = f->core();
                const auto spans = fs::row_spans(*rows);
                auto paths = posterior.forecast(spans, seed);
                if (!paths) return std::unexpected(paths.error().display());
                // The forecast object also carries the model dimension and the seasonal setting
                // taken from the posterior's configuration.
                return CellForecast(std::in_place_type<regression::PyBayesianRegressionForecast>,
                                    regression::PyBayesianRegressionForecast{
                                        std::move(*paths), posterior.config.model.dimension, posterior.config.seasonal});
            } else if constexpr (std::is_same_v<F, hurdle::PyHurdleFit>) {
                if (rows != nullptr) return std::unexpected(std::string(kHurdleExog));
                return wrap_forecast<hurdle::PyHurdleForecast>(f.core().forecast(steps, seed));
            } else {
                // State families without regression and autoregression take no future rows.
                // Receiving them is reported as a cell failure, not ignored.
                if (rows != nullptr)
                    return std::unexpected(std::string("future exog was supplied to a fit without regression"));
                if constexpr (std::is_same_v<F, ar::PyBayesianArFit>)
                    return wrap_forecast<ar::PyBayesianArForecast>(f.core().forecast(steps, seed));
                else if constexpr (std::is_same_v<F, local_level::PyBayesianLocalLevelFit>)
                    return wrap_forecast<local_level::PyBayesianForecastResult>(f.core().forecast(steps, seed));
                else if constexpr (std::is_same_v<F, seasonal::PyBayesianSeasonalLocalLevelFit>)
                    return wrap_forecast<seasonal::PyBayesianSeasonalForecast>(f.core().forecast(steps, seed));
                else return wrap_forecast<trend::PyBayesianTrendForecast>(f.core().forecast(steps, seed));
            }
        },
        fit);
}

// A new Python forecast object from a copy of the cell's paths.
py::object forecast_object(const CellForecast& forecast) {
    return std::visit([](const auto& f) { return py::cast(std::decay_t<decltype(f)>(f)); }, forecast);
}

// ------------------------------------------------------------------ results

struct PyForecastBatchFit {
    // ids and results are parallel: results[i] is the outcome of ids[i].
    std::vector<std::string> ids;     // request order
    std::vector<CellResult> results;  // one per id

    PyForecastBatchFit(std::vector<std::string> ids_, std::vector<CellResult> results_)
        : ids(std::move(ids_)), results(std::move(results_)) {}
    // Cells are handed out as copies, never shared; the batch itself is never copied.
    PyForecastBatchFit(const PyForecastBatchFit&) = delete;
    PyForecastBatchFit& operator=(const PyForecastBatchFit&) = delete;
    // Moving stays allowed so that py::cast can move the batch into the Python object.
    PyForecastBatchFit(PyForecastBatchFit&&) = default;
    PyForecastBatchFit& operator=(PyForecastBatchFit&&) = default;
};

struct PyForecastBatchForecast {
    std::vector<std::string> ids;
    std::vector<ForecastResult> results;
};

// InferenceError "cell {id}: {text}" with the id as a quoted literal.
py::error_already_set cell_error(std::string_view id, std::string_view text) {
    // The id is quoted through format::debug_quoted with printable quoting, so unusual characters
    // in the id appear in an escaped form.
    return errors::InferenceError::new_err(
        fmt::format("cell {}: {}", format::debug_quoted(id, format::Quoting::printable), text));
}

py::list id_list(const std::vector<std::string>& ids) {
    py::list out;
    for (const std::string& id : ids) out.append(py::str(id));
    return out;
}

template <class Batch>
py::dict failures(const Batch& batch) {
    py::dict out;
    for (std::size_t i = 0; i < batch.ids.size(); ++i)
        if (!batch.results[i]) out[py::str(batch.ids[i])] = py::str(batch.results[i].error());
    return out;
}

template <class Batch, class ToPython>
py::list result_objects(const Batch& batch, ToPython to_python) {
    py::list out;
    // Failed cells become None, which keeps each position aligned with ids.
    for (const auto& result : batch.results) out.append(result ? to_python(*result) : py::none());
    return out;
}

// The cell with the id `key`: the first equal id, compared as bytes.
template <class Batch, class ToPython>
py::object cell(const Batch& batch, py::handle key, ToPython to_python) {
    // The key must convert to str. A missing id raises KeyError carrying the caller's original key
    // object. A failed cell raises InferenceError with its text.
    const std::string id = args::str(key, "id");
    const auto found = std::ranges::find(batch.ids, id);
    if (found == batch.ids.end()) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    const auto& result = batch.results[static_cast<std::size_t>(found - batch.ids.begin())];
    if (!result) throw cell_error(id, result.error());
    return to_python(*result);
}

py::dict diagnostics(const PyForecastBatchFit& batch) {
    py::dict out;
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
        const CellResult& result = batch.results[i];
        // Every id maps to its fit's diagnostics, or to None for a failure. A repeated id keeps
        // only the value of its last occurrence.
        out[py::str(batch.ids[i])] = result ? py::object(fs::fit_diagnostics(forecast_fit(*result))) : py::none();
    }
    return out;
}

// ------------------------------------------------------------------ shared steps

// "collect" keeps every cell's outcome; "raise" stops at the first failing chunk.
bool collects(const std::string& errors) {
    // Any other value raises ValueError before any cell is prepared.
    if (errors != "raise" && errors != "collect") raise(PyExc_ValueError, "errors must be 'raise' or 'collect'");
    return errors == "collect";
}

// Every item of an iterable; its own errors propagate unchanged.
py::list items_of(py::handle value) {
    // PySequence_List accepts any iterable, so a generator is consumed exactly once here. The new
    // reference is stolen into the returned list.
    PyObject* list = PySequence_List(value.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// None is absent; anything else is iterated to its end and must hold one entry per cell.
std::optional<py::list> aligned_optional(py::handle value, std::size_t cells, const char* name) {
    if (value.is_none()) return std::nullopt;
    py::list items = items_of(value);
    // The length check is what makes entry's unchecked indexing stay in range.
    if (items.size() != cells) raise(PyExc_ValueError, fmt::format("{} must have one entry per cell", name));
    return items;
}

// Entry j of an aligned argument, or a null handle when the argument or the entry is None.
py::handle entry(const std::optional<py::list>& list, std::size_t j) {
    if (!list) return {};
    // The list owns the item, so the returned handle is only valid while that list is alive. The
    // null handle tests false, and callers read it as "absent".
    py::handle item = PyList_GET_ITEM(list->ptr(), static_cast<py::ssize_t>(j));
    return item.is_none() ? py::handle() : item;
}

// A conversion's value, or the text str gives for the error it raised.
template <class Convert>
auto cell_input(Convert&& convert) -> std::expected<std::invoke_result_t<Convert&>, std::string> {
    // Only Python errors are caught. Each becomes the cell's failure text, so one bad input does
    // not abort preparing the rest.
    try {
        return convert();
    } catch (py::error_already_set& caught) {
        return std::unexpected(caught_message(caught));
    }
}

// Runs the cells on the executor with the lock released: every outcome in input order
// ("collect"), or every value unless a chunk fails ("raise"), which raises InferenceError
// for its cell. A failure of the whole call raises ValueError.
template <class Payload, class Work>
auto run_batch(executor::Cells<Payload> cells, std::uint64_t threads, std::uint64_t chunk_size, bool collect,
               const Work& work) -> std::vector<std::invoke_result_t<const Work&, Payload&>> {
    using Outcome = std::invoke_result_t<const Work&, Payload&>;
    if (collect) {
        // The execution runs inside run_interruptible. A ValueError here means the whole call
        // failed, not a single cell.
        auto outcomes = run_interruptible(
            [&] { return executor::execute_batch(std::move(cells), threads, chunk_size, work); });
        if (!outcomes) raise(PyExc_ValueError, outcomes.error());
        return std::move(*outcomes);
    }
    auto values = run_interruptible(
        [&] { return executor::execute_batch_fail_fast(std::move(cells), threads, chunk_size, work); });
    if (!values) {
        // A batch-level message is checked first. Otherwise the failure belongs to one cell and is
        // raised with that cell's id.
        if (const std::string* message = values.error().batch_message()) raise(PyExc_ValueError, *message);
        const BatchError::Cell& failed = *values.error().failed_cell();
        throw cell_error(failed.id, failed.error);
    }
    std::vector<Outcome> out;
    out.reserve(values->size());
    // Each bare value is wrapped back into the Outcome type, so both modes return the same vector
    // type.
    for (auto& value : *values) out.emplace_back(std::move(value));
    return out;
}

// ------------------------------------------------------------------ batch fit

// A cell ready to fit, or the text of what stopped its preparation.
struct Prepared {
    std::vector<double> observations;
    Config config;
};
using PreparedOutcome = std::expected<Prepared, std::string>;
using PreparedCells = std::vector<std::pair<std::string, PreparedOutcome>>;

// A models entry, as the first of hurdle, local level, seasonal, trend and
// autoregression that it is.
std::expected<Config, std::string> model_config(py::handle model, const Schedule& schedule) {
    // The isinstance test comes first, so a non-matching model type moves on to the next candidate
    // instead of raising. args::instance can still raise, and that error is caught below.
    const auto as = [&]<class Model>(const char* target) -> std::optional<Config> {
        if (!py::isinstance<Model>(model)) return std::nullopt;
        return config_of(args::instance<Model>(model, "models", target), schedule);
    };
    try {
        // Hurdle is tried first, then local level, seasonal, trend and autoregression.
        if (auto c = as.template operator()<hurdle::PyHurdleLogNormal>("BayesianHurdleLogNormal")) return std::move(*c);
        if (auto c = as.template operator()<local_level::PyBayesianLocalLevel>("BayesianLocalLevel")) return std::move(*c);
        if (auto c = as.template operator()<seasonal::PyBayesianSeasonalLocalLevel>("BayesianSeasonalLocalLevel"))
            return std::move(*c);
        if (auto c = as.template operator()<trend::PyBayesianLocalLinearTrend>("BayesianLocalLinearTrend"))
            return std::move(*c);
        if (auto c = as.template operator()<ar::PyBayesianAutoRegression>("BayesianAutoRegression")) return std::move(*c);
    } catch (py::error_already_set& caught) {
        return std::unexpected(caught_message(caught));  // a model object never built
    }
    // Any other object, including one of an unrelated class, becomes this cell text.
    return std::unexpected(std::string("invalid configuration: models entries must be forecasting models or None"));
}

std::expected<GaussianCoefficientPrior, std::string> coefficient_prior_of(py::handle value) {
    const std::string prefix = "invalid coefficient prior: ";
    // The type is checked before unwrapping, so a wrong type gives a TypeError-styled message with
    // the same prefix as the unwrapping errors.
    if (!py::isinstance<regression::PyGaussianCoefficientPrior>(value))
        return std::unexpected(prefix + "TypeError: " + args::cannot_convert(value, "GaussianCoefficientPrior"));
    try {
        return args::instance<regression::PyGaussianCoefficientPrior>(value, "coefficient_priors",
                                                                     "GaussianCoefficientPrior")
            .prior;
    } catch (py::error_already_set& caught) {
        return std::unexpected(prefix + caught_text(caught));
    }
}

// The regression on a state family's configuration, with the cell's features.
std::expected<Config, std::string> regression_config(const Config& base, py::handle exog, py::handle prior) {
    // The features are converted before the prior and before the base family is checked. A bad
    // exog is reported even for an autoregression base.
    auto rows = cell_input([&] { return fs::real_array(exog, "exog", 2); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto coefficient_prior = coefficient_prior_of(prior);
    if (!coefficient_prior) return std::unexpected(std::move(coefficient_prior.error()));
    state_space::Expected<RegressionConfig> made;
    // Only local-level, trend and seasonal bases have a regression form. The result replaces the
    // base configuration in the cell.
    if (const auto* c = std::get_if<LocalLevelConfig>(&base))
        made = RegressionConfig::from_local_level(*c, std::move(*coefficient_prior));
    else if (const auto* c = std::get_if<LocalLinearTrendConfig>(&base))
        made = RegressionConfig::from_trend(*c, std::move(*coefficient_prior));
    else if (const auto* c = std::get_if<SeasonalLocalLevelConfig>(&base))
        made = RegressionConfig::from_seasonal(*c, std::move(*coefficient_prior));
    else return std::unexpected(std::string("exog is supported for local-level, seasonal and trend models"));
    if (!made) return std::unexpected(made.error().display());
    return std::make_unique<const RegressionCell>(RegressionCell{std::move(*rows), std::move(*made)});
}

// One cell's preparation; its first problem becomes its text.
PreparedOutcome prepare_cell(py::handle observations, py::handle model, py::handle exog, py::handle prior,
                             const Config& default_config, const Schedule& schedule) {
    // Checks run in this order, and the first failure becomes the cell's text: series, model,
    // hurdle-with-regression, exog and prior pairing, regression build, size.
    auto series = cell_input([&] { return fs::real_vector(observations, "observations"); });
    if (!series) return std::unexpected(std::move(series.error()));
    // A null model entry means the entry was absent or None, and the cell then uses a copy of the
    // default configuration of the model the method was called on.
    std::expected<Config, std::string> config = model ? model_config(model, schedule) : copy_of(default_config);
    if (!config) return std::unexpected(std::move(config.error()));
    // For hurdle cells this runs before the pairing check, so a hurdle with only exog gets the
    // hurdle message.
    if (std::holds_alternative<HurdleLogNormalConfig>(*config) && (exog || prior))
        return std::unexpected(std::string(kHurdleExog));
    // Exactly one of exog and prior given is an error. Neither gives a plain cell, and both give a
    // regression cell.
    if (static_cast<bool>(exog) != static_cast<bool>(prior))
        return std::unexpected(std::string("exog and coefficient_priors must both be supplied for a regression cell"));
    if (exog) {
        auto regression = regression_config(*config, exog, prior);
        if (!regression) return std::unexpected(std::move(regression.error()));
        config = std::move(regression);
    }
    // Oversize cells fail here, before the executor runs. fit_cell checks again when it fits.
    if (auto size = allocation_size(*config, series->size()); !size) return std::unexpected(std::move(size.error()));
    return Prepared{std::move(*series), std::move(*config)};
}

// Autoregression draws are exact: a batch of nothing else has no use for warmup or thin.
void reject_unused_schedule(const PreparedCells& cells, std::uint64_t warmup, std::uint64_t thin) {
    // The check does nothing when warmup and thin are at their defaults. Otherwise, failed cells
    // are skipped, and it raises only when every prepared cell is an autoregression. For example,
    // warmup 200 with only AR cells raises, but adding one local level cell makes it return.
    if (warmup == kDefaultWarmup && thin == kDefaultThin) return;
    bool prepared = false;
    for (const auto& [id, outcome] : cells) {
        if (!outcome) continue;
        if (!std::holds_alternative<BayesianArConfig>(outcome->config)) return;
        prepared = true;
    }
    if (prepared)
        raise(PyExc_ValueError,
              fmt::format("warmup and thin do not apply to BayesianAutoRegression cells, whose posterior draws are "
                          "exact and independent; leave them at {} and {}",
                          kDefaultWarmup, kDefaultThin));
}

// The batch holds at most the forecasting limit of retained values in all.
void check_total_retention(const PreparedCells& cells) {
    // Written as a subtraction from the limit so the sum never overflows, since total always stays
    // at or below the limit. Failed and oversize cells are left to fail on their own.
    std::uint64_t total = 0;
    for (const auto& [id, outcome] : cells) {
        if (!outcome) continue;
        const auto size = allocation_size(outcome->config, outcome->observations.size());
        if (!size) continue;
        if (*size > forecast_size_limit - total) raise(PyExc_ValueError, std::string(kBatchLimit));
        total += *size;
    }
}

// A prepared cell as the executor runs it, with its seed.
struct FitPayload {
    PreparedOutcome outcome;
    std::uint64_t seed = 0;
};

std::vector<CellResult> run_cells(PreparedCells prepared, std::uint64_t threads, std::uint64_t chunk_size,
                                  std::uint64_t seed, bool collect) {
    executor::Cells<FitPayload> cells;
    cells.reserve(prepared.size());
    for (auto& [id, outcome] : prepared) {
        // Derived from the batch seed, the id and "fit", the same as forecast_cell_seed with
        // domain "fit". The id is moved into the cell only after the seed has been computed from
        // it.
        const std::uint64_t cell_seed = executor::stable_cell_seed(seed, id, "fit");
        cells.emplace_back(std::move(id), FitPayload{std::move(outcome), cell_seed});
    }
    const auto work = [](FitPayload& cell) -> CellResult {
        // A preparation failure becomes the cell's result without being fitted.
        if (!cell.outcome) return std::unexpected(cell.outcome.error());
        return fit_cell(cell.outcome->config, cell.outcome->observations, cell.seed);
    };
    return run_batch(std::move(cells), threads, chunk_size, collect, work);
}

template <class Model>
py::object fit_cells(const Model& model, const FitBatchArguments& a) {
    std::vector<std::string> ids;
    for (py::handle id : args::sequence(a.ids, "ids")) ids.push_back(args::str(id, "ids"));
    // The schedule's seed is 0. Every cell's own seed overwrites it at fit time.
    const Schedule schedule{args::u64(a.chains, "chains"), args::u64(a.draws, "draws"),
                            args::u64(a.warmup, "warmup"), args::u64(a.thin, "thin"), 0};
    const std::uint64_t seed = args::u64(a.seed, "seed");
    // Passed on unnarrowed: the executor refuses a pool it cannot build.
    const std::uint64_t threads = args::u64(a.threads, "threads");
    const std::uint64_t chunk_size = args::u64(a.chunk_size, "chunk_size");
    const std::string errors = args::str(a.errors, "errors");

    // The errors string is checked only after every argument has converted, so a conversion error
    // takes precedence over a bad mode.
    const bool collect = collects(errors);
    // The observations are consumed in full before their count is compared with the number of ids.
    const py::list observations = items_of(a.observations);
    if (observations.size() != ids.size()) raise(PyExc_ValueError, "ids and observations must have the same length");
    const auto models = aligned_optional(a.models, ids.size(), "models");
    const auto exog = aligned_optional(a.exog, ids.size(), "exog");
    const auto priors = aligned_optional(a.coefficient_priors, ids.size(), "coefficient_priors");

    // Computed once and copied into each cell that has no model entry.
    const Config default_config = config_of(model, schedule);
    PreparedCells cells;
    cells.reserve(ids.size());
    for (std::size_t j = 0; j < ids.size(); ++j) {
        check_signals();
        cells.emplace_back(ids[j], prepare_cell(observations[j], entry(models, j), entry(exog, j), entry(priors, j),
                                                default_config, schedule));
    }
    // Both whole-call checks run after every cell is prepared and before any fitting. Either one
    // raises ValueError for the whole call.
    reject_unused_schedule(cells, schedule.warmup, schedule.thin);
    check_total_retention(cells);
    std::vector<CellResult> results = run_cells(std::move(cells), threads, chunk_size, seed, collect);
    return py::cast(PyForecastBatchFit(std::move(ids), std::move(results)));
}

// ------------------------------------------------------------------ batch forecast

// A fitted cell as the forecast run sees it: its fit (owned by the batch, which the
// caller holds for the whole run), its future rows and its seed.
struct ForecastPayload {
    const CellResult* fit = nullptr;
    std::expected<std::optional<fs::RealArray>, std::string> rows;
    std::uint64_t seed = 0;
};

py::object forecast(const PyForecastBatchFit& batch, py::handle steps_arg, py::handle exog_arg, py::handle seed_arg,
                    py::handle threads_arg, py::handle chunk_size_arg, py::handle errors_arg) {
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    const std::uint64_t threads = args::u64(threads_arg, "threads");
    const std::uint64_t chunk_size = args::u64(chunk_size_arg, "chunk_size");
    const std::string errors = args::str(errors_arg, "errors");

    const bool collect = collects(errors);
    const std::size_t n = batch.ids.size();
    const auto exog = aligned_optional(exog_arg, n, "exog");
    executor::Cells<ForecastPayload> cells;
    cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        check_signals();
        // The rows default to an empty optional, meaning no future features. A conversion failure
        // is stored as that cell's error and does not raise.
        ForecastPayload payload{&batch.results[i], std::optional<fs::RealArray>(), 0};
        if (py::handle rows = entry(exog, i)) {
            auto converted = cell_input([&] { return fs::real_array(rows, "future exog", 2); });
            if (converted) payload.rows.emplace(std::move(*converted));
            else payload.rows = std::unexpected(std::move(converted.error()));
        }
        cells.emplace_back(batch.ids[i], std::move(payload));
    }
    // The "forecast" domain gives each id a seed that differs from its fit seed, even under the
    // same batch seed.
    for (auto& [id, payload] : cells) payload.seed = executor::stable_cell_seed(seed, id, "forecast");

    // Failed fits and oversize cells are skipped. Only the sum over the remaining cells can fail
    // the whole call.
    std::uint64_t total = 0;
    for (const CellResult& fit : batch.results) {
        if (!fit) continue;
        const auto size = forecast_size(*fit, steps);
        if (!size) continue;  // the cell's own check reports it
        if (*size > forecast_size_limit - total) raise(PyExc_ValueError, std::string(kBatchLimit));
        total += *size;
    }

    const auto work = [steps](ForecastPayload& cell) -> ForecastResult {
        // A fit failure is reported before a row-conversion failure, so an already failed cell
        // keeps its original text.
        if (!*cell.fit) return std::unexpected(cell.fit->error());
        if (!cell.rows) return std::unexpected(cell.rows.error());
        // A present optional passes a pointer to its rows. An empty one passes nullptr, meaning no
        // future features.
        return forecast_cell(**cell.fit, steps, cell.seed, *cell.rows ? &**cell.rows : nullptr);
    };
    std::vector<ForecastResult> results = run_batch(std::move(cells), threads, chunk_size, collect, work);
    // The ids are copied, so the forecast batch stays independent of the fit batch that produced
    // it.
    return py::cast(PyForecastBatchForecast{batch.ids, std::move(results)});
}

// Exposes the executor's derivation, so a single cell can be refitted or reforecast through the
// ordinary API with the same seed. Only "fit" and "forecast" are accepted as domains.
std::uint64_t forecast_cell_seed(py::handle seed_arg, py::handle cell_id_arg, py::handle domain_arg) {
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    const std::string cell_id = args::str(cell_id_arg, "cell_id");
    const std::string domain = args::str(domain_arg, "domain");
    if (domain != "fit" && domain != "forecast") raise(PyExc_ValueError, "domain must be 'fit' or 'forecast'");
    return executor::stable_cell_seed(seed, cell_id, domain);
}

// ------------------------------------------------------------------ classes

void add_fit_class(py::module_& m) {
    define_class<PyForecastBatchFit>(
        m, "ForecastBatchFit", "Results preserve requested cell order; failed cells have None in `results`.",
        [](auto& c) {
            using B = PyForecastBatchFit;
            c.def_property_readonly("ids", [](const B& b) { return id_list(b.ids); });
            c.def_property_readonly("results", [](const B& b) { return result_objects(b, fit_object); });
            c.def_property_readonly("errors", [](const B& b) { return failures(b); });
            c.def("diagnostics", &diagnostics, "diagnostics($self)\n--\n\n");
            // Every argument after steps is keyword-only. The defaults are seed 43, one thread,
            // chunks of 64 and "raise".
            c.def("forecast", &forecast, py::arg("steps"), py::kw_only(), py::arg("exog") = py::none(),
                  py::arg("seed") = 43, py::arg("threads") = 1, py::arg("chunk_size") = 64, py::arg("errors") = "raise",
                  "forecast($self, steps, *, exog=None, seed=43, threads=1, chunk_size=64, errors=\"raise\")\n--\n\n");
            // Counts every cell, failed ones included.
            c.def("__len__", [](const B& b) { return b.ids.size(); });
            // Looks up a cell by its str id, never by position.
            c.def("__getitem__", [](const B& b, py::handle id) { return cell(b, id, fit_object); });
            // A __getitem__ alone would let Python iterate with integer keys.
            c.attr("__iter__") = py::none();
        },
        py::is_final());
}

void add_forecast_class(py::module_& m) {
    define_class<PyForecastBatchForecast>(
        m, "ForecastBatchForecast", "",
        [](auto& c) {
            using B = PyForecastBatchForecast;
            c.def_property_readonly("ids", [](const B& b) { return id_list(b.ids); });
            c.def_property_readonly("results", [](const B& b) { return result_objects(b, forecast_object); });
            c.def_property_readonly("errors", [](const B& b) { return failures(b); });
            c.def("__len__", [](const B& b) { return b.ids.size(); });
            c.def("__getitem__", [](const B& b, py::handle id) { return cell(b, id, forecast_object); });
            c.attr("__iter__") = py::none();
        },
        py::is_final());
}

}  // namespace

// Each model class gets its own overload, and all of them forward to the one template with the
// model's default configuration.
py::object fit_batch(const local_level::PyBayesianLocalLevel& model, const FitBatchArguments& a) {
    return fit_cells(model, a);
}
py::object fit_batch(const seasonal::PyBayesianSeasonalLocalLevel& model, const FitBatchArguments& a) {
    return fit_cells(model, a);
}
py::object fit_batch(const trend::PyBayesianLocalLinearTrend& model, const FitBatchArguments& a) {
    return fit_cells(model, a);
}
py::object fit_batch(const ar::PyBayesianAutoRegression& model, const FitBatchArguments& a) {
    return fit_cells(model, a);
}
py::object fit_batch(const hurdle::PyHurdleLogNormal& model, const FitBatchArguments& a) {
    return fit_cells(model, a);
}

// Registers the seed helper and the two result classes. The fit_batch methods are attached to each
// model class elsewhere, through define_fit_batch.
void register_module(py::module_& m) {
    add_function(m, "forecast_cell_seed", &forecast_cell_seed, py::arg("seed"), py::arg("cell_id"),
                 py::arg("domain") = "fit",
                 "forecast_cell_seed(seed, cell_id, domain=\"fit\")\n--\n\n"
                 "Stable seed for reproducing one independent cell using the ordinary fit API.");
    add_fit_class(m);
    add_forecast_class(m);
}

}  // namespace vornak::bindings::forecast_batch
