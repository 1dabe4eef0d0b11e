// The dynamic latent-Gaussian panel model's settings and shapes: the configuration
// with its checks, the observation families, the borrowed panels with the design and
// training-data checks, and the layout of the one whitened vector z from which every
// coefficient and state path is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "forecast/common.hpp"

namespace vornak {

namespace dynamic_glm {

// The observation family; the codes are the order of the names and part of the
// artifact. The two count families come first.
enum class Family : std::uint8_t {
    Poisson = 0,
    NegativeBinomial = 1,
    HurdleLogNormal = 2,  // component 0 the log-scale severity, component 1 the logit occurrence
    Gaussian = 3,
};

inline constexpr bool is_count_family(Family f) { return f == Family::Poisson || f == Family::NegativeBinomial; }
// Latent components C: two linear predictors for the hurdle, one otherwise.
inline constexpr std::size_t component_count(Family f) { return f == Family::HurdleLogNormal ? 2 : 1; }

// A count the count families accept: a whole number from 0 (-0.0 included) to 2^53 - 1,
// the largest below which every whole number is a double.
bool is_supported_count(double v);

}  // namespace dynamic_glm

struct DynamicGlmConfig {
    dynamic_glm::Family family = dynamic_glm::Family::Poisson;
    double initial_mean = 0.0;             // prior mean of component 0's intercept
    double occurrence_initial_mean = 0.0;  // prior mean of component 1's intercept (hurdle occurrence)
    double coefficient_sd = 1.0;           // prior sd of every population coefficient
    double group_sd = 0.5;                 // sd of a group's coefficients around the population's
    double process_sd = 0.1;               // sd of a group's own random-walk increment
    double shared_process_sd = 0.0;        // sd of the increment common to all groups
    double observation_sd = 1.0;           // Gaussian sd; log-scale sd of hurdle amounts
    double dispersion = 5.0;               // negative-binomial size r (variance mu + mu^2 / r)
    std::uint64_t chains = 4;
    std::uint64_t draws = 1000;  // retained per chain
    std::uint64_t warmup = 1000;
    std::uint64_t thin = 1;
    std::uint64_t seed = 42;

    // First failure wins: the positive scales, the nonnegative scales, finite means
    // and positive chains, draws and thinning, then the iteration count.
    std::expected<void, BayesianForecastError> validate() const;
    // warmup + draws * thin, for a validated configuration.
    std::uint64_t iterations() const { return warmup + draws * thin; }

    friend bool operator==(const DynamicGlmConfig&, const DynamicGlmConfig&) = default;
};

// The coefficients and state paths one z decodes to: one retained draw of a fit.
struct DynamicGlmDraw {
    std::vector<std::vector<double>> population_coefficients;    // [C][K]
    std::vector<std::vector<std::vector<double>>> coefficients;  // [C][G][K], the group coefficients
    std::vector<std::vector<std::vector<double>>> states;        // [C][G][T], the state paths

    friend bool operator==(const DynamicGlmDraw&, const DynamicGlmDraw&) = default;
};

namespace dynamic_glm {

// A borrowed [group][time] panel, row-major: y (NaN for a missing cell) or exposure.
struct Panel {
    std::span<const double> values;
    std::size_t groups = 0;
    std::size_t time_count = 0;

    double at(std::size_t g, std::size_t t) const { return values[g * time_count + t]; }
    // Holds exactly groups x time_count values.
    bool shaped() const;
};

// A borrowed [group][time][feature] panel, row-major: the exogenous features.
struct FeaturePanel {
    std::span<const double> values;
    std::size_t groups = 0;
    std::size_t time_count = 0;
    std::size_t features = 0;

    // The features of one cell.
    std::span<const double> cell(std::size_t g, std::size_t t) const {
        return values.subspan((g * time_count + t) * features, features);
    }
    bool shaped() const;
};

// The size rule of every dynamic GLM request: the product of the sizes, left to
// right, at most 25,000,000, else the size error labelled "dynamic GLM".
std::expected<void, BayesianForecastError> allocation(std::initializer_list<std::uint64_t> sizes);

// The exog and exposure of a fit (time_count the training length) or of a forecast
// (time_count its horizon) against the model: exog of every fitted feature for every
// group and time, all finite; exposure only for the count families, of every group and
// time, finite and nonnegative.
std::expected<void, BayesianForecastError> validate_design(const std::optional<FeaturePanel>& exog,
                                                           const std::optional<Panel>& exposure, std::size_t groups,
                                                           std::size_t time_count, std::size_t features,
                                                           Family family);

// The feature count a panel's exog implies: the length of its first cell, 0 without
// exog or without a cell.
std::size_t feature_count(const std::optional<FeaturePanel>& exog);

// What the training checks establish about a panel.
struct TrainingPanel {
    std::size_t groups = 0;           // G
    std::size_t time_count = 0;       // T
    std::size_t features = 0;         // F
    std::uint64_t observed_count = 0; // non-missing cells
};

// The training panel's checks in order: a nonempty rectangular y, the features, the
// design, then every observed cell's support (and, with exposure, no positive count at
// zero exposure), counting the observed cells.
std::expected<TrainingPanel, BayesianForecastError> check_training_panel(Panel y,
                                                                         const std::optional<FeaturePanel>& exog,
                                                                         const std::optional<Panel>& exposure,
                                                                         Family family);

// One block of z, updated as a whole by the sampler.
struct Block {
    std::optional<std::size_t> group;  // absent for the population-coefficient and shared-state blocks
    std::size_t start = 0;             // first index in z
    std::size_t end = 0;               // one past the last
    std::size_t component = 0;

    std::size_t size() const { return end - start; }
    friend bool operator==(const Block&, const Block&) = default;
};

// The layout of z. Component c occupies (G + 1)(K + T) entries from c (G + 1)(K + T):
// the K population coefficients, the K coefficients of each group, the T shared state
// increments, then the T increments of each group.
class Layout {
public:
    // "latent layout dimension overflow" when (T + K)(G + 1) C does not fit in 64 bits.
    static std::expected<Layout, BayesianForecastError> checked(std::uint64_t groups, std::uint64_t time_count,
                                                                std::uint64_t coefficient_count,
                                                                std::uint64_t component_count);

    std::size_t groups() const { return groups_; }
    std::size_t time_count() const { return time_count_; }
    std::size_t coefficient_count() const { return coefficient_count_; }
    std::size_t component_count() const { return component_count_; }
    // Entries of z: (T + K)(G + 1) C.
    std::size_t dimension() const { return segment_ * component_count_; }

    // Where each block starts, relative to z.
    std::size_t population(std::size_t c) const { return c * segment_; }
    std::size_t group_coefficients(std::size_t c, std::size_t g) const {
        return c * segment_ + coefficient_count_ * (g + 1);
    }
    std::size_t shared_states(std::size_t c) const { return c * segment_ + coefficient_count_ * (groups_ + 1); }
    std::size_t group_states(std::size_t c, std::size_t g) const {
        return shared_states(c) + time_count_ * (g + 1);
    }

    // Per component: the population block, each group's coefficient block, the shared
    // state block, each group's state block; 2 (G + 1) C blocks covering z once.
    std::vector<Block> blocks() const;

    // The population coefficients, group coefficients and state paths of z (which
    // holds dimension() entries; K >= 1).
    DynamicGlmDraw decode(std::span<const double> z, const DynamicGlmConfig& config) const;

private:
    Layout(std::size_t groups, std::size_t time_count, std::size_t coefficient_count, std::size_t component_count)
        : groups_(groups),
          time_count_(time_count),
          coefficient_count_(coefficient_count),
          component_count_(component_count),
          segment_((time_count + coefficient_count) * (groups + 1)) {}

    std::size_t groups_;             // G
    std::size_t time_count_;         // T
    std::size_t coefficient_count_;  // K = F + 1, coefficient 0 the intercept
    std::size_t component_count_;    // C
    std::size_t segment_;            // (T + K)(G + 1), the entries of one component
};

// The prior mean of component c's intercept.
inline double intercept_mean(const DynamicGlmConfig& config, std::size_t component) {
    return component == 0 ? config.initial_mean : config.occurrence_initial_mean;
}

}  // namespace dynamic_glm

}  // namespace vornak
