// Posterior- and prior-predictive simulation of structural models: every draw's state
// is carried forward through the model's transitions and observed with its noise, into
// the flat path families of StructuralPaths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "base/seeding.hpp"
#include "forecast/common.hpp"
#include "state_space/model.hpp"
#include "structural/posterior.hpp"

namespace vornak::structural {

// The streams of posterior forecasts and of prior prediction.
inline constexpr std::uint64_t forecast_tag = seeding::tag("FRCST_ST");
inline constexpr std::uint64_t prior_tag = seeding::tag("PRIOR_ST");

// One chain's simulation state: its own copy of the model, whose variances each draw
// overwrites, and the state buffers; once built, a step allocates nothing.
class DrawSimulator {
public:
    // `rows` holds the future observation rows, steps × D, flat; it must outlive the
    // simulator.
    DrawSimulator(const StructuralConfig& config, state_space::LinearGaussianStateSpace model,
                  std::span<const double> rows, std::uint64_t steps);

    // Simulates `draw` forward into slot `slot` (chain × draws + draw) of `out`, whose
    // families are sized already. Per step the variates come in the order: transition
    // innovation, precision weight (Student-t only), observation noise.
    Expected<void> simulate(const StructuralDraw& draw, random::ChaCha8& gen, StructuralPaths& out, std::size_t slot);

private:
    state_space::LinearGaussianStateSpace model_;
    std::span<const double> rows_;
    std::uint64_t steps_;
    std::vector<std::size_t> offsets_;                   // first coordinate of each component, then D
    std::optional<forecast_common::GammaSource> weight_;  // Gamma(ν/2, 2/ν) under Student-t noise
    std::vector<double> state_;
    std::vector<double> next_;
};

// The families of `chains` × `draws` paths of `steps` steps, sized but not written.
StructuralPaths sized_paths(std::uint64_t chains, std::uint64_t draws, std::uint64_t steps, std::uint64_t dimension,
                            std::uint64_t component_count);

}  // namespace vornak::structural
