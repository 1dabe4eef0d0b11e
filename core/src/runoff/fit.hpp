// Fitting the runoff model: exact independent draws from the conjugate posterior when
// every cohort's ultimate count is known, otherwise a Gibbs sampler over the shared lag
// probabilities, the unknown cohorts' Poisson intensities and the unobserved counts.
// Also the variates both samplers are built from (stick-breaking Dirichlet, checked
// Beta, the remaining-count binomial), whose draw order is part of the seed contract.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "base/seeding.hpp"
#include "runoff/posterior.hpp"
#include "runoff/triangle.hpp"

namespace vornak::runoff {

// The stream of a fit's chains.
inline constexpr std::uint64_t fit_tag = seeding::tag("RUNOFF_F");

// The posterior of the triangle under the configuration: the exact sampler when every
// total is known, the Gibbs sampler otherwise. Chain c draws from ChaCha8 seeded with
// chain_seed(seed, "RUNOFF_F", c); every chain runs to its end and a failed fit reports
// the lowest-numbered failing chain's error, so results never depend on the pool.
std::expected<RunoffPosterior, RunoffError> fit_runoff(const PaymentTriangle& triangle, const RunoffConfig& config);

// One Beta(a, b) draw; the Beta's own refusal of the shapes, or a draw that is not
// finite, is a Numerical error.
std::expected<double, RunoffError> beta_draw(double a, double b, random::ChaCha8& gen);

// Dirichlet(concentrations) by stick-breaking: v_j ~ Beta(c_j, c_{j+1} + ... + c_{K-1})
// for j < K - 1, the later sum formed left to right afresh for each j, and p_j the
// remaining stick times v_j; the last entry is what is left of the stick.
std::expected<std::vector<double>, RunoffError> dirichlet(std::span<const double> concentrations,
                                                          random::ChaCha8& gen);
// The same into `out` (as long as the concentrations); allocates nothing.
std::expected<void, RunoffError> dirichlet_into(std::span<const double> concentrations, random::ChaCha8& gen,
                                                std::span<double> out);

// The Beta(a_l, b_l) posterior of the hazard at regular lag l: the probability that an
// event of a cohort falls at lag l given that it falls at lag l or later.
struct HazardBeta {
    double a = 0.0;  // alpha_l plus the events observed at lag l
    double b = 0.0;  // the later concentrations plus the known events after lag l
    friend bool operator==(const HazardBeta&, const HazardBeta&) = default;
};

// The K - 1 hazard posteriors of the exact sampler, after checking the triangle and
// alpha again. Each cohort with a known total D walks its observed regular cells in
// lag order: D drops by the count n first, then a_l gains n and b_l gains D.
std::expected<std::vector<HazardBeta>, RunoffError> known_total_hazard_posterior(const PaymentTriangle& triangle,
                                                                                 std::span<const double> alpha);

// Binomial(n, pi) for the events left to a lag. Below 2^31 trials, and whenever the
// smaller of pi and 1 - pi times n is 10 or more (or that probability is 0), the
// standard binomial; otherwise successes of the smaller probability are counted by
// geometric waiting times, one open uniform each, and mirrored when pi > 1/2.
std::expected<std::uint64_t, RunoffError> remaining_count_binomial(random::ChaCha8& gen, std::uint64_t n, double pi);
// The same with 1 - pi given: a pi above 1/2 draws its failures with `pi_complement`
// as their probability, so a pi within a few ulps of 1 keeps its complement's digits.
std::expected<std::uint64_t, RunoffError> remaining_count_binomial(random::ChaCha8& gen, std::uint64_t n, double pi,
                                                                   double pi_complement);

namespace detail {
// fit_runoff, with the Gibbs sampler even where every total is known when
// `force_gibbs` is set: tests compare the two samplers on one triangle.
std::expected<RunoffPosterior, RunoffError> fit_runoff_with(const PaymentTriangle& triangle, const RunoffConfig& config,
                                                            bool force_gibbs);
}  // namespace detail

}  // namespace vornak::runoff
