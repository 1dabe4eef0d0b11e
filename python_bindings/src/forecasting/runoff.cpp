// The runoff classes: argument conversion (counts as exact integers or NaN), the fit
// with the lock released, and the posterior's draws as arrays copied in one pass from
// the core's storage.
#include "forecasting/runoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "forecasting/support.hpp"
#include "module.hpp"
#include "runoff/fit.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecasting::runoff {

namespace fs = forecast_support;
namespace core = ::vornak::runoff;

namespace {

// ------------------------------------------------------------------ the model

PyRunoff make_model(py::handle alpha_arg, py::handle shape_arg, py::handle rate_arg) {
    // Checks every argument before the model is made, so a model that exists always holds a valid
    // prior. Each test is folded into `valid` instead of returning early, so every entry is still
    // added to `sum`. The sum must also be finite: two entries of 1e308 are each finite and
    // positive, but they add up to infinity and are refused.
    const double total_shape = args::f64(shape_arg, "total_shape");
    const double total_rate = args::f64(rate_arg, "total_rate");
    std::vector<double> alpha = fs::real_vector(alpha_arg, "alpha");
    // Rejects NaN, both infinities, zero and negatives, since isfinite fails on NaN and on
    // infinity.
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    double sum = 0.0;
    bool valid = alpha.size() >= 2 && positive(total_shape) && positive(total_rate);
    for (const double a : alpha) {
        valid = valid && positive(a);
        sum += a;
    }
    // Every failure, whether too few entries, a bad entry, a bad shape or rate, or an overflowing
    // sum, raises the same message.
    if (!valid || !std::isfinite(sum))
        throw errors::InferenceError::new_err(
            "alpha requires at least two finite positive entries; total_shape and total_rate must be finite and "
            "positive");
    return PyRunoff{std::move(alpha), total_shape, total_rate};
}

// NaN is an unobserved cell; anything else must be a whole number the model can hold
// exactly. -0.0 is 0.
std::vector<std::vector<std::optional<std::uint64_t>>> count_rows(const fs::RealArray& counts) {
    // Walks the flat values with one pointer, rows outer and columns inner, so cell (i, j) is read
    // at offset i * columns + j. Each row reserves its width before it is filled.
    const auto rows = static_cast<std::size_t>(counts.shape[0]), columns = static_cast<std::size_t>(counts.shape[1]);
    // The limit is compared as a double, so an integral value above it is refused rather than
    // rounded into range.
    constexpr auto largest = static_cast<double>(core::max_exact_count);
    std::vector<std::vector<std::optional<std::uint64_t>>> out(rows);
    const double* value = counts.values.data();
    for (auto& row : out) {
        row.reserve(columns);
        for (std::size_t j = 0; j < columns; ++j, ++value) {
            const double v = *value;
            // NaN is stored as an empty optional, which the core treats as an unobserved cell.
            if (std::isnan(v)) {
                row.emplace_back();
            } else if (v >= 0.0 && v <= largest && v == std::floor(v)) {
                row.emplace_back(static_cast<std::uint64_t>(v));
            } else {
                throw errors::InferenceError::new_err(
                    "counts must be nonnegative integers <= 2**53 - 1, or NaN for unobserved cells");
            }
        }
    }
    return out;
}

// Arguments are converted in this order: origins, valuation, totals, the four schedule values,
// then counts. A bad argument raises before any later one is read.
py::object fit(const PyRunoff& model, py::handle counts_arg, py::handle origins_arg, py::handle valuation_arg,
               py::handle totals_arg, py::handle draws, py::handle warmup, py::handle chains, py::handle seed) {
    PaymentTriangle triangle;
    for (const py::handle origin : args::sequence(origins_arg, "origins"))
        triangle.origins.push_back(args::i64(origin, "origins"));
    triangle.valuation = args::i64(valuation_arg, "valuation");
    std::optional<std::vector<std::optional<std::uint64_t>>> totals;
    if (!totals_arg.is_none()) {
        totals.emplace();
        // A None entry inside `totals` becomes an empty optional, so single cohorts can be left
        // unknown while the rest are known.
        for (const py::handle total : args::sequence(totals_arg, "totals"))
            totals->push_back(args::optional(total, "totals", args::u64));
    }
    // The four zero fields are placeholders; each one is then set from its own argument by name.
    RunoffConfig config{model.alpha, model.total_shape, model.total_rate, 0, 0, 0, 0};
    config.draws = args::u64(draws, "draws");
    config.warmup = args::u64(warmup, "warmup");
    config.chains = args::u64(chains, "chains");
    config.seed = args::u64(seed, "seed");
    // counts must be a two-dimensional real array. Its cells pass through count_rows, so this line
    // raises on any non-integral, negative or too-large cell.
    triangle.counts = count_rows(fs::real_array(counts_arg, "counts", 2));
    // Lengths are the triangle check's to compare.
    triangle.totals = totals ? std::move(*totals)
                             : std::vector<std::optional<std::uint64_t>>(triangle.counts.size(), std::nullopt);

    // The core fit runs without the interpreter lock. It reads only the local triangle and config,
    // which the lambda captures by reference, and no Python object.
    auto posterior = fs::released([&] { return core::fit_runoff(triangle, config); });
    // A core failure, such as a triangle whose lengths disagree, is raised here as a Python error.
    if (!posterior) throw fs::inference_error(posterior.error());
    return py::cast(PyRunoffFit{std::move(*posterior)});
}

// ------------------------------------------------------------------ the fit

std::string_view sampler(const RunoffPosterior& p) {
    // The label depends only on whether every cohort's ultimate total was supplied, not on the
    // draws.
    return p.all_totals_known ? "independent_conjugate" : "latent_count_gibbs";
}

constexpr std::string_view kCoverage = "shared lag probabilities; unknown cohort intensities and ultimate counts";

// Gives the lag count, taken from the first row, or 0 for an empty triangle. The ragged checks
// below compare every other row against it.
std::size_t first_row_length(const RunoffPosterior& p) {
    return p.triangle.counts.empty() ? 0 : p.triangle.counts.front().size();
}

// Reports the number of values actually found against the expected shape. For rows of 3 and 2
// cells with 3 lags, the message is "5 values do not fill the shape (2, 3)".
[[noreturn]] void not_rectangular(std::size_t found, const std::vector<std::size_t>& shape) {
    throw errors::InferenceError::new_err(fmt::format(
        "runoff draws are not rectangular: {} values do not fill the shape ({})", found, fmt::join(shape, ", ")));
}

// Converts the unsigned extents to the signed sizes that NumPy shapes use.
std::vector<py::ssize_t> extents(const std::vector<std::size_t>& shape) {
    return std::vector<py::ssize_t>(shape.begin(), shape.end());
}

// An array of element type T over [chain][entry][value]: `row` gives an entry's values,
// `width` of them each, and `shape` (its product chains x entries x width) is the
// array's. Every chain must hold as many entries as the first and every entry `width`
// values; then all of them are copied, converted by `convert`, in one pass.
template <class T, class Entry, class Row, class Convert>
py::array_t<T> rectangular(const std::vector<std::vector<Entry>>& chains, std::size_t width,
                           const std::vector<std::size_t>& shape, Row row, Convert convert) {
    // The first pass only counts values and checks them, so nothing is allocated when the draws
    // are ragged. `found` keeps growing after a mismatch so the message reports the true total.
    // For 4 chains of 1000 entries of width 5, found is 20000, which matches the product of the
    // shape.
    const std::size_t entries = chains.empty() ? 0 : chains.front().size();
    std::size_t found = 0;
    bool ragged = false;
    for (const auto& chain : chains) {
        ragged = ragged || chain.size() != entries;
        for (const Entry& entry : chain) {
            const std::size_t n = std::size(row(entry));
            ragged = ragged || n != width;
            found += n;
        }
    }
    if (ragged) not_rectangular(found, shape);
    // When there are no chains, found is 0 and a zero-length buffer is made. The shape then holds
    // a zero, so the array is empty.
    auto out = std::unique_ptr<T[]>(new T[found]);
    T* at = out.get();
    for (const auto& chain : chains)
        for (const Entry& entry : chain)
            for (const auto& value : row(entry)) *at++ = convert(value);
    // The buffer's ownership is moved into the returned array.
    return generic_results::adopt(std::move(out), extents(shape));
}

// The default conversion returns each value unchanged.
constexpr auto same = [](const auto& value) { return value; };

// (chains, entries of the first chain or 0, values of its first entry or 0).
template <class T, class Entry, class Row, class Convert = decltype(same)>
py::array_t<T> array3(const std::vector<std::vector<Entry>>& chains, Row row, Convert convert = same) {
    const std::size_t entries = chains.empty() ? 0 : chains.front().size();
    // The first entry is read only when the first chain is non-empty; otherwise the width is 0.
    // Any longer chain that follows is then reported as ragged.
    const std::size_t width = entries == 0 ? 0 : std::size(row(chains.front().front()));
    return rectangular<T>(chains, width, {chains.size(), entries, width}, row, convert);
}

py::array_t<std::uint64_t> allocation_samples(const RunoffPosterior& p) {
    const auto& chains = p.chains;
    const std::size_t draws = chains.empty() ? 0 : chains.front().size();
    const std::size_t cohorts = p.triangle.counts.size(), lags = first_row_length(p);
    // Each draw stores its allocations flat. Width cohorts × lags is what every draw must hold:
    // with 3 cohorts and 4 lags, a draw of 11 values raises, and 12 values become one (3, 4)
    // slice.
    return rectangular<std::uint64_t>(chains, cohorts * lags, {chains.size(), draws, cohorts, lags},
                                      [](const RunoffDraw& d) -> const auto& { return d.allocations; }, same);
}

// Uses the same count-then-copy scheme as `rectangular`, over the triangle's rows. A cell is true
// where a count was given and false where it was NaN.
py::array_t<bool> observed_mask(const RunoffPosterior& p) {
    const auto& rows = p.triangle.counts;
    const std::size_t lags = first_row_length(p);
    std::size_t found = 0;
    bool ragged = false;
    for (const auto& row : rows) {
        ragged = ragged || row.size() != lags;
        found += row.size();
    }
    if (ragged) not_rectangular(found, {rows.size(), lags});
    auto out = std::unique_ptr<bool[]>(new bool[found]);
    bool* at = out.get();
    for (const auto& row : rows)
        for (const auto& cell : row) *at++ = cell.has_value();
    return generic_results::adopt(std::move(out), extents({rows.size(), lags}));
}

py::array_t<std::uint64_t> calendar_samples(const RunoffPosterior& p, py::handle steps_arg) {
    // A negative or non-integer steps value is refused by the unsigned conversion before the core
    // is called.
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    // The core counts steps as a signed calendar offset; a larger horizon is still
    // refused by it (it cannot fit the calendar, or exceeds the size limit).
    const auto horizon = static_cast<std::int64_t>(std::min<std::uint64_t>(steps, std::numeric_limits<std::int64_t>::max()));
    auto samples = p.calendar_samples(horizon);
    if (!samples) throw fs::inference_error(samples.error());
    // Each chain holds paths, and each path is a sequence of counts. The array's shape is (chains,
    // paths of the first chain, length of its first path).
    return array3<std::uint64_t>(*samples, [](const auto& path) -> const auto& { return path; });
}

py::list origins(const RunoffPosterior& p) {
    py::list out;
    // Each origin period becomes a Python int in triangle order.
    for (const std::int64_t origin : p.triangle.origins) out.append(py::int_(origin));
    return out;
}

// ------------------------------------------------------------------ classes

constexpr const char* kModelDoc =
    "DirichletMultinomialRunoff(alpha, *, total_shape=2.0, total_rate=0.1)\n--\n\n"
    "Pooled Dirichlet lag probabilities for integer payment-event counts.\n"
    "The last alpha entry is an unscheduled tail. Unknown ultimate counts use an\n"
    "independent Gamma(total_shape, rate=total_rate) Poisson intensity per cohort.\n"
    "This model does not accept currency as multinomial event counts.";

constexpr const char* kFitDoc =
    "fit($self, counts, origins, valuation, totals=None, *, draws=1000, warmup=500, chains=4, seed=42)\n--\n\n"
    "Fit incremental counts[cohort, lag], with NaN for future/unobserved cells.\n"
    "Elapsed regular lags must be observed, including exact zeros. The last column\n"
    "is an unobserved tail unless explicitly closed. Origins/valuation use integer\n"
    "periods and lag zero occurs at origin. None totals infer unknown ultimates.\n"
    "All-known totals use exact independent draws; warmup is ignored in that case.";

constexpr const char* kCalendarDoc =
    "calendar_samples($self, steps)\n--\n\n"
    "Aggregate future regular-lag paths at valuation+1,...,valuation+steps.\n"
    "Tail counts and regular cells beyond steps are excluded; use tail_samples\n"
    "and allocation_samples to account for the full reserve.";

void add_model(py::module_& m) {
    define_class<PyRunoff>(
        m, "DirichletMultinomialRunoff", kModelDoc,
        [](auto& c) {
            // Only alpha may be passed by position; the Gamma prior's shape and rate are
            // keyword-only with defaults 2.0 and 0.1. make_model validates all three.
            c.def(py::init(&make_model), py::arg("alpha"), py::kw_only(), py::arg("total_shape") = 2.0,
                  py::arg("total_rate") = 0.1, "__init__($self, alpha, *, total_shape=2.0, total_rate=0.1)\n--\n\n");
            // totals may still be given by position after valuation. The schedule arguments are
            // keyword-only.
            c.def("fit", &fit, py::arg("counts"), py::arg("origins"), py::arg("valuation"),
                  py::arg("totals") = py::none(), py::kw_only(), py::arg("draws") = 1000, py::arg("warmup") = 500,
                  py::arg("chains") = 4, py::arg("seed") = 42, kFitDoc);
        },
        py::is_final());
}

void add_fit(py::module_& m) {
    define_class<PyRunoffFit>(
        m, "RunoffFit", "",
        [](auto& c) {
            using Fit = PyRunoffFit;
            c.def(
                "diagnostics",
                [](const Fit& f) { return forecast_diagnostics::diagnostics_list(f.posterior.diagnostics()); },
                "diagnostics($self)\n--\n\n");
            c.def(
                "summary",
                [](const Fit& f) {
                    // The table is the diagnostics table with a first line naming the sampler
                    // chosen for this posterior.
                    const std::string line = fmt::format("Sampler: {}", sampler(f.posterior));
                    return f.posterior.diagnostics().to_table_with_sampler(line);
                },
                "summary($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", [](const Fit& f) {
                const auto& chains = f.posterior.chains;
                // The draw count is read from the first chain, or 0 when there are no chains.
                return forecast_diagnostics::sampler_stats(sampler(f.posterior), chains.size(),
                                                           chains.empty() ? 0 : chains.front().size(), kCoverage);
            });
            c.def_property_readonly(
                "allocation_samples", [](const Fit& f) { return allocation_samples(f.posterior); },
                "Complete integer allocations, shape (chain, draw, cohort, lag including tail).");
            c.def_property_readonly(
                "lag_probability_samples",
                [](const Fit& f) {
                    return array3<double>(f.posterior.chains,
                                          [](const RunoffDraw& d) -> const auto& { return d.lag_probabilities; });
                },
                "Shared lag probabilities, shape (chain, draw, lag including tail).");
            c.def_property_readonly(
                "ultimate_samples",
                [](const Fit& f) {
                    return array3<std::uint64_t>(f.posterior.chains,
                                                 [](const RunoffDraw& d) -> const auto& { return d.ultimates; });
                },
                "Ultimate event counts, shape (chain, draw, cohort).");
            c.def_property_readonly(
                "intensity_samples",
                [](const Fit& f) {
                    // A cohort whose total was supplied has no intensity, so its empty optional is
                    // written as quiet NaN to keep the array rectangular.
                    return array3<double>(
                        f.posterior.chains, [](const RunoffDraw& d) -> const auto& { return d.intensities; },
                        [](const std::optional<double>& v) { return v.value_or(std::numeric_limits<double>::quiet_NaN()); });
                },
                "Gamma-Poisson intensity draws; known-total cohorts have NaN, not a parameter.");
            c.def_property_readonly(
                "tail_samples",
                [](const Fit& f) {
                    // tail_samples is asked of the posterior on each access, and its result is
                    // laid out as (chain, draw, cohort).
                    return array3<std::uint64_t>(f.posterior.tail_samples(),
                                                 [](const auto& cohorts) -> const auto& { return cohorts; });
                },
                "Remaining unscheduled tail counts, shape (chain, draw, cohort).");
            // The steps argument is converted and clamped in calendar_samples above.
            c.def("calendar_samples", [](const Fit& f, py::handle steps) { return calendar_samples(f.posterior, steps); },
                  py::arg("steps"), kCalendarDoc);
            // The mask is rebuilt from the stored triangle on each access.
            c.def_property_readonly("observed_mask", [](const Fit& f) { return observed_mask(f.posterior); });
            c.def_property_readonly("origins", [](const Fit& f) { return origins(f.posterior); });
            c.def_property_readonly("valuation", [](const Fit& f) { return f.posterior.triangle.valuation; });
            c.def_property_readonly("sampler", [](const Fit& f) { return sampler(f.posterior); });
        },
        py::is_final());
}

}  // namespace

// Registers the model class before its fit class.
void register_module(py::module_& m) {
    add_model(m);
    add_fit(m);
}

}  // namespace vornak::bindings::forecasting::runoff
