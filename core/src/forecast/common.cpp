// The non-template parts of the forecasting foundations: size checks and their texts,
// path checks and summaries, Cholesky and triangular solves, and the draw checks.
#include "forecast/common.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/inline.hpp"
#include "base/size_limit.hpp"
#include "sampler/diagnostics.hpp"

namespace vornak {

// Each kind prefixes its own label to the text.
std::string BayesianForecastError::message() const {
    switch (kind) {
        case Kind::InvalidConfiguration: return "invalid configuration: " + text;
        case Kind::InvalidObservations: return "invalid observations: " + text;
        case Kind::NumericalFailure: return "numerical failure: " + text;
    }
    // Reached only when kind holds a value outside the three listed kinds; the text is then
    // returned without a prefix.
    return text;
}

namespace bayesian_forecast {

std::expected<void, BayesianForecastError> check_variance_prior(std::string_view label, double shape, double scale) {
    // Shape is checked before scale, so when both are bad only the shape message is reported.
    if (!finite_positive(shape))
        return std::unexpected(BayesianForecastError::invalid_configuration(
            fmt::format("{} shape must be finite and strictly positive", label)));
    if (!finite_positive(scale))
        return std::unexpected(BayesianForecastError::invalid_configuration(
            fmt::format("{} scale must be finite and strictly positive", label)));
    return {};
}

std::expected<InverseGammaPrior, BayesianForecastError> InverseGammaPrior::create(double shape, double scale) {
    if (auto checked = check_variance_prior("inverse-gamma", shape, scale); !checked)
        return std::unexpected(std::move(checked.error()));
    // The constructor is reached only after both checks pass, so every InverseGammaPrior made here
    // has a finite positive shape and scale.
    return InverseGammaPrior(shape, scale);
}

}  // namespace bayesian_forecast

namespace {

// Appended to both size-limit messages.
constexpr std::string_view kReduceHint =
    "reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
    "model's state, component or group size)";

// "25 million" for whole millions, else the plain digits: limits are read by people.
std::string limit_text(std::uint64_t limit) {
    // For example, 25,000,000 prints "25 million" and 1,500,000 prints "1500000".
    if (limit % 1'000'000 == 0) return fmt::format("{} million", limit / 1'000'000);
    return fmt::format("{}", limit);
}

}  // namespace

// ---------------------------------------------------------------- size limits

std::expected<std::uint64_t, AllocationLimitError> AllocationLimitError::check(std::string_view label,
                                                                               std::span<const std::uint64_t> factors,
                                                                               std::uint64_t limit) {
    // A product that overflows is reported as Overflow with size 0, and a product above the limit
    // as Exceeded with that product. A product equal to the limit passes and is returned.
    const auto product = checked_product(factors);
    if (!product) return std::unexpected(AllocationLimitError{Kind::Overflow, 0, label, limit});
    if (*product > limit) return std::unexpected(AllocationLimitError{Kind::Exceeded, *product, label, limit});
    return *product;
}

std::string AllocationLimitError::message() const {
    // The overflow text states no size, since the product could not be formed.
    if (kind == Kind::Overflow)
        return fmt::format("{} size overflows and exceeds the safety limit of {} values; {}", label,
                           limit_text(limit), kReduceHint);
    return fmt::format("{} would materialize {} values, above the safety limit of {}; {}", label, size,
                       limit_text(limit), kReduceHint);
}

std::expected<GibbsSchedule, BayesianForecastError> GibbsSchedule::create(std::uint64_t chains, std::uint64_t warmup,
                                                                          std::uint64_t draws,
                                                                          std::uint64_t thinning) {
    using E = BayesianForecastError;
    // Warmup may be 0, but chains, draws and thinning may not.
    if (chains == 0) return std::unexpected(E::invalid_configuration("number of chains must be positive"));
    if (draws == 0) return std::unexpected(E::invalid_configuration("number of posterior draws must be positive"));
    if (thinning == 0) return std::unexpected(E::invalid_configuration("thinning must be positive"));
    std::uint64_t total = 0;
    const std::uint64_t factors[] = {draws, thinning};
    // The total number of iterations, warmup + draws * thinning, must fit in 64 bits. For example,
    // warmup 500, draws 1000 and thinning 2 give 2500. The total is only checked, not stored.
    const auto kept_span = checked_product(factors);
    if (!kept_span || __builtin_add_overflow(warmup, *kept_span, &total))
        return std::unexpected(E::invalid_configuration("warmup, draws, and thinning imply too many iterations"));
    return GibbsSchedule(chains, warmup, draws, thinning);
}

std::expected<void, AllocationLimitError> GibbsSchedule::check_fit_size(std::string_view label,
                                                                        std::span<const std::uint64_t> per_draw,
                                                                        std::span<const std::uint64_t> working) const {
    // The stored output is chains x draws x every per-draw factor; for example, 4 chains, 1000
    // draws and per_draw {50} give 200,000.
    std::vector<std::uint64_t> factors{chains_, draws_};
    factors.insert(factors.end(), per_draw.begin(), per_draw.end());
    if (auto p = AllocationLimitError::check(label, factors); !p) return std::unexpected(p.error());
    // The working set is checked on its own against the same limit, and whichever check fails
    // first is returned.
    if (auto w = AllocationLimitError::check(label, working); !w) return std::unexpected(w.error());
    return {};
}

namespace forecast_common {

// ---------------------------------------------------------------- path summaries

std::expected<std::uint64_t, BayesianForecastError> validate_paths(const PathFamily& family) {
    using E = BayesianForecastError;
    // Checks, in order, that the family and every chain hold at least one path and that the first
    // path is non-empty, then that all paths share the first path's length, then that every value
    // is finite. A mismatch in shape is therefore reported before a non-finite value. Returns the
    // shared length as the horizon.
    const bool some_chain_empty =
        std::ranges::any_of(family, [](const std::vector<Path>& chain) { return chain.empty(); });
    // The short-circuit reads family.front().front() only after the family and every chain are
    // known to be non-empty.
    if (family.empty() || some_chain_empty || family.front().front().empty())
        return std::unexpected(E::invalid_configuration("forecast must contain at least one non-empty path per chain"));
    const std::size_t horizon = family.front().front().size();
    for (const auto& chain : family)
        for (const auto& path : chain)
            if (path.size() != horizon)
                return std::unexpected(E::invalid_configuration("forecast paths must all have the same horizon"));
    for (const auto& chain : family)
        for (const auto& path : chain)
            if (!std::ranges::all_of(path, [](double x) { return std::isfinite(x); }))
                return std::unexpected(E::numerical_failure("forecast contains a non-finite value"));
    return horizon;
}

namespace {

// The values at one step of every path of a family, read in place chain by chain and,
// within a chain, path by path. Re-iterable, as the shifted moments walk it repeatedly.
class StepValues {
public:
    StepValues(const PathFamily& family, std::size_t step) : family_(&family), step_(step) {}

    class Iterator {
    public:
        // Chains with no paths are skipped from the start, so the first value read is a real one.
        Iterator(const PathFamily* family, std::size_t chain, std::size_t step)
            : family_(family), chain_(chain), step_(step) {
            skip_empty_chains();
        }
        // Reads path path_ of chain chain_ at the fixed step.
        double operator*() const { return (*family_)[chain_][path_][step_]; }
        Iterator& operator++() {
            // Past the last path of a chain, the iterator moves to the first path of the next
            // non-empty chain. For example, chains of 2 and 3 paths yield (0,0), (0,1), (1,0),
            // (1,1), (1,2) and then the end position (2,0).
            if (++path_ == (*family_)[chain_].size()) {
                path_ = 0;
                ++chain_;
                skip_empty_chains();
            }
            return *this;
        }
        // Only the chain and path are compared, because both iterators of a range share the same
        // step.
        bool operator!=(const Iterator& other) const { return chain_ != other.chain_ || path_ != other.path_; }

    private:
        void skip_empty_chains() {
            while (chain_ < family_->size() && (*family_)[chain_].empty()) ++chain_;
        }
        const PathFamily* family_;
        std::size_t chain_;
        std::size_t path_ = 0;
        std::size_t step_;
    };

    Iterator begin() const { return {family_, 0, step_}; }
    // The end position is the chain count with path 0, which is where operator++ leaves the
    // iterator after the last path.
    Iterator end() const { return {family_, family_->size(), step_}; }

private:
    const PathFamily* family_;
    std::size_t step_;
};

}  // namespace

std::expected<std::vector<double>, BayesianForecastError> path_means(const PathFamily& family) {
    const auto horizon = validate_paths(family);
    if (!horizon) return std::unexpected(horizon.error());
    // One value per step, taken over the paths of every chain together.
    std::vector<double> means(static_cast<std::size_t>(*horizon));
    // Each step stores the first member of the pair diagnostics::scaled_moments returns over that
    // step's values.
    for (std::size_t t = 0; t < means.size(); ++t) means[t] = diagnostics::scaled_moments(StepValues(family, t)).first;
    return means;
}

// Sorts on the integer keys of total_order_key instead of comparing the doubles themselves.
void sort_total_order(std::span<double> values) { std::ranges::sort(values, {}, total_order_key); }

// Requires n >= 1, since m = n - 1 is unsigned. For example, n = 5 and p = 0.3 give m = 4 and
// position 1.2, so lower 1 and fraction 0.2; p = 1 gives position 4, which is flagged as last with
// lower 4.
QuantilePosition quantile_position(std::size_t n, double p) {
    const std::size_t m = n - 1;
    const double position = p * static_cast<double>(m);
    if (position >= static_cast<double>(m)) return {m, 0.0, true};
    const double whole = std::floor(position);
    return {static_cast<std::size_t>(whole), position - whole, false};
}

// When the gap overflows to infinity, the endpoints are weighted directly instead. Otherwise the
// step starts from the nearer endpoint, so fraction 0 returns lower exactly and fraction 1 returns
// upper exactly. For example, 1, 3 and 0.75 give 3 - 0.25 * 2 = 2.5.
double interpolate(double lower, double upper, double fraction) {
    const double gap = upper - lower;
    if (!std::isfinite(gap)) return (1.0 - fraction) * lower + fraction * upper;
    if (fraction >= 0.5) return upper - (1.0 - fraction) * gap;
    return lower + fraction * gap;
}

// sorted must be ascending and non-empty.
double interpolate(std::span<const double> sorted, double p) {
    const QuantilePosition at = quantile_position(sorted.size(), p);
    if (at.last) return sorted[at.lower];
    return interpolate(sorted[at.lower], sorted[at.lower + 1], at.fraction);
}

namespace {

// total_order_key is its own inverse: the sign bit it keys on is left unchanged.
double from_total_order_key(std::int64_t key) {
    // For a negative key, key >> 63 is all ones; moved into unsigned and shifted right once, it
    // becomes every bit except the sign, and the XOR flips exactly those bits. For a non-negative
    // key the mask is 0 and the key's bits pass through unchanged.
    return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

// Up to this many order statistics per step are selected in linear time; more sort
// the pool. Both give every order statistic as a full sort would, bit for bit: values
// of equal key are identical.
constexpr std::size_t kSelectedStatistics = 8;
// Paths gathered together into the pools: each path is read along a cache line and
// each pool written in runs.
constexpr std::size_t kGatherBlock = 64;

}  // namespace

std::expected<std::vector<ForecastQuantile>, BayesianForecastError> path_quantiles(
    const PathFamily& family, std::span<const double> probabilities) {
    // Values are pooled over every path of every chain, and each step gets its own pool.
    const auto horizon = validate_paths(family);
    if (!horizon) return std::unexpected(horizon.error());
    // A NaN probability fails both comparisons, so it is rejected too.
    for (const double p : probabilities)
        if (!(p >= 0.0 && p <= 1.0))
            return std::unexpected(BayesianForecastError::invalid_configuration(
                "quantile probabilities must be finite and between zero and one"));

    // The pointers stay valid only while the family is alive, which spans this call.
    std::vector<const double*> paths;
    for (const auto& chain : family)
        for (const auto& path : chain) paths.push_back(path.data());
    const std::size_t pooled = paths.size();
    const auto steps = static_cast<std::size_t>(*horizon);
    // Step-major pools of the values' total-order keys, which compare as integers.
    std::vector<std::int64_t> pools(steps * pooled);
    for (std::size_t b0 = 0; b0 < pooled; b0 += kGatherBlock) {
        // For example, 150 paths are gathered in blocks [0, 64), [64, 128) and [128, 150).
        const std::size_t b1 = std::min(pooled, b0 + kGatherBlock);
        for (std::size_t t = 0; t < steps; ++t)
            for (std::size_t b = b0; b < b1; ++b) pools[t * pooled + b] = total_order_key(paths[b][t]);
    }

    // The order statistics the probabilities read, ascending.
    std::vector<QuantilePosition> positions;
    std::vector<std::size_t> needed;
    for (const double p : probabilities) {
        // The pool size is the same at every step, so each probability's position is computed
        // once.
        const QuantilePosition at = quantile_position(pooled, p);
        positions.push_back(at);
        needed.push_back(at.lower);
        if (!at.last) needed.push_back(at.lower + 1);
    }
    std::ranges::sort(needed);
    // Sorted and deduplicated, the needed statistics are selected in ascending order. For example,
    // probabilities 0.5 and 0.5 over 5 paths need only statistic 2.
    needed.erase(std::ranges::unique(needed).begin(), needed.end());
    const bool select = needed.size() <= kSelectedStatistics;

    std::vector<ForecastQuantile> quantiles;
    quantiles.reserve(probabilities.size());
    for (const double p : probabilities) quantiles.push_back({p, std::vector<double>(steps)});
    for (std::size_t t = 0; t < steps; ++t) {
        const auto pool = std::span(pools).subspan(t * pooled, pooled);
        if (select) {
            // Each selection leaves only larger keys above its statistic, so the next one
            // searches what lies above.
            auto first = pool.begin();
            for (const std::size_t k : needed) {
                // Because the positions ascend without repeats, k is never below first, so each
                // call works only on the part not yet selected.
                std::nth_element(first, pool.begin() + static_cast<std::ptrdiff_t>(k), pool.end());
                // After nth_element, every key from k + 1 onward is at least pool[k], so the next
                // search can skip the prefix.
                first = pool.begin() + static_cast<std::ptrdiff_t>(k) + 1;
            }
        } else {
            // Over more than kSelectedStatistics positions a full sort is used, which places every
            // statistic.
            std::ranges::sort(pool);
        }
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const QuantilePosition& at = positions[i];
            // Both statistics a probability reads are among the needed ones, so each sits in its
            // sorted position whichever path was taken.
            const double lower = from_total_order_key(pool[at.lower]);
            quantiles[i].values[t] =
                at.last ? lower : interpolate(lower, from_total_order_key(pool[at.lower + 1]), at.fraction);
        }
    }
    return quantiles;
}

std::expected<PathFamily, BayesianForecastError> cumulative_paths(const PathFamily& family) {
    // Keeps the same chain and path shape, with no horizon or emptiness check, so empty chains and
    // paths come through as empty.
    PathFamily totals(family.size());
    for (std::size_t c = 0; c < family.size(); ++c) {
        totals[c].reserve(family[c].size());
        for (const auto& path : family[c]) {
            Path running(path.size());
            double sum = 0.0;
            for (std::size_t t = 0; t < path.size(); ++t) {
                sum += path[t];
                // A non-finite running total anywhere fails the whole call. For example, 1e308
                // followed by 1e308 overflows to infinity.
                if (!std::isfinite(sum))
                    return std::unexpected(
                        BayesianForecastError::numerical_failure("a cumulative forecast total is not finite"));
                running[t] = sum;
            }
            totals[c].push_back(std::move(running));
        }
    }
    return totals;
}

// ---------------------------------------------------------------- dense helpers

namespace {

void require_square(std::size_t values, std::size_t n, const char* what) {
    std::size_t nn = 0;
    // An n whose square overflows counts as a mismatch. These checks throw std::invalid_argument
    // instead of returning an error value.
    if (__builtin_mul_overflow(n, n, &nn) || values != nn)
        throw std::invalid_argument(fmt::format("{} holds {} values, not {} x {}", what, values, n, n));
}

void require_length(std::size_t values, std::size_t n, const char* what) {
    if (values != n) throw std::invalid_argument(fmt::format("{} holds {} values, not {}", what, values, n));
}

}  // namespace

namespace {

// Rows [lo, hi) of the Cholesky factor of A into l, from the rows before them.
VORNAK_FORCE_INLINE inline bool cholesky_rows(std::span<const double> a, std::size_t n, double* l, std::size_t lo,
                                              std::size_t hi) {
    // The matrix is row-major n x n. Row i is built from rows before it, and only entries with j
    // <= i of a are read. The part of l above the diagonal is never written. For example,
    // [[4,2],[2,5]] gives l00 = 2, l10 = 2 / 2 = 1 and l11 = sqrt(5 - 1) = 2.
    for (std::size_t i = lo; i < hi; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double x = a[i * n + j];
            for (std::size_t k = 0; k < j; ++k) x -= l[i * n + k] * l[j * n + k];
            if (i == j) {
                // A pivot that is not finite and positive stops the factorization. Rows before it
                // stay written, and the failing row is left partly written.
                if (!bayesian_forecast::finite_positive(x)) return false;
                l[i * n + i] = std::sqrt(x);
            } else {
                // The divisor is a diagonal entry from an earlier row, already known to be
                // positive.
                l[i * n + j] = x / l[j * n + j];
            }
        }
    }
    return true;
}

}  // namespace

// Returns false when a has no Cholesky factor; wrong buffer sizes throw instead. Entries of factor
// above the diagonal keep whatever they held before.
bool cholesky_into(std::span<const double> a, std::size_t n, std::span<double> factor) {
    require_square(a.size(), n, "matrix");
    require_square(factor.size(), n, "factor buffer");
    return cholesky_rows(a, n, factor.data(), 0, n);
}

bool cholesky_into(std::span<const double> a, std::size_t n, std::span<double> factor, const stop::Flag* flag) {
    // With no flag, the factorization runs without stop checks.
    if (!flag) return cholesky_into(a, n, factor);
    require_square(a.size(), n, "matrix");
    require_square(factor.size(), n, "factor buffer");
    // Row i takes i²/2 products: a block of the last rows at 1,000 coordinates, some 10 ms.
    constexpr std::size_t kRows = 16;
    // A stop request is checked before each block of 16 rows. It returns false just as a failed
    // pivot does, so the two outcomes look the same to the caller.
    for (std::size_t lo = 0; lo < n; lo += kRows) {
        if (stop::requested(flag)) return false;
        if (!cholesky_rows(a, n, factor.data(), lo, std::min(lo + kRows, n))) return false;
    }
    return true;
}

std::optional<std::vector<double>> cholesky(std::span<const double> a, std::size_t n) {
    require_square(a.size(), n, "matrix");
    // Zero-filled, so the returned factor has zeros above its diagonal.
    std::vector<double> factor(a.size(), 0.0);
    if (!cholesky_into(a, n, factor)) return std::nullopt;
    return factor;
}

// Forward substitution for L x = b. For example, L = [[2,0],[1,2]] and b = [4,4] give x0 = 2 and
// x1 = (4 - 2) / 2 = 1.
std::vector<double> solve_lower(std::span<const double> factor, std::size_t n, std::span<const double> b) {
    require_square(factor.size(), n, "factor");
    require_length(b.size(), n, "right-hand side");
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = b[i];
        for (std::size_t j = 0; j < i; ++j) v -= factor[i * n + j] * x[j];
        x[i] = v / factor[i * n + i];
    }
    return x;
}

void solve_lower_transpose_in_place(std::span<const double> factor, std::size_t n, std::span<double> x) {
    require_square(factor.size(), n, "factor");
    require_length(x.size(), n, "right-hand side");
    // Entry i is read before it is overwritten, and only entries above i, already
    // solved, enter its sum.
    for (std::size_t i = n; i-- > 0;) {
        double v = x[i];
        // factor[k * n + i] is column i of L below the diagonal, read as row i of its transpose.
        // For example, the same L with x = [4,4] gives x1 = 2 and x0 = (4 - 1 * 2) / 2 = 1.
        for (std::size_t k = i + 1; k < n; ++k) v -= factor[k * n + i] * x[k];
        x[i] = v / factor[i * n + i];
    }
}

std::vector<double> solve_lower_transpose(std::span<const double> factor, std::size_t n, std::span<const double> b) {
    // The right-hand side is copied so the input is left unchanged.
    std::vector<double> x(b.begin(), b.end());
    solve_lower_transpose_in_place(factor, n, x);
    return x;
}

// ---------------------------------------------------------------- conjugate draws

std::expected<GammaSource, BayesianForecastError> inverse_gamma_conditional(double shape, double scale) {
    using E = BayesianForecastError;
    // Returns a gamma source built from the shape and 1 / scale; draw_inverse_gamma_variance takes
    // the reciprocal of its draw as the variance.
    if (!bayesian_forecast::finite_positive(shape) || !bayesian_forecast::finite_positive(scale))
        return std::unexpected(E::numerical_failure(fmt::format(
            "invalid inverse-gamma conditional (shape={}, scale={})", format::decimal(shape), format::decimal(scale))));
    const double theta = 1.0 / scale;
    // The reciprocal overflows for very small scales; for example, 1e-310 gives infinity.
    if (!std::isfinite(theta))
        return std::unexpected(E::numerical_failure("inverse-gamma reciprocal scale is unrepresentable"));
    return GammaSource(shape, theta);
}

std::expected<double, BayesianForecastError> draw_inverse_gamma_variance(random::ChaCha8& gen, double shape,
                                                                         double scale) {
    const auto source = inverse_gamma_conditional(shape, scale);
    if (!source) return std::unexpected(source.error());
    // A gamma draw of 0 gives an infinite variance, and a very large draw can underflow to 0; both
    // are rejected below.
    const double variance = 1.0 / source->draw(gen);
    if (!bayesian_forecast::finite_positive(variance))
        return std::unexpected(
            BayesianForecastError::numerical_failure("sampled variance must be finite and strictly positive"));
    return variance;
}

std::expected<void, BayesianForecastError> check_forecast_request(std::span<const std::size_t> chain_draws,
                                                                  std::uint64_t families, std::uint64_t horizon,
                                                                  std::string_view label) {
    using E = BayesianForecastError;
    // The horizon is checked first, then the chains, and the size product last.
    if (horizon == 0) return std::unexpected(E::invalid_configuration("forecast horizon must be positive"));
    if (chain_draws.empty() || std::ranges::find(chain_draws, std::size_t{0}) != chain_draws.end())
        return std::unexpected(E::invalid_configuration("every posterior chain must contain at least one draw"));
    std::uint64_t draws = 0;
    for (const std::size_t d : chain_draws) draws += d;
    // The product checked is families x total draws over all chains x horizon.
    if (auto ok = AllocationLimitError::check(label, {families, draws, horizon}); !ok)
        return std::unexpected(ok.error().to_forecast_error());
    return {};
}

// ---------------------------------------------------------------- data checks

std::expected<std::uint64_t, BayesianForecastError> require_finite_observations(std::span<const double> observations,
                                                                                std::uint64_t minimum,
                                                                                std::string_view label) {
    // NaN and infinite values are not counted.
    const auto count = static_cast<std::uint64_t>(
        std::ranges::count_if(observations, [](double y) { return std::isfinite(y); }));
    // A minimum of 0 still requires one finite observation.
    const std::uint64_t required = std::max<std::uint64_t>(minimum, 1);
    if (count >= required) return count;
    // For example, minimum 3 with 2 finite values gives "...needs at least 3 finite observations,
    // one per inferred variance (3); got 2".
    const std::string variance_clause =
        minimum >= 2 ? fmt::format(", one per inferred variance ({})", minimum) : std::string();
    return std::unexpected(BayesianForecastError::invalid_observations(
        fmt::format("a {} fit needs at least {} finite observation{}{}; got {}", label, required,
                    required == 1 ? "" : "s", variance_clause, count)));
}

std::expected<CheckedStateFit, BayesianForecastError> check_state_fit(
    std::initializer_list<LabelledVariancePrior> priors, std::uint64_t chains, std::uint64_t warmup,
    std::uint64_t draws, std::uint64_t thinning, std::span<const double> y, std::uint64_t minimum,
    std::string_view label) {
    // Checks run in order, starting with every prior, then the schedule, then infinite values,
    // then the finite count. The first failure is returned.
    for (const auto& [prior_label, prior] : priors)
        if (auto ok = bayesian_forecast::check_variance_prior(prior_label, prior->shape, prior->scale); !ok)
            return std::unexpected(std::move(ok.error()));
    auto schedule = GibbsSchedule::create(chains, warmup, draws, thinning);
    if (!schedule) return std::unexpected(std::move(schedule.error()));
    // NaN entries are accepted and left out of the count, while any infinite entry fails the fit.
    if (std::ranges::any_of(y, [](double x) { return std::isinf(x); }))
        return std::unexpected(BayesianForecastError::invalid_observations(
            "observations may be finite or NaN, but not infinite"));
    const auto n_obs = require_finite_observations(y, minimum, label);
    if (!n_obs) return std::unexpected(n_obs.error());
    return CheckedStateFit{*schedule, *n_obs};
}

}  // namespace forecast_common

}  // namespace vornak
