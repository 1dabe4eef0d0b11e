// The blocked Gibbs fit of a structural model: each sweep draws the whole state path by
// forward filtering and backward sampling, then every inverse-gamma variance from its
// conjugate conditional and, under Student-t noise, one precision weight per observed
// time. Chains run in parallel on the caller's pool; the order of the draws within a
// sweep is part of the seed contract.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "forecast/common.hpp"
#include "state_space/model.hpp"
#include "structural/config.hpp"
#include "structural/posterior.hpp"

namespace vornak {

namespace structural {

// The stream of the fit's chains.
inline constexpr std::uint64_t fit_tag = seeding::tag("FIT_STRC");

// The sampler settings; every count is the caller's to give.
struct StructuralFitOptions {
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;   // retained per chain
    std::uint64_t warmup = 0;  // discarded iterations at the start of each chain
    std::uint64_t thin = 0;    // spacing of the retained iterations
    std::uint64_t seed = 0;
    bool store_states = false;  // keep every retained draw's whole state path
};

// Writes variances[i] onto Q[i][i] (nothing else of Q) and sets the constant
// observation variance; the diagonal flag of Q stays valid.
void with_variances(state_space::LinearGaussianStateSpace& model, std::span<const double> variances,
                    double observation_variance);

// A fit that passed every check, with what its chains share read-only.
struct FitPlan {
    std::span<const double> observations;           // y, NaN for missing
    StructuralConfig config;                        // a copy
    GibbsSchedule schedule;
    std::uint64_t finite_observations = 0;          // n_obs
    std::vector<std::vector<double>> training_rows;  // n rows of D entries
    state_space::LinearGaussianStateSpace model;     // the template with the training rows
    std::vector<VarianceParameter> innovations;      // per state coordinate
    std::vector<std::uint64_t> block_offsets;        // first coordinate of each component, then D
    std::uint64_t seed = 0;
    bool store_states = false;
};

// The checks of a fit in the order their errors are reported, then the training rows
// and the model; nothing of the chains' size is allocated before the size checks pass.
Expected<FitPlan> plan_fit(std::span<const double> observations, Design design, const StructuralConfig& config,
                           const StructuralFitOptions& options);

// One chain's working state: its model copy, the current variances and precision weights,
// and the filter buffers every sweep reuses, so a sweep allocates only the draw it keeps.
// Reads the plan in place; it must outlive the chain.
class ChainState {
public:
    // Start values from the start generator: each inverse-gamma innovation in state
    // order, then the observation variance; fixed values without a draw.
    ChainState(const FitPlan& plan, random::ChaCha8& start_gen);

    // One iteration; a draw with empty fields on iterations the schedule discards.
    Expected<StructuralDraw> sweep(random::ChaCha8& gen);

    const std::vector<double>& variances() const { return variances_; }
    double observation_variance() const { return observation_variance_; }
    const std::vector<double>& weights() const { return weights_; }
    const std::vector<double>& path() const { return path_; }  // x_0 … x_n, flat

private:
    Expected<void> draw_state_variances(random::ChaCha8& gen);
    Expected<void> draw_noise(random::ChaCha8& gen);

    const FitPlan* plan_;
    state_space::LinearGaussianStateSpace model_;
    std::vector<double> variances_;      // the state innovation variances (D)
    double observation_variance_ = 0.0;  // σ²
    std::vector<double> weights_;        // λ_t, 1 under Gaussian noise
    std::vector<double> residuals_;      // y_t − row_t·x_{t+1} of the current path
    std::vector<double> sums_;           // SS_j of the state coordinates
    std::vector<double> spare_;          // per-time variances σ²/λ_t before the model first owns them
    state_space::PassWorkspace workspace_;
    state_space::SquareRootPass pass_;
    std::vector<double> path_;
    std::uint64_t iteration_ = 0;  // the next sweep's index in the schedule
};

// The posterior of a structural model given a series (NaN = missing) and, when the
// model has regression components, one design row per time.
Expected<StructuralPosterior> fit(std::span<const double> observations, Design design, const StructuralConfig& config,
                                  const StructuralFitOptions& options);

}  // namespace structural

using structural::StructuralFitOptions;

}  // namespace vornak
