// Construction and validation of the linear Gaussian state-space model, and the small
// dense products the recursions share.
#include "state_space/model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "forecast/common.hpp"
#include "state_space/detail.hpp"
#include "state_space/kernels.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;
using detail::fail;

using detail::finite_positive;
using detail::length_error;

// Each row holds n finite entries, examined row by row: length, then finiteness.
template <class RowAt>
Expected<void> check_each_row(std::uint64_t dimension, std::size_t count, RowAt row_at) {
    // Rows are checked in time order and the first bad one ends the check; a row's length is
    // tested before its entries, so a short row is reported as a length error even if it also
    // holds a NaN. A count of zero passes.
    for (std::size_t t = 0; t < count; ++t) {
        const std::span<const double> row = row_at(t);
        if (row.size() != dimension) return length_error("observation row", row.size(), dimension);
        if (auto ok = check_finite("observation rows", row); !ok) return ok;
    }
    return {};
}

}  // namespace

// Stops at the first NaN or infinity; an empty span passes.
Expected<void> check_finite(std::string_view label, std::span<const double> values) {
    for (const double v : values)
        if (!std::isfinite(v)) return fail(Kind::NonFiniteValue, fmt::format("{} must contain only finite values", label));
    return {};
}

// Only the strict lower triangle is walked, each entry against its mirror, so n of 0 or 1 passes
// at once; `values` must hold at least n·n entries, which both callers here check beforehand.
Expected<void> check_symmetric(std::string_view label, std::span<const double> values, std::uint64_t dimension) {
    const std::size_t n = dimension;
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const double aij = values[i * n + j];
            const double aji = values[j * n + i];
            // The square roots take absolute values, so a negative diagonal entry still yields a
            // finite scale instead of NaN.
            const double diagonal_scale = std::sqrt(std::abs(values[i * n + i])) * std::sqrt(std::abs(values[j * n + j]));
            // fmax ignores a NaN operand, so one NaN does not hide the other scales.
            const double scale = std::fmax(std::fmax(diagonal_scale, std::abs(aij)), std::abs(aji));
            // The tolerance is relative: with a_ii = 4, a_jj = 9 and small off-diagonal entries,
            // the scale is √4·√9 = 6, so the pair may differ by up to 6e-10.
            if (std::abs(aij - aji) > 1e-10 * scale)
                return fail(Kind::NotSymmetric, fmt::format("{} differs at ({}, {}) and ({}, {})", label, i, j, j, i));
        }
    }
    return {};
}

// The checks run from cheapest to dearest (emptiness, size overflow, length, finiteness, symmetry,
// then the Cholesky factor), so the factorisation only ever sees a finite, square, symmetric
// matrix.
Expected<void> validate_gaussian_prior(std::string_view label, std::span<const double> mean,
                                       std::span<const double> covariance) {
    const std::uint64_t k = mean.size();
    if (k == 0) return fail(Kind::InvalidDimension, fmt::format("{} must not be empty", label));
    // k·k is formed with an overflow check before it is compared with the covariance length, so a
    // huge mean is reported as too large and not as a length mismatch.
    const auto kk = checked_product(std::initializer_list<std::uint64_t>{k, k});
    if (!kk) return fail(Kind::InvalidDimension, fmt::format("{} is too large", label));
    const std::string covariance_label = fmt::format("{} covariance", label);
    if (covariance.size() != *kk) return length_error(covariance_label, covariance.size(), *kk);
    if (auto ok = check_finite(fmt::format("{} mean", label), mean); !ok) return ok;
    if (auto ok = check_finite(covariance_label, covariance); !ok) return ok;
    if (auto ok = check_symmetric(covariance_label, covariance, k); !ok) return ok;
    // A singular but semidefinite covariance fails here: the prior must be strictly positive
    // definite.
    if (!forecast_common::cholesky(covariance, k))
        return fail(Kind::NotPositiveDefinite, fmt::format("{} covariance must be strictly positive definite", label));
    return {};
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::try_new(
    std::uint64_t dimension, std::vector<double> transition, std::vector<double> observation,
    std::vector<double> process_covariance, std::vector<double> initial_mean, std::vector<double> initial_covariance,
    double observation_variance) {
    if (dimension == 0) return fail(Kind::InvalidDimension, "latent dimension must be positive");
    const auto nn = checked_product(std::initializer_list<std::uint64_t>{dimension, dimension});
    if (!nn) return fail(Kind::InvalidDimension, "latent dimension is too large");

    struct Field {
        std::string_view label;
        const std::vector<double>& values;
        std::uint64_t expected;
    };
    // The table holds references to the by-value parameters, which are moved into the model only
    // after every check, so the references stay valid throughout. Every length is checked before
    // any finiteness, so a wrong length is reported ahead of a NaN in an earlier field.
    const Field fields[] = {
        {"transition", transition, *nn},
        {"observation", observation, dimension},
        {"process covariance", process_covariance, *nn},
        {"initial mean", initial_mean, dimension},
        {"initial covariance", initial_covariance, *nn},
    };
    for (const auto& f : fields)
        if (f.values.size() != f.expected) return length_error(f.label, f.values.size(), f.expected);
    for (const auto& f : fields)
        if (auto ok = check_finite(f.label, f.values); !ok) return std::unexpected(ok.error());

    // The scalar variance is checked after all lists are known to be finite, and symmetry after
    // that, so symmetry tests never meet a NaN.
    if (!finite_positive(observation_variance))
        return fail(Kind::InvalidVariance, "observation variance must be finite and strictly positive");
    if (auto ok = check_symmetric("process covariance", process_covariance, dimension); !ok)
        return std::unexpected(ok.error());
    if (auto ok = check_symmetric("initial covariance", initial_covariance, dimension); !ok)
        return std::unexpected(ok.error());
    const std::size_t n = dimension;
    // A model built inside a run (a structural model's forecast builds its model and its
    // components', a few hundred coordinates each) is part of the run's work: a large
    // one's factors read the run's flag.
    const stop::Flag* flag = detail::pivots_read_flag(n) ? stop::current() : nullptr;
    const auto stopped = [&] { return stop::requested(flag); };
    FactorScratch scratch;
    std::vector<double> factor(n * n, 0.0);
    // The recursions factor Q by the same rule: every Q accepted here is filtered.
    if (!process_root_into(process_covariance, n, scratch, factor, flag)) {
        // A factorisation cut short by a stop request is reported as stopped, not as a matrix that
        // failed the test.
        if (stopped()) return std::unexpected(StateSpaceError::stopped());
        return fail(Kind::NotPositiveSemidefinite, "process covariance must be positive semidefinite");
    }
    // The buffer is reset so the Cholesky factor of P_0 starts from zeros and not from the entries
    // R_Q left behind.
    std::fill(factor.begin(), factor.end(), 0.0);
    if (!forecast_common::cholesky_into(initial_covariance, n, factor, flag)) {
        if (stopped()) return std::unexpected(StateSpaceError::stopped());
        return fail(Kind::NotPositiveDefinite, "initial covariance must be strictly positive definite");
    }

    // The test is exact: any non-zero off-diagonal entry, however small, marks Q as non-diagonal,
    // while -0.0 compares equal to 0.0 and counts as zero. The inner break and the outer condition
    // stop at the first such entry.
    bool diagonal = true;
    for (std::size_t i = 0; i < n && diagonal; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && process_covariance[i * n + j] != 0.0) {
                diagonal = false;
                break;
            }

    // The model leaves here with neither per-time rows nor per-time variances; those are added
    // afterwards by with_observation_rows and set_observation_variances.
    LinearGaussianStateSpace model;
    model.transition = std::move(transition);
    model.observation = std::move(observation);
    model.process_covariance = std::move(process_covariance);
    model.initial_mean = std::move(initial_mean);
    model.initial_covariance = std::move(initial_covariance);
    model.dimension = dimension;
    model.observation_variance = observation_variance;
    model.process_covariance_is_diagonal = diagonal;
    return model;
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::with_observation_rows(LinearGaussianStateSpace model,
                                                                                   RowSpans rows) {
    // Every row is checked before anything is copied, so a bad row leaves the model's earlier rows
    // untouched in the caller's copy.
    if (auto ok = check_each_row(model.dimension, rows.size(), [&](std::size_t t) { return rows[t]; }); !ok)
        return std::unexpected(ok.error());
    ObservationRows flat;
    flat.count = rows.size();
    // Each row has already been checked to hold exactly `dimension` entries, so the reserved size
    // is exactly what the inserts fill and row t lands at [t·n, (t + 1)·n).
    flat.values.reserve(rows.size() * model.dimension);
    for (const auto& row : rows) flat.values.insert(flat.values.end(), row.begin(), row.end());
    model.observation_rows = std::move(flat);
    return model;
}

Expected<void> LinearGaussianStateSpace::set_observation_variances(std::vector<double> variances) {
    // An empty list passes this check and is stored; validate_series then refuses it against any
    // non-empty series.
    if (!std::all_of(variances.begin(), variances.end(), finite_positive))
        return fail(Kind::InvalidVariance, "observation variances must be finite and positive");
    observation_variances = std::move(variances);
    return {};
}

Expected<void> LinearGaussianStateSpace::validate_rows(std::uint64_t dimension, RowSpans rows,
                                                       std::uint64_t expected_count) {
    // The count is checked before any row, so a wrong number of rows is reported even when a row
    // is also bad.
    if (rows.size() != expected_count) return length_error("observation row count", rows.size(), expected_count);
    return check_each_row(dimension, rows.size(), [&](std::size_t t) { return rows[t]; });
}

Expected<void> LinearGaussianStateSpace::validate_series(std::span<const double> observations) const {
    // NaN passes because it marks a missing value; only ±infinity is refused.
    if (std::any_of(observations.begin(), observations.end(), [](double y) { return std::isinf(y); }))
        return fail(Kind::NonFiniteValue,
                    "observations may contain finite values or NaN for missing values, but not infinity");
    if (observation_rows) {
        const auto& rows = *observation_rows;
        if (rows.count != observations.size())
            return length_error("observation row count", rows.count, observations.size());
        // The rows were laid out n entries each when they were set; their entries are checked
        // again in one pass over the list, which a structural fit makes at every draw.
        if (auto ok = check_finite("observation rows", rows.values); !ok) return ok;
    }
    // Per-time variances are matched to the series length here, since set_observation_variances
    // did not know it.
    if (observation_variances && observation_variances->size() != observations.size())
        return length_error("observation variance count", observation_variances->size(), observations.size());
    return {};
}

void mat_mul_into(std::span<const double> left, std::span<const double> right, std::size_t n,
                  std::span<double> out) {
    mat_mul_rows_into(left, right, n, out, 0, n);
}

void mat_mul_rows_into(std::span<const double> left, std::span<const double> right, std::size_t n,
                       std::span<double> out, std::size_t lo, std::size_t hi) {
    // Only rows [lo, hi) are zeroed and filled, so callers can split the product into blocks and
    // read a stop flag between them.
    std::fill_n(out.data() + lo * n, (hi - lo) * n, 0.0);
    for (std::size_t i = lo; i < hi; ++i) {
        double* row = out.data() + i * n;
        // The i-j-k order walks a contiguous row of `right` for each scalar of `left`; each out
        // entry still gathers its terms over j ascending from zero, as the header promises.
        for (std::size_t j = 0; j < n; ++j) {
            const double l = left[i * n + j];
            const double* r = right.data() + j * n;
            for (std::size_t k = 0; k < n; ++k) row[k] += l * r[k];
        }
    }
}

std::vector<double> mat_mul(std::span<const double> left, std::span<const double> right, std::size_t n) {
    std::vector<double> out(n * n);
    mat_mul_into(left, right, n, out);
    return out;
}

void mat_mul_transpose_right_into(std::span<const double> left, std::span<const double> right, std::size_t n,
                                  std::span<double> out) {
    // Entry (i, j) is the dot product of row i of `left` with row j of `right`, so both operands
    // are read along rows and no transpose is formed.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += left[i * n + k] * right[j * n + k];
            out[i * n + j] = s;
        }
}

std::vector<double> mat_mul_transpose_right(std::span<const double> left, std::span<const double> right,
                                            std::size_t n) {
    std::vector<double> out(n * n);
    mat_mul_transpose_right_into(left, right, n, out);
    return out;
}

std::vector<double> identity(std::size_t n) {
    // All n·n entries start at 0.0, and only the diagonal is then set to one.
    std::vector<double> out(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) out[i * n + i] = 1.0;
    return out;
}

}  // namespace vornak::state_space
