#include "runoff/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/binomial.hpp"
#include "base/stop.hpp"
#include "forecast/common.hpp"
#include "graph/count_sampling.hpp"

namespace vornak::runoff {

namespace {

RunoffError numerical(std::string_view message) { return RunoffError::numerical(std::string(message)); }

// A Beta draw, with its complement, refused unless finite. The stick-breaking and the
// binomial of a hazard near 1 take the complement rather than 1 - v, which would keep
// only its rounding error when the draw is within a few ulps of 1.
std::expected<random::BetaDraw, RunoffError> checked_draw(const random::BetaSampler& beta, random::ChaCha8& gen) {
    const random::BetaDraw x = beta.draw(gen);
    if (!std::isfinite(x.value) || !std::isfinite(x.complement))
        return std::unexpected(numerical("nonfinite Beta draw; rescale extreme prior or counts"));
    return x;
}

std::expected<random::BetaDraw, RunoffError> beta_draw_with_complement(double a, double b, random::ChaCha8& gen) {
    const auto beta = random::BetaSampler::create(a, b);
    if (!beta) return std::unexpected(numerical(beta.error()));
    return checked_draw(*beta, gen);
}

// Every concentration finite and positive, with a finite sum.
bool valid_concentrations(std::span<const double> alpha) {
    double sum = 0.0;
    for (const double a : alpha) {
        if (!(a > 0.0 && std::isfinite(a))) return false;
        sum += a;
    }
    return std::isfinite(sum);
}

// The sum of the entries from `first` on, left to right.
double later_sum(std::span<const double> values, std::size_t first) {
    double sum = 0.0;
    for (std::size_t i = first; i < values.size(); ++i) sum += values[i];
    return sum;
}

// Successes among m trials of probability `small` (0 < small, m small < 10), one
// geometric gap of failures before each success. A gap is floor(ln u / ln(1 - small)),
// which can be astronomically large or infinite: it is compared with the trials left
// as a double before any conversion, so only gaps below m < 2^53 become integers.
std::uint64_t geometric_successes(random::ChaCha8& gen, std::uint64_t m, double small) {
    const double log_q = std::log1p(-small);
    std::uint64_t k = 0;
    for (;;) {
        const double gap = std::floor(std::log(random::open_uniform(gen)) / log_q);
        if (gap >= static_cast<double>(m)) return k;
        ++k;
        m -= static_cast<std::uint64_t>(gap) + 1;
        if (m == 0) return k;
    }
}

// A Poisson draw as a count; count_sampling::poisson delivers whole doubles within
// [0, 2^53 - 1] or an error, and the range is checked again before the conversion.
std::expected<std::uint64_t, RunoffError> poisson_count(random::ChaCha8& gen, double rate) {
    const auto draw = count_sampling::poisson(gen, rate);
    if (!draw) return std::unexpected(numerical(to_string(draw.error())));
    if (!(*draw >= 0.0 && *draw <= count_sampling::kMaxExactCount))
        return std::unexpected(numerical(to_string(CountSamplingError::DrawOutOfRange)));
    return static_cast<std::uint64_t>(*draw);
}

// What every chain shares, read-only.
struct FitPlan {
    const PaymentTriangle& triangle;
    const RunoffConfig& config;
    bool exact = false;
    std::size_t k = 0;                              // lags, the tail included
    std::size_t cohorts = 0;
    std::vector<std::uint64_t> observed;            // cohort-major rows, unobserved cells 0
    std::vector<std::uint8_t> unobserved;           // cohort-major, 1 where a cell is to be drawn
    std::vector<std::uint64_t> observed_sums;       // per cohort
    // Exact sampler: the hazard Betas, made once per fit; a refused pair is reported
    // where the draw would have been made, so the chain's first failure stays first.
    std::vector<std::expected<random::BetaSampler, std::string_view>> hazards;

    FitPlan(const PaymentTriangle& t, const RunoffConfig& c, bool exact_sampler)
        : triangle(t), config(c), exact(exact_sampler), k(c.alpha.size()), cohorts(t.counts.size()) {
        observed.assign(cohorts * k, 0);
        unobserved.assign(cohorts * k, 0);
        observed_sums.assign(cohorts, 0);
        for (std::size_t i = 0; i < cohorts; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
                const auto& cell = t.counts[i][j];
                if (cell) {
                    observed[i * k + j] = *cell;
                    observed_sums[i] += *cell;
                } else {
                    unobserved[i * k + j] = 1;
                }
            }
        }
    }
};

// One chain's sampler with every buffer it needs, sized once.
class ChainSampler {
public:
    explicit ChainSampler(const FitPlan& plan)
        : plan_(plan),
          p_(plan.k),
          hazard_(plan.k),
          tail_sums_(plan.k),
          concentrations_(plan.k),
          column_(plan.k),
          rows_(plan.cohorts * plan.k),
          ultimates_(plan.cohorts),
          intensities_(plan.cohorts) {}

    std::expected<std::vector<RunoffDraw>, RunoffError> run(random::ChaCha8& gen) {
        const RunoffConfig& config = plan_.config;
        std::vector<RunoffDraw> draws;
        draws.reserve(config.draws);
        // Both samplers open with a prior draw of p; the exact one overwrites it, but
        // the draw still advances the generator.
        if (auto first = dirichlet_into(config.alpha, gen, p_); !first) return std::unexpected(first.error());
        const std::uint64_t warmup = plan_.exact ? 0 : config.warmup;
        const std::uint64_t iterations = warmup + config.draws;
        const stop::Flag* flag = stop::current();
        for (std::uint64_t t = 0; t < iterations; ++t) {
            if (stop::requested(flag)) return std::unexpected(RunoffError::stopped());
            if (auto step = iterate(gen); !step) return std::unexpected(step.error());
            if (t >= warmup) draws.push_back(RunoffDraw{p_, rows_, ultimates_, intensities_});
        }
        return draws;
    }

private:
    std::expected<void, RunoffError> iterate(random::ChaCha8& gen) {
        const std::size_t k = plan_.k;
        if (plan_.exact) {
            double stick = 1.0;
            for (std::size_t l = 0; l + 1 < k; ++l) {
                const auto& beta = plan_.hazards[l];
                if (!beta) return std::unexpected(numerical(beta.error()));
                const auto v = checked_draw(*beta, gen);
                if (!v) return std::unexpected(v.error());
                hazard_[l] = *v;
                p_[l] = stick * v->value;
                stick = stick * v->complement;
            }
            p_[k - 1] = stick;
        } else {
            // The denominators of the conditional lag probabilities, each summed left to
            // right as written, shared by every cohort of this iteration.
            for (std::size_t j = 0; j + 1 < k; ++j) tail_sums_[j] = later_sum(p_, j);
        }
        for (std::size_t i = 0; i < plan_.cohorts; ++i)
            if (auto row = fill_row(i, gen); !row) return std::unexpected(row.error());
        if (!plan_.exact) {
            std::fill(column_.begin(), column_.end(), 0.0);
            for (std::size_t i = 0; i < plan_.cohorts; ++i)
                for (std::size_t j = 0; j < k; ++j) column_[j] += static_cast<double>(rows_[i * k + j]);
            for (std::size_t j = 0; j < k; ++j) concentrations_[j] = plan_.config.alpha[j] + column_[j];
            if (auto next = dirichlet_into(concentrations_, gen, p_); !next) return std::unexpected(next.error());
        }
        return {};
    }

    // Cohort i's complete row, ultimate and intensity for the current p.
    std::expected<void, RunoffError> fill_row(std::size_t i, random::ChaCha8& gen) {
        const std::size_t k = plan_.k;
        const std::size_t base = i * k;
        std::copy_n(plan_.observed.begin() + static_cast<std::ptrdiff_t>(base), k,
                    rows_.begin() + static_cast<std::ptrdiff_t>(base));
        const auto& total = plan_.triangle.totals[i];
        if (!total) {
            double q = 0.0;  // prior mass of the observed cells
            for (std::size_t j = 0; j < k; ++j)
                if (!plan_.unobserved[base + j]) q += p_[j];
            const double shape = plan_.config.total_shape + static_cast<double>(plan_.observed_sums[i]);
            const double lambda = random::gamma(gen, shape, 1.0 / (q + plan_.config.total_rate));
            if (!std::isfinite(lambda)) return std::unexpected(numerical("nonfinite ultimate intensity draw"));
            for (std::size_t j = 0; j < k; ++j) {
                if (!plan_.unobserved[base + j]) continue;
                const auto n = poisson_count(gen, lambda * p_[j]);
                if (!n) return std::unexpected(n.error());
                rows_[base + j] = *n;
            }
            intensities_[i] = lambda;
        } else {
            std::uint64_t remaining = *total - plan_.observed_sums[i];
            for (std::size_t j = 0; j < k; ++j) {
                if (!plan_.unobserved[base + j]) continue;
                if (j + 1 == k) {
                    rows_[base + j] = remaining;
                    remaining = 0;
                    break;
                }
                double pi = 0.0;
                double pi_complement = 1.0;
                if (plan_.exact) {
                    pi = hazard_[j].value;
                    pi_complement = hazard_[j].complement;
                } else if (tail_sums_[j] == 0.0) {
                    if (remaining > 0)
                        return std::unexpected(numerical("unobserved lag probability underflow; use less extreme priors"));
                } else {
                    pi = std::clamp(p_[j] / tail_sums_[j], 0.0, 1.0);
                    pi_complement = 1.0 - pi;
                }
                const auto n = remaining_count_binomial(gen, remaining, pi, pi_complement);
                if (!n) return std::unexpected(n.error());
                rows_[base + j] = *n;
                remaining -= *n;
            }
            intensities_[i] = std::nullopt;
        }
        std::uint64_t ultimate = 0;
        for (std::size_t j = 0; j < k; ++j)
            if (__builtin_add_overflow(ultimate, rows_[base + j], &ultimate))
                return std::unexpected(numerical("ultimate count overflow"));
        if (ultimate > max_exact_count) return std::unexpected(numerical("ultimate count exceeds 2**53 - 1"));
        ultimates_[i] = ultimate;
        return {};
    }

    const FitPlan& plan_;
    std::vector<double> p_;                 // lag probabilities
    std::vector<random::BetaDraw> hazard_;  // exact sampler: this iteration's v_l and 1 - v_l
    std::vector<double> tail_sums_;         // Gibbs sampler: p_j + ... + p_{K-1}
    std::vector<double> concentrations_;    // Gibbs sampler: alpha + column sums
    std::vector<double> column_;            // Gibbs sampler: events per lag over cohorts
    std::vector<std::uint64_t> rows_;       // complete rows, cohort-major
    std::vector<std::uint64_t> ultimates_;
    std::vector<std::optional<double>> intensities_;
};

}  // namespace

std::expected<double, RunoffError> beta_draw(double a, double b, random::ChaCha8& gen) {
    const auto v = beta_draw_with_complement(a, b, gen);
    if (!v) return std::unexpected(v.error());
    return v->value;
}

std::expected<void, RunoffError> dirichlet_into(std::span<const double> concentrations, random::ChaCha8& gen,
                                                std::span<double> out) {
    const std::size_t k = concentrations.size();
    if (k == 0) return {};
    double stick = 1.0;
    for (std::size_t j = 0; j + 1 < k; ++j) {
        const auto v = beta_draw_with_complement(concentrations[j], later_sum(concentrations, j + 1), gen);
        if (!v) return std::unexpected(v.error());
        out[j] = stick * v->value;
        stick = stick * v->complement;
    }
    out[k - 1] = stick;
    return {};
}

std::expected<std::vector<double>, RunoffError> dirichlet(std::span<const double> concentrations,
                                                          random::ChaCha8& gen) {
    std::vector<double> out(concentrations.size());
    if (auto drawn = dirichlet_into(concentrations, gen, out); !drawn) return std::unexpected(drawn.error());
    return out;
}

std::expected<std::vector<HazardBeta>, RunoffError> known_total_hazard_posterior(const PaymentTriangle& triangle,
                                                                                 std::span<const double> alpha) {
    if (auto valid = triangle.validate(alpha.size()); !valid) return std::unexpected(valid.error());
    if (!valid_concentrations(alpha)) return std::unexpected(RunoffError::invalid("alpha must be finite and positive"));
    const std::size_t k = alpha.size();
    std::vector<HazardBeta> hazards(k - 1);
    for (std::size_t l = 0; l + 1 < k; ++l) hazards[l] = {alpha[l], later_sum(alpha, l + 1)};
    for (std::size_t i = 0; i < triangle.counts.size(); ++i) {
        if (!triangle.totals[i]) continue;
        std::uint64_t later = *triangle.totals[i];  // D: the cohort's events after the lag
        for (std::size_t l = 0; l + 1 < k; ++l) {
            const auto& cell = triangle.counts[i][l];
            if (!cell) continue;
            later -= *cell;
            hazards[l].a += static_cast<double>(*cell);
            hazards[l].b += static_cast<double>(later);
        }
    }
    return hazards;
}

std::expected<std::uint64_t, RunoffError> remaining_count_binomial(random::ChaCha8& gen, std::uint64_t n, double pi) {
    return remaining_count_binomial(gen, n, pi, 1.0 - pi);
}

std::expected<std::uint64_t, RunoffError> remaining_count_binomial(random::ChaCha8& gen, std::uint64_t n, double pi,
                                                                   double pi_complement) {
    // Above 1/2 the failures are drawn, with the complement as their probability; given
    // 1 - pi as the complement this is the draw the standard binomial makes itself.
    const bool mirrored = pi > 0.5;
    const double small = mirrored ? pi_complement : pi;
    if (n >= (std::uint64_t{1} << 31) && n <= random::binomial_max_trials) {
        if (small > 0.0 && static_cast<double>(n) * small < 10.0) {
            const std::uint64_t k = geometric_successes(gen, n, small);
            return mirrored ? n - k : k;
        }
    }
    const auto k = random::binomial(gen, n, small);
    if (!k) return std::unexpected(numerical(k.error()));
    return mirrored ? n - *k : *k;
}

namespace detail {

std::expected<RunoffPosterior, RunoffError> fit_runoff_with(const PaymentTriangle& triangle, const RunoffConfig& config,
                                                            bool force_gibbs) {
    if (config.alpha.size() < 2 || !valid_concentrations(config.alpha))
        return std::unexpected(RunoffError::invalid("alpha must contain at least two finite positive concentrations"));
    if (!(config.total_shape > 0.0 && std::isfinite(config.total_shape) && config.total_rate > 0.0 &&
          std::isfinite(config.total_rate)))
        return std::unexpected(RunoffError::invalid("total_shape and total_rate must be finite and positive"));
    std::uint64_t iterations = 0;
    if (config.draws == 0 || config.chains == 0 || __builtin_add_overflow(config.draws, config.warmup, &iterations))
        return std::unexpected(
            RunoffError::invalid("draws and chains must be positive and draws + warmup must not overflow"));
    if (auto size = validate_allocation({config.draws, config.chains}); !size) return std::unexpected(size.error());
    const std::size_t k = config.alpha.size();
    if (auto valid = triangle.validate(k); !valid) return std::unexpected(valid.error());
    const std::uint64_t cohorts = triangle.counts.size();
    if (auto size = validate_allocation({config.chains, config.draws, cohorts + 1, std::uint64_t{k} + 3}); !size)
        return std::unexpected(size.error());

    const bool all_known = std::ranges::all_of(triangle.totals, [](const auto& t) { return t.has_value(); });
    const bool exact = all_known && !force_gibbs;
    FitPlan plan(triangle, config, exact);
    if (exact) {
        auto hazards = known_total_hazard_posterior(triangle, config.alpha);
        if (!hazards) return std::unexpected(hazards.error());
        plan.hazards.reserve(hazards->size());
        for (const auto& h : *hazards) plan.hazards.push_back(random::BetaSampler::create(h.a, h.b));
    }
    auto chains = forecast_common::run_all_chains(
        config.chains, config.seed, fit_tag,
        [&](std::uint64_t, random::ChaCha8& gen) { return ChainSampler(plan).run(gen); });
    if (!chains) return std::unexpected(std::move(chains.error()));
    return RunoffPosterior{triangle, std::move(*chains), exact};
}

}  // namespace detail

std::expected<RunoffPosterior, RunoffError> fit_runoff(const PaymentTriangle& triangle, const RunoffConfig& config) {
    return detail::fit_runoff_with(triangle, config, false);
}

}  // namespace vornak::runoff
