// The autoregression's prior checks, closed-form posterior, exact draws, recursive
// forecast and diagnostics.
#include "conjugate/bayesian_ar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/numerics.hpp"
#include "base/stop.hpp"
#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak {

namespace {

using numerics::all_finite;

using E = BayesianForecastError;
using bayesian_forecast::finite_positive;

// Passed with the caller's seed to the chain runners; the fit and the forecast use different tags.
constexpr std::uint64_t kFitTag = seeding::tag("FIT_AR_P");
constexpr std::uint64_t kForecastTag = seeding::tag("FRCST_AR");
// The largest coefficient count allowed, 2^32 - 1: its square, 18446744065119617025, is below
// 2^64, so k * k for any accepted k fits in std::uint64_t.
constexpr std::uint64_t kMaxCoefficients = 4'294'967'295;

// A non-finite result of a computation is reported as a NumericalFailure naming the quantity.
E non_finite(std::string_view label) {
    return E::numerical_failure(fmt::format("{} contains a non-finite value", label));
}

// The checks of a prior whose precision is flat row-major when `square` says it has
// k rows of k entries (a ragged or wrongly sized precision leaves `square` false).
std::expected<void, E> check_prior(std::span<const double> mean, std::span<const double> precision, bool square,
                                   double a0, double b0, std::uint64_t k) {
    // The checks run in a fixed order and the first failure is returned: mean length and
    // finiteness, precision shape, finiteness and symmetry, then the two variance-prior values,
    // and positive definiteness last.
    if (mean.size() != k)
        return std::unexpected(E::invalid_configuration(fmt::format("coefficient prior mean must have length {}", k)));
    if (!all_finite(mean))
        return std::unexpected(E::invalid_configuration("coefficient prior mean must contain only finite values"));
    // The caller decides squareness; a non-square precision is reported only after the mean has
    // passed its checks.
    if (!square)
        return std::unexpected(
            E::invalid_configuration(fmt::format("coefficient prior precision must have shape {} by {}", k, k)));
    if (!all_finite(precision))
        return std::unexpected(E::invalid_configuration("coefficient prior precision must contain only finite values"));
    const auto n = static_cast<std::size_t>(k);
    // Each pair below the diagonal is compared with its mirror, allowing a difference of 1e-12
    // times the largest of sqrt|a_ii| sqrt|a_jj|, |a_ij| and |a_ji|. For a_ii = 4, a_jj = 9, a_ij
    // = 1 and a_ji = 1 + 1e-12 the scale is 6 and the allowance 6e-12, so the pair passes; an
    // all-zero pair must match exactly.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const double aij = precision[i * n + j];
            const double aji = precision[j * n + i];
            const double scale =
                std::fmax(std::fmax(std::sqrt(std::fabs(precision[i * n + i])) * std::sqrt(std::fabs(precision[j * n + j])),
                                    std::fabs(aij)),
                          std::fabs(aji));
            if (!(std::fabs(aij - aji) <= 1e-12 * scale))
                return std::unexpected(E::invalid_configuration("coefficient prior precision must be symmetric"));
        }
    // The variance-prior values are checked here with fixed messages instead of through
    // check_variance_prior, so these errors carry no label.
    if (!finite_positive(a0))
        return std::unexpected(E::invalid_configuration("variance prior shape must be finite and strictly positive"));
    if (!finite_positive(b0))
        return std::unexpected(E::invalid_configuration("variance prior scale must be finite and strictly positive"));
    // Symmetry alone does not make a valid precision: the Cholesky attempt rejects any matrix that
    // is not positive definite, and its factor is dropped.
    if (auto factor = bayesian_ar::factor_positive_definite(precision, k, "coefficient prior precision"); !factor)
        return std::unexpected(std::move(factor.error()));
    return {};
}

}  // namespace

namespace bayesian_ar {

// Builds a prior from its mean and rows; k comes from the mean's length and every other size is
// checked against it.
std::expected<NormalInverseGammaPrior, E> NormalInverseGammaPrior::create(
    std::vector<double> mean, const std::vector<std::vector<double>>& rows, double shape, double scale) {
    const std::uint64_t k = mean.size();
    // k counts the intercept plus the lags, so a mean of length 0 or 1 is rejected before anything
    // else.
    if (k <= 1)
        return std::unexpected(
            E::invalid_configuration("coefficient prior must include an intercept and at least one lag"));
    // Bounding k first keeps the k * k in the reservation below from wrapping.
    if (k > kMaxCoefficients)
        return std::unexpected(E::invalid_configuration("coefficient prior precision dimensions overflow"));
    // A missing or ragged row leaves square false; the rows are then not flattened and check_prior
    // reports the shape error after the mean checks.
    const bool square =
        rows.size() == k && std::ranges::all_of(rows, [k](const std::vector<double>& row) { return row.size() == k; });
    std::vector<double> flat;
    if (square) {
        flat.reserve(static_cast<std::size_t>(k * k));
        // Appending the rows in order gives the row-major layout every other routine indexes as i
        // * k + j.
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    }
    if (auto ok = check_prior(mean, flat, square, shape, scale, k); !ok) return std::unexpected(std::move(ok.error()));
    return NormalInverseGammaPrior(std::move(mean), std::move(flat), shape, scale);
}

// The fit calls this with k = order + 1, so a prior built for another order fails at the
// mean-length check.
std::expected<void, E> validate_prior(const NormalInverseGammaPrior& prior, std::uint64_t k) {
    const auto& precision = prior.coefficient_precision();
    // k < 2^32 for every caller, so k * k cannot wrap.
    const bool square = k <= kMaxCoefficients && precision.size() == k * k;
    return check_prior(prior.coefficient_mean(), precision, square, prior.variance_shape(), prior.variance_scale(), k);
}

// The row must hold p + 1 entries and t must be at least p, so y[t - p] is the oldest lag read.
// With p = 2 and t = 2 the row is (1, y[1], y[0]).
void regression_row(std::span<const double> y, std::uint64_t t, std::uint64_t p, std::span<double> row) {
    row[0] = 1.0;
    for (std::uint64_t j = 1; j <= p; ++j) row[j] = y[t - j];
}

// Sizes come from v: the matrix must hold v.size() squared entries. Starting each sum at -0.0, the
// identity of floating-point addition, keeps a row whose products are all -0.0 at -0.0; the first
// non-finite entry stops the product with a NumericalFailure.
std::expected<std::vector<double>, E> matrix_vector_product(std::span<const double> matrix,
                                                           std::span<const double> v) {
    const std::size_t k = v.size();
    std::vector<double> out(k);
    for (std::size_t i = 0; i < k; ++i) {
        double sum = -0.0;
        for (std::size_t j = 0; j < k; ++j) sum += matrix[i * k + j] * v[j];
        if (!std::isfinite(sum)) return std::unexpected(non_finite("matrix-vector product"));
        out[i] = sum;
    }
    return out;
}

// A valid precision gives v' A v >= 0, but rounding can push it slightly below: values down to
// -1e-10 are clamped to 0 (q = -3e-11 returns 0), while q = -1e-9, NaN or infinity fails.
std::expected<double, E> quadratic_form(std::span<const double> matrix, std::span<const double> v) {
    const auto w = matrix_vector_product(matrix, v);
    if (!w) return std::unexpected(w.error());
    double q = 0.0;
    for (std::size_t j = 0; j < v.size(); ++j) q += v[j] * (*w)[j];
    if (std::isfinite(q) && q >= -1e-10) return std::max(q, 0.0);
    return std::unexpected(E::numerical_failure("prior quadratic form is invalid"));
}

std::expected<std::vector<double>, E> factor_positive_definite(std::span<const double> matrix, std::uint64_t k,
                                                              std::string_view label) {
    auto factor = forecast_common::cholesky(matrix, static_cast<std::size_t>(k));
    // Any Cholesky failure becomes an InvalidConfiguration naming the matrix, as in "posterior
    // precision must be positive definite".
    if (!factor) return std::unexpected(E::invalid_configuration(fmt::format("{} must be positive definite", label)));
    return std::move(*factor);
}

std::expected<void, E> ensure_finite_vector(std::string_view label, std::span<const double> values) {
    if (!all_finite(values)) return std::unexpected(non_finite(label));
    return {};
}

// The normal-inverse-gamma update: Lambda_n = Lambda0 + sum x_t x_t', m_n solves Lambda_n m_n =
// Lambda0 m0 + sum y_t x_t, a_n = a0 + (n - p) / 2 and b_n = b0 + (S + Q) / 2, with S the residual
// sum of squares at m_n and Q = (m_n - m0)' Lambda0 (m_n - m0).
std::expected<ConjugatePosterior, E> conjugate_posterior(std::span<const double> y, std::uint64_t p,
                                                       const NormalInverseGammaPrior& prior) {
    const std::uint64_t n = y.size();
    // The conjugate update over the regression rows t = p ... n - 1.
    const auto k = static_cast<std::size_t>(p + 1);
    const auto& m0 = prior.coefficient_mean();
    const auto& lambda0 = prior.coefficient_precision();
    // lambda starts as a copy of the prior precision and rhs as Lambda0 m0; each regression row
    // then adds its outer product and y_t times itself.
    std::vector<double> lambda = lambda0;
    auto rhs = matrix_vector_product(lambda0, m0);
    if (!rhs) return std::unexpected(rhs.error());
    std::vector<double>& r = *rhs;
    std::vector<double> x(k);
    for (std::uint64_t t = p; t < n; ++t) {
        regression_row(y, t, p, x);
        for (std::size_t i = 0; i < k; ++i) r[i] += y[t] * x[i];
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) lambda[i * k + j] += x[i] * x[j];
    }
    // Finiteness is checked once after the loop; an overflow during accumulation leaves a value
    // that stays non-finite in the sums.
    if (!all_finite(r)) return std::unexpected(non_finite("posterior right-hand side"));
    if (!all_finite(lambda)) return std::unexpected(non_finite("posterior precision"));
    auto factor = factor_positive_definite(lambda, p + 1, "posterior precision");
    if (!factor) return std::unexpected(factor.error());
    const std::vector<double>& l = *factor;
    // With Lambda_n = L L', solving L z = r and then L' m = z gives m_n without forming the
    // inverse.
    std::vector<double> mean = forecast_common::solve_lower_transpose(l, k, forecast_common::solve_lower(l, k, r));
    if (auto ok = ensure_finite_vector("posterior mean", mean); !ok) return std::unexpected(ok.error());

    // The residuals use the posterior mean, not the prior mean; the distance from the prior mean
    // enters through Q instead.
    double s = 0.0;
    for (std::uint64_t t = p; t < n; ++t) {
        regression_row(y, t, p, x);
        double fitted = x[0] * mean[0];
        for (std::size_t i = 1; i < k; ++i) fitted += x[i] * mean[i];
        const double e = y[t] - fitted;
        s += e * e;
    }
    std::vector<double> shift(k);
    for (std::size_t i = 0; i < k; ++i) shift[i] = mean[i] - m0[i];
    const auto q = quadratic_form(lambda0, shift);
    if (!q) return std::unexpected(q.error());
    // Each of the n - p regression rows adds one half to the shape: n = 10 and p = 2 give a_n = a0
    // + 4.
    const double a_n = prior.variance_shape() + static_cast<double>(n - p) / 2.0;
    const double b_n = prior.variance_scale() + (s + *q) / 2.0;
    // Both start positive and S and Q are not negative, so these fail only when a sum overflows to
    // infinity.
    if (!finite_positive(a_n))
        return std::unexpected(
            E::invalid_configuration("posterior variance shape must be finite and strictly positive"));
    if (!finite_positive(b_n))
        return std::unexpected(
            E::invalid_configuration("posterior variance scale must be finite and strictly positive"));
    return ConjugatePosterior{std::move(*factor), std::move(mean), a_n, b_n};
}

// Checks run from the order and observations to the chain counts, the size limit and the prior;
// then the closed-form posterior is computed once and each chain draws config.draws independent
// exact samples from it, with no warmup.
std::expected<BayesianArPosterior, E> fit_bayesian_ar(std::span<const double> y, const BayesianArConfig& config) {
    const std::uint64_t p = config.order;
    const std::uint64_t n = y.size();
    if (p == 0) return std::unexpected(E::invalid_configuration("AR order must be at least one"));
    // Rejecting the largest order first keeps p + 1 below from wrapping to zero.
    if (p == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(E::invalid_configuration("AR order is too large to represent its coefficients"));
    if (p + 1 > kMaxCoefficients)
        return std::unexpected(E::invalid_configuration("AR coefficient precision dimensions overflow"));
    // The conditional likelihood uses rows t = p ... n - 1, so at least one row needs n >= p + 1.
    if (n <= p)
        return std::unexpected(E::invalid_observations(
            fmt::format("AR({}) requires more than {} observations for its conditional likelihood", p, p)));
    if (!all_finite(y))
        return std::unexpected(
            E::invalid_observations("AR observations must all be finite; missing values are not currently supported"));
    if (config.chains == 0) return std::unexpected(E::invalid_configuration("number of chains must be positive"));
    if (config.draws == 0)
        return std::unexpected(E::invalid_configuration("number of posterior draws must be positive"));
    // Each stored draw holds p + 1 coefficients and one variance, so the limit is checked on
    // chains x draws x (p + 2) values; p = 3 with 4 chains of 1000 draws is 20000 values.
    if (auto size = AllocationLimitError::check("AR posterior", {config.chains, config.draws, p + 2}); !size)
        return std::unexpected(size.error().to_forecast_error());
    const std::uint64_t k64 = p + 1;
    // The prior's dimension must equal p + 1; all its checks are rerun here.
    if (auto ok = validate_prior(config.prior, k64); !ok) return std::unexpected(std::move(ok.error()));

    const auto post = conjugate_posterior(y, p, config.prior);
    if (!post) return std::unexpected(post.error());
    const auto k = static_cast<std::size_t>(k64);
    const std::vector<double>& l = post->precision_factor;
    const std::vector<double>& mean = post->mean;
    const double a_n = post->shape;
    const double b_n = post->scale;
    // Every chain draws from the same conditional: its constants are computed once.
    const auto variance_source = forecast_common::inverse_gamma_conditional(a_n, b_n);
    if (!variance_source) return std::unexpected(variance_source.error());

    // Each chain runs with a generator handed in by run_chains from the seed and the fit tag; the
    // chain index argument is not used.
    auto chains = forecast_common::run_chains(
        config.chains, config.seed, kFitTag,
        [&](std::uint64_t, random::ChaCha8& gen) -> std::expected<std::vector<BayesianArPosteriorDraw>, E> {
            std::vector<BayesianArPosteriorDraw> draws;
            draws.reserve(static_cast<std::size_t>(config.draws));
            // The stop flag is looked up once per chain and tested before every draw, so a stop
            // request makes this chain return E::stopped and none of its draws.
            const stop::Flag* flag = stop::current();
            for (std::uint64_t d = 0; d < config.draws; ++d) {
                if (stop::requested(flag)) return std::unexpected(E::stopped());
                // The conditional's draw is inverted to give sigma^2; a zero draw becomes infinity
                // and an infinite one zero, both caught below.
                const double variance = 1.0 / variance_source->draw(gen);
                if (!finite_positive(variance))
                    return std::unexpected(
                        E::numerical_failure("sampled variance must be finite and strictly positive"));
                // Standard normals z solved through L' beta = z have covariance (L L')^-1 =
                // Lambda_n^-1; scaling by sigma and shifting by m_n gives a draw from normal(m_n,
                // sigma^2 Lambda_n^-1).
                std::vector<double> beta(k);
                for (double& z : beta) z = bayesian_ar::standard_normal(gen);
                forecast_common::solve_lower_transpose_in_place(l, k, beta);
                if (!all_finite(beta)) return std::unexpected(non_finite("linear solve"));
                const double sd = std::sqrt(variance);
                for (std::size_t i = 0; i < k; ++i) beta[i] = mean[i] + sd * beta[i];
                if (!all_finite(beta)) return std::unexpected(non_finite("sampled coefficients"));
                draws.push_back({std::move(beta), variance});
            }
            return draws;
        });
    if (!chains) return std::unexpected(std::move(chains.error()));
    // The last p observations, oldest first, start the forecast recursion; n > p guarantees there
    // are p of them.
    return BayesianArPosterior{std::vector<double>(y.end() - static_cast<std::ptrdiff_t>(p), y.end()),
                               std::move(*chains), p};
}

}  // namespace bayesian_ar

// A posterior can be assembled directly, so its shape is rechecked here before any path is
// simulated: order, terminal values, non-empty chains and size limits, then each draw inside the
// simulation.
std::expected<BayesianArForecast, E> BayesianArPosterior::forecast(std::uint64_t horizon, std::uint64_t seed) const {
    const std::uint64_t p = order;
    if (horizon == 0) return std::unexpected(E::invalid_configuration("forecast horizon must be positive"));
    if (p == 0) return std::unexpected(E::invalid_configuration("AR order must be positive"));
    if (terminal_observations.size() != p || !all_finite(terminal_observations))
        return std::unexpected(
            E::invalid_configuration("posterior terminal observations must contain one finite value per lag"));
    if (chains.empty() || std::ranges::any_of(chains, [](const auto& chain) { return chain.empty(); }))
        return std::unexpected(E::invalid_configuration("every posterior chain must contain at least one draw"));
    std::uint64_t history_length = 0;
    // history grows to p + horizon values; the sum is checked for overflow before it is used as a
    // reservation size.
    if (__builtin_add_overflow(p, horizon, &history_length))
        return std::unexpected(E::invalid_configuration("AR forecast history length overflows"));
    std::uint64_t total_draws = 0;
    for (const auto& chain : chains) total_draws += chain.size();
    // Two families of paths are stored, each with one path of horizon values per draw.
    if (auto size = AllocationLimitError::check("AR forecast", {2, total_draws, horizon}); !size)
        return std::unexpected(size.error().to_forecast_error());

    const auto steps = static_cast<std::size_t>(horizon);
    auto raw = forecast_common::simulate_draws(
        chains, seed, kForecastTag,
        [&](std::uint64_t chain, std::uint64_t position, const BayesianArPosteriorDraw& draw,
            random::ChaCha8& gen) -> std::expected<forecast_common::DrawPaths<2>, E> {
            // Draws are checked one by one as they are simulated, so a malformed draw fails the
            // whole forecast with its own error.
            const auto& beta = draw.coefficients;
            if (beta.size() != p + 1 || !all_finite(beta))
                return std::unexpected(
                    E::invalid_configuration("each posterior draw must contain finite intercept and lag coefficients"));
            if (!finite_positive(draw.innovation_variance))
                return std::unexpected(
                    E::invalid_configuration("innovation variance must be finite and strictly positive"));
            const double sd = std::sqrt(draw.innovation_variance);
            std::vector<double> history;
            history.reserve(static_cast<std::size_t>(history_length));
            // history starts with the p terminal observations and gains each simulated value, so
            // lag j reads history[size - j]. With p = 2, step 0 uses y[n-1] and y[n-2]; step 1
            // uses the first simulated value and y[n-1].
            history.assign(terminal_observations.begin(), terminal_observations.end());
            forecast_common::DrawPaths<2> paths{forecast_common::Path(steps), forecast_common::Path(steps)};
            for (std::size_t s = 0; s < steps; ++s) {
                // mu is the conditional mean given the simulated path so far, since the recursion
                // feeds back simulated values rather than earlier means.
                double mu = beta[0];
                for (std::size_t j = 1; j <= p; ++j) mu += beta[j] * history[history.size() - j];
                const double z = bayesian_ar::standard_normal(gen);
                const double value = mu + sd * z;
                // A draw outside the stationary region can grow without bound; the error lists its
                // chain, position and coefficients so the draw can be found.
                if (!std::isfinite(mu) || !std::isfinite(value)) {
                    std::string listed = "[";
                    for (std::size_t i = 0; i < beta.size(); ++i) {
                        if (i > 0) listed += ", ";
                        format::append_decimal(listed, beta[i]);
                    }
                    listed += "]";
                    return std::unexpected(E::numerical_failure(fmt::format(
                        "recursive AR forecast left the floating-point range at step {} of {} for chain {}, draw {} "
                        "(coefficients {}); AR posterior draws are not restricted to the stationary region and this "
                        "one grows without bound. Shorten the horizon, or remove nonstationary draws or use a prior "
                        "concentrated on stationary coefficients before forecasting",
                        s + 1, horizon, chain, position, listed)));
                }
                // Index 0 holds the conditional means and index 1 the observations; the split
                // below relies on this order.
                paths[0][s] = mu;
                paths[1][s] = value;
                history.push_back(value);
            }
            return paths;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto [means, observations] = forecast_common::split_paths<2>(std::move(*raw));
    return BayesianArForecast{std::move(means), std::move(observations)};
}

// Each draw is flattened to p + 2 values in the same order as names: intercept, lags, then
// variance.
DiagnosticsReport BayesianArPosterior::diagnostics() const {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(order + 2));
    names.emplace_back("intercept");
    for (std::uint64_t j = 1; j <= order; ++j) names.push_back(fmt::format("lag_{}", j));
    names.emplace_back("innovation_variance");
    ChainDraws draws(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        draws[c].reserve(chains[c].size());
        for (const auto& d : chains[c]) {
            std::vector<double> values = d.coefficients;
            values.push_back(d.innovation_variance);
            draws[c].push_back(std::move(values));
        }
    }
    return forecast_diagnostics::parameter_diagnostics(draws, names);
}

// The summaries hand the matching path family to the shared path helpers and pass on their errors.
std::expected<std::vector<double>, E> BayesianArForecast::observation_means() const {
    return forecast_common::path_means(observation_paths);
}

std::expected<std::vector<double>, E> BayesianArForecast::conditional_mean_means() const {
    return forecast_common::path_means(conditional_mean_paths);
}

std::expected<std::vector<ForecastQuantile>, E> BayesianArForecast::observation_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(observation_paths, probabilities);
}

std::expected<std::vector<ForecastQuantile>, E> BayesianArForecast::conditional_mean_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(conditional_mean_paths, probabilities);
}

// forecast makes every path horizon long, so the first one stands for all.
std::uint64_t BayesianArForecast::horizon() const {
    if (observation_paths.empty() || observation_paths.front().empty()) return 0;
    return observation_paths.front().front().size();
}

}  // namespace vornak
