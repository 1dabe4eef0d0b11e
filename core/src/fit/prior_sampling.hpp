// Prior predictive sampling: parameters drawn from their priors, the deterministic
// outputs evaluated at each draw and every likelihood's observations simulated, with
// no data conditioning. The model check users run before they sample, so a seed must
// reproduce the draws and a larger n_samples must keep the earlier ones.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/seeding.hpp"
#include "graph/graph.hpp"
#include "model/spec.hpp"
#include "model/validate.hpp"

namespace vornak::prior_sampling {

inline constexpr std::uint64_t kValueLimit = 1'000'000'000;

// The stream tag of prior predictive draws.
inline constexpr std::uint64_t kPriorStream = seeding::tag("PRIOR_GN");

// The one generator a prior predictive run seeded with `seed` draws from.
inline random::ChaCha8 stream_generator(std::uint64_t seed) {
    return random::ChaCha8(seeding::stream_seed(seed, kPriorStream));
}

// One draw of every prior.
struct PriorDraw {
    std::vector<double> raw;      // unconstrained parameter vector, parameter-vector order
    std::vector<double> display;  // one value per display record
};

// n_samples draws, each list in draw order.
struct PriorPredictive {
    std::vector<std::vector<double>> display;           // per display record, n_samples values
    std::vector<std::vector<double>> observations;      // per observation head, n_samples x length
    std::vector<std::uint64_t> observation_lengths;     // per observation head
    std::vector<std::vector<double>> deterministics;    // per graph output, n_samples x max(1, length)
    std::vector<std::uint64_t> deterministic_lengths;   // per graph output, 0 for a scalar
};

// What one draw works in, kept across draws so that only the first allocates: the
// values of parameters drawn so far (on their support), and spare map nodes, one
// per prior, that the next draw refills instead of allocating.
struct DrawScratch {
    validate::AvailableValues available;
    std::vector<validate::AvailableValues::node_type> spare;
    std::vector<double> constrained;     // the transformed raw values
    std::vector<std::string> referrers;  // "prior '{name}'", per prior, for reference messages
};

// The natural logarithm of a gamma variate with shape a and rate b. Shapes below 1
// draw at a + 1 and add ln(u) / a, which keeps the logarithm finite where the
// variate itself would underflow to 0.
std::expected<double, std::string> log_gamma(random::ChaCha8& gen, double a, double b);

// ln(u) - ln1p(-u): the logit, accurate for u near 0 and near 1.
double logit_stable(double u);

// x, or "unconstrained prior draw is not representable" when x is not finite.
std::expected<double, std::string> finite(double x);

// x, or "prior parameters must be finite and positive" unless 0 < x < infinity.
std::expected<double, std::string> positive(double x);

// Draws every prior once, in declaration order, into `draw`: raw values, then their
// constrained and displayed values; fails on a wrong raw count, a display conversion
// error or a non-finite raw value.
std::expected<void, ModelError> sample_prior_draw(const Graph& graph, std::span<const PriorSpec> priors,
                                                  std::span<const DisplayParamSpec> display,
                                                  const spec::MatvecColumns& matvec_columns, random::ChaCha8& gen,
                                                  PriorDraw& draw, DrawScratch& scratch);

// n_samples prior predictive draws of the compiled model, all from `gen`.
std::expected<PriorPredictive, ModelError> prior_predictive(const Graph& graph, std::span<const PriorSpec> priors,
                                                            std::span<const DisplayParamSpec> display,
                                                            const spec::MatvecColumns& matvec_columns,
                                                            std::uint64_t n_samples, random::ChaCha8& gen);

}  // namespace vornak::prior_sampling
