// The shared forecasting helpers, _empirical_quantiles and InverseGammaPrior.
#include "forecasting/support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "module.hpp"
#include "sampling/arviz.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecast_support {

// ------------------------------------------------------------------ errors

py::error_already_set bayesian_forecast_error(const BayesianForecastError& error) {
    // The core's message becomes the text of a Python InferenceError.
    return errors::InferenceError::new_err(error.message());
}

py::error_already_set state_space_error(const state_space::StateSpaceError& error) {
    // The error's display text becomes the text of a Python StateSpaceError.
    return errors::StateSpaceError::new_err(error.display());
}

// ------------------------------------------------------------------ arguments

RealArray real_array(py::handle value, std::string_view name, std::size_t rank) {
    RealArray converted = data_input::real_numbers(value, name, name);
    // An array of the requested rank is returned as converted.
    if (converted.shape.size() == rank) return converted;
    // An empty one-dimensional input such as `[]` is reshaped to all zeros at the requested rank.
    // For example, rank 2 gives (0, 0), so empty lists are accepted for matrices and cubes.
    if (converted.shape.size() == 1 && converted.shape[0] == 0) {
        converted.shape.assign(rank, 0);
        return converted;
    }
    // Indexed by `rank`, which covers ranks 1 to 3 as used by the vector, matrix and cube helpers.
    static constexpr const char* kRankWords[] = {"", "one-dimensional", "two-dimensional", "three-dimensional"};
    raise(PyExc_ValueError,
          fmt::format("{} must be {}; got {} dimension(s)", name, kRankWords[rank], converted.shape.size()));
}

std::vector<double> real_vector(py::handle value, std::string_view name) {
    return std::move(real_array(value, name, 1).values);
}

namespace {

// The nested copy of a converted array, whose failure to allocate is reported as the
// conversion's own would be.
template <class Copy>
auto nested_copy(const RealArray& converted, std::string_view name, Copy&& copy) {
    try {
        // Returns whatever the copy builds; only an allocation failure is turned into the same
        // allocation error a failed conversion of this argument reports.
        return copy();
    } catch (const std::bad_alloc&) {
        args::cannot_allocate(fmt::format("argument '{}'", name), converted.values.size(), sizeof(double));
    }
}

}  // namespace

std::vector<std::vector<double>> real_matrix(py::handle value, std::string_view name) {
    const RealArray matrix = real_array(value, name, 2);
    return nested_copy(matrix, name, [&] {
        std::vector<std::vector<double>> rows;
        rows.reserve(matrix.shape[0]);
        // Each row is copied out of the flat row-major values through its span.
        for (const auto row : row_spans(matrix)) rows.emplace_back(row.begin(), row.end());
        return rows;
    });
}

std::vector<std::vector<std::vector<double>>> real_cube(py::handle value, std::string_view name) {
    const RealArray cube = real_array(value, name, 3);
    return nested_copy(cube, name, [&] {
        // Shape (a, b, c) becomes a blocks of b rows of c values. For example, (2, 3, 4) gives two
        // blocks of three rows of four, and `at` advances by c after each row.
        const std::size_t a = cube.shape[0], b = cube.shape[1], c = cube.shape[2];
        std::vector<std::vector<std::vector<double>>> out(a);
        const double* at = cube.values.data();
        for (auto& block : out) {
            block.reserve(b);
            for (std::size_t j = 0; j < b; ++j, at += c) block.emplace_back(at, at + c);
        }
        return out;
    });
}

std::vector<std::span<const double>> row_spans(const RealArray& matrix) {
    // `at` throws std::out_of_range if the array has fewer than two axes.
    const std::size_t rows = matrix.shape.at(0), cols = matrix.shape.at(1);
    std::vector<std::span<const double>> out;
    out.reserve(rows);
    // Row i views `cols` values starting at offset i times cols; the spans stay valid only while
    // `matrix` is alive.
    for (std::size_t i = 0; i < rows; ++i) out.emplace_back(matrix.values.data() + i * cols, cols);
    return out;
}

bayesian_forecast::InverseGammaParameters inverse_gamma_parameters(py::handle value, const char* name) {
    const auto& prior = args::instance<PyInverseGammaPrior>(value, name, "InverseGammaPrior").prior;
    // Only the shape and scale are copied out; `inverse_gamma_prior` rebuilds a Python prior from
    // such a pair.
    return {prior.shape(), prior.scale()};
}

py::object inverse_gamma_prior(const bayesian_forecast::InverseGammaParameters& prior) {
    // Rebuilding through `create` reapplies its validation, and a rejected pair raises
    // InferenceError.
    auto made = bayesian_forecast::InverseGammaPrior::create(prior.shape, prior.scale);
    if (!made) throw bayesian_forecast_error(made.error());
    return py::cast(PyInverseGammaPrior{*made});
}

// ------------------------------------------------------------------ draw and path arrays

namespace detail {

void unequal_chain(std::size_t chain, std::size_t draws, std::size_t expected) {
    // Each of these detail helpers always throws InferenceError; callers treat a call to one as
    // the end of their own function.
    throw errors::InferenceError::new_err(fmt::format(
        "posterior chain {} holds {} draws, chain 0 holds {}; draw arrays need chains of equal length", chain, draws,
        expected));
}

void unequal_path(std::size_t chain, std::size_t draw, std::size_t steps, std::size_t expected) {
    throw errors::InferenceError::new_err(fmt::format(
        "forecast path {} of chain {} has {} steps, the first path has {}; path arrays need paths of equal length",
        draw, chain, steps, expected));
}

void unequal_width(std::size_t chain, std::size_t draw, std::size_t width, std::size_t expected) {
    throw errors::InferenceError::new_err(
        fmt::format("draw {} of chain {} holds {} values, expected {}", draw, chain, width, expected));
}

py::array_t<double> adopt(std::unique_ptr<double[]> values, std::initializer_list<std::size_t> shape) {
    std::vector<py::ssize_t> extents;
    extents.reserve(shape.size());
    // Each extent is cast to pybind11's signed size type, and ownership of the buffer passes to
    // the adopted array.
    for (const std::size_t n : shape) extents.push_back(static_cast<py::ssize_t>(n));
    return generic_results::adopt(std::move(values), std::move(extents));
}

}  // namespace detail

py::array_t<double> path_array(const forecast_common::PathFamily& paths) {
    const std::size_t draws = detail::common_draws(paths);
    // The first path sets the step count, and each path of every chain must match it or raise
    // InferenceError.
    const std::size_t steps = draws == 0 ? 0 : paths.front().front().size();
    for (std::size_t c = 0; c < paths.size(); ++c)
        for (std::size_t d = 0; d < draws; ++d)
            if (paths[c][d].size() != steps) detail::unequal_path(c, d, paths[c][d].size(), steps);
    auto out = detail::buffer(paths.size() * draws * steps);
    double* at = out.get();
    if (steps != 0)
        for (const auto& chain : paths)
            for (const auto& path : chain) {
                // Paths are laid out chain by chain, then draw by draw, with the steps contiguous,
                // which matches the shape (chains, draws, steps).
                std::memcpy(at, path.data(), steps * sizeof(double));
                at += steps;
            }
    return detail::adopt(std::move(out), {paths.size(), draws, steps});
}

void check_flat_shape(std::span<const double> values, const std::vector<std::size_t>& shape) {
    std::size_t count = 1;
    bool overflow = false;
    // The product of the extents is checked for overflow; once overflow is seen, `||` skips the
    // remaining multiplications. An empty shape gives a count of 1. For example, (4, 1000, 12)
    // needs exactly 48000 values.
    for (const std::size_t n : shape) overflow = overflow || __builtin_mul_overflow(count, n, &count);
    if (overflow || count != values.size())
        throw errors::InferenceError::new_err(fmt::format("a forecast buffer of {} values does not have the shape ({})",
                                                          values.size(), fmt::join(shape, ", ")));
}

py::array_t<double> path_array(std::span<const double> values, const std::vector<std::size_t>& shape) {
    check_flat_shape(values, shape);
    const std::size_t count = values.size();
    auto out = detail::buffer(count);
    // The values are copied, not adopted, so the span's owner keeps its data; an empty buffer
    // skips the copy.
    if (count != 0) std::memcpy(out.get(), values.data(), count * sizeof(double));
    std::vector<py::ssize_t> extents(shape.begin(), shape.end());
    return generic_results::adopt(std::move(out), std::move(extents));
}

PathShape path_shape(const forecast_common::PathFamily& paths) {
    // Follows the same zeroing rule as the structural forecast shape, so no chains means no draws
    // and no draws means no steps.
    const std::uint64_t draws = paths.empty() ? 0 : paths.front().size();
    return {paths.size(), draws, draws == 0 ? 0 : paths.front().front().size()};
}

py::array_t<double> vector_array(std::vector<double>&& values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    // The vector is moved into the array, so no second copy is made.
    return generic_results::adopt(std::move(values), {n});
}

py::array_t<double> mean_array(std::expected<std::vector<double>, BayesianForecastError>&& means) {
    if (!means) throw bayesian_forecast_error(means.error());
    return vector_array(std::move(*means));
}

// ------------------------------------------------------------------ quantile requests

void check_probability(double probability) {
    // Written as a negated test so that NaN fails as well; 0 and 1 themselves are accepted.
    if (!(probability >= 0.0 && probability <= 1.0))
        raise(PyExc_ValueError, "probability must be finite and between zero and one");
}

void check_level(double level) {
    // Unlike a probability, a level excludes its endpoints 0 and 1.
    if (!(level > 0.0 && level < 1.0)) raise(PyExc_ValueError, "level must be finite and strictly between 0 and 1");
}

namespace detail {

std::vector<std::vector<double>> quantile_answer(
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError>&& answer, std::size_t expected) {
    if (!answer) throw bayesian_forecast_error(answer.error());
    // One result is expected per requested probability; a different count raises InferenceError
    // instead of misaligning the rows.
    if (answer->size() != expected)
        throw errors::InferenceError::new_err("core returned the wrong number of quantiles");
    std::vector<std::vector<double>> values;
    values.reserve(expected);
    // Each quantile's values are moved out, leaving one row per probability in request order.
    for (ForecastQuantile& q : *answer) values.push_back(std::move(q.values));
    return values;
}

}  // namespace detail

py::tuple interval_arrays(std::vector<double>&& lower, std::vector<double>&& upper) {
    // A (lower, upper) pair of 1-D arrays.
    return py::make_tuple(vector_array(std::move(lower)), vector_array(std::move(upper)));
}

// ------------------------------------------------------------------ fits

std::string ForecastFit::summary_line() const {
    // The default for fits whose sampler reports no acceptance or divergence statistics.
    return fmt::format("Sampler: {}; acceptance and divergences unavailable", sampler());
}

namespace {

// The diagnostics may run in parallel on the shared pool while this thread holds the
// interpreter lock; isolated, it waits only on its own tasks and never picks up a long
// chain task of another thread's fit, which could need the lock to finish.
DiagnosticsReport isolated_report(const ForecastFit& fit) {
    return tbb::this_task_arena::isolate([&] { return fit.report(); });
}

}  // namespace

std::string fit_summary(const ForecastFit& fit) {
    // The report is built under isolation before the summary line is asked for.
    const DiagnosticsReport report = isolated_report(fit);
    const std::string line = fit.summary_line();
    return report.to_table_with_sampler(line);
}

py::list fit_diagnostics(const ForecastFit& fit) { return forecast_diagnostics::diagnostics_list(isolated_report(fit)); }

py::dict fit_sampler_stats(const ForecastFit& fit) {
    const FitShape shape = fit.shape();
    // Combines the sampler label, the shape and the coverage text of the fit into one dictionary.
    return forecast_diagnostics::sampler_stats(fit.sampler(), shape.chains, shape.draws, fit.coverage());
}

py::object fit_to_arviz(const ForecastFit& fit, std::span<const double> observations) {
    // Copies the observations into a new NumPy array, then uses the array overload.
    return fit_to_arviz(fit, vector_array(std::vector<double>(observations.begin(), observations.end())));
}

py::object fit_to_arviz(const ForecastFit& fit, py::array_t<double> observations) {
    // ArviZ is imported only when this is called, so it is needed only by callers of this
    // conversion.
    py::module_ az = py::module_::import("arviz");
    py::dict groups;
    groups["posterior"] = fit.posterior();
    py::dict observed;
    observed["y"] = std::move(observations);
    groups["observed_data"] = std::move(observed);
    // The detected ArviZ API generation selects how the posterior and observed_data groups are
    // assembled.
    const std::uint64_t generation = arviz::arviz_api_generation(az);
    return arviz::arviz_from_groups_versioned(az, generation, std::move(groups));
}

// ------------------------------------------------------------------ module

namespace {

// Per column of `draws` (sample, target), the quantiles of its sorted copy by the rule
// the native path summaries use.
py::array_t<double> empirical_quantiles(py::handle draws_arg, py::handle probabilities_arg) {
    const py::tuple items = args::sequence(probabilities_arg, "probabilities");
    std::vector<double> probabilities;
    probabilities.reserve(items.size());
    // The probabilities are converted before the draws, so their type errors come first; their
    // range is checked only after the draws are accepted.
    for (const py::handle item : items) probabilities.push_back(args::f64(item, "probabilities"));
    const RealArray draws = real_array(draws_arg, "draws", 2);

    const std::size_t rows = draws.shape[0], targets = draws.shape[1];
    // `[]` arrives as shape (0, 0) and is refused here; zero columns with at least one row is
    // allowed and yields an empty result.
    if (rows == 0) raise(PyExc_ValueError, "draws must hold at least one sample");
    if (!std::ranges::all_of(draws.values, [](double v) { return std::isfinite(v); }))
        raise(PyExc_ValueError, "draws must be finite");
    for (const double p : probabilities) check_probability(p);

    auto out = detail::buffer(probabilities.size() * targets);
    std::vector<double> column(rows);
    for (std::size_t j = 0; j < targets; ++j) {
        // Gathers column j from the row-major draws, with a stride of `targets`.
        for (std::size_t i = 0; i < rows; ++i) column[i] = draws.values[i * targets + j];
        forecast_common::sort_total_order(column);
        for (std::size_t k = 0; k < probabilities.size(); ++k)
            out[k * targets + j] = forecast_common::interpolate(column, probabilities[k]);
    }
    return detail::adopt(std::move(out), {probabilities.size(), targets});
}

constexpr const char* kEmpiricalQuantilesDoc =
    "_empirical_quantiles(draws, probabilities)\n--\n\n"
    "Empirical quantiles of each column of `draws`, shaped `(sample, target)`,\n"
    "returned shaped `(probability, target)`.\n\n"
    "`vornak.evaluation` and `vornak.forecasting` summarize arrays through this\n"
    "so that every interval, native or Python, uses the one core rule.";

constexpr const char* kInverseGammaPriorDoc =
    "InverseGammaPrior(shape, scale)\n--\n\n"
    "Inverse-gamma prior for a variance, parameterized by shape and scale.\n"
    "The density is proportional to x^(-shape-1) exp(-scale/x).";

PyInverseGammaPrior make_inverse_gamma_prior(py::handle shape_arg, py::handle scale_arg) {
    const double shape = args::f64(shape_arg, "shape");
    const double scale = args::f64(scale_arg, "scale");
    // Invalid shape or scale values are refused by `create` and raised as InferenceError.
    auto prior = bayesian_forecast::InverseGammaPrior::create(shape, scale);
    if (!prior) throw bayesian_forecast_error(prior.error());
    return PyInverseGammaPrior{*prior};
}

std::string repr(const PyInverseGammaPrior& p) {
    // Both values are printed through `format::decimal` so the repr follows the constructor's own
    // argument order.
    return fmt::format("InverseGammaPrior(shape={}, scale={})", format::decimal(p.prior.shape()),
                       format::decimal(p.prior.scale()));
}

}  // namespace

void register_module(py::module_& m) {
    // Registers the quantile helper and the InverseGammaPrior class on the same module.
    add_function(m, "_empirical_quantiles", &empirical_quantiles, py::arg("draws"), py::arg("probabilities"),
                 kEmpiricalQuantilesDoc);
    define_class<PyInverseGammaPrior>(
        m, "InverseGammaPrior", kInverseGammaPriorDoc,
        [](auto& c) {
            c.def(py::init(&make_inverse_gamma_prior), py::arg("shape"), py::arg("scale"),
                  "__init__($self, shape, scale)\n--\n\n");
            c.def_property_readonly("shape", [](const PyInverseGammaPrior& p) { return p.prior.shape(); });
            c.def_property_readonly("scale", [](const PyInverseGammaPrior& p) { return p.prior.scale(); });
            c.def("__repr__", &repr);
        },
        py::is_final());
}

}  // namespace vornak::bindings::forecast_support
