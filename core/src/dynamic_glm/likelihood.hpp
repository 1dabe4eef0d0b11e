// The dynamic GLM's likelihood of one group, computed from z directly, and the
// per-chain cache of every group's linear predictors and log likelihood that the
// block elliptical slice updates keep current: a block re-evaluates only the groups
// it touches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "dynamic_glm/config.hpp"
#include "dynamic_glm/elliptical_slice.hpp"
#include "forecast/common.hpp"
#include "graph/negative_binomial.hpp"

namespace vornak::dynamic_glm {

// The panel's likelihood. Borrows y, the configuration, the layout, exog and exposure
// (all must outlive it); owns only what it computes once from them: the observed
// cells of each group with their y-only terms.
class PanelLikelihood {
public:
    // y, exog and exposure as the training checks accepted them, shaped as the layout.
    PanelLikelihood(Panel y, const DynamicGlmConfig& config, const Layout& layout,
                    const std::optional<FeaturePanel>& exog, const std::optional<Panel>& exposure);

    const DynamicGlmConfig& config() const { return *config_; }
    const Layout& layout() const { return *layout_; }

    // Group g's K coefficients of component c and its T linear predictors, from z.
    void fill_predictor(std::span<const double> z, std::size_t component, std::size_t group,
                        std::span<double> coefficients, std::span<double> predictor) const;

    // The log likelihood of group g's observed cells, in time order, at the predictor
    // (component 0) and the occurrence predictor (component 1 of the hurdle; empty
    // means 0). Never fails: unsupported values give -inf, non-finite input propagates.
    double group_log_likelihood(std::size_t group, std::span<const double> predictor,
                                std::span<const double> occurrence = {}) const;

private:
    Panel y_;
    const DynamicGlmConfig* config_;
    const Layout* layout_;
    std::optional<FeaturePanel> exog_;
    // Group g's observed cells are [cell_begin_[g], cell_begin_[g + 1]) of the arrays below.
    std::vector<std::size_t> cell_begin_;
    std::vector<std::size_t> cell_time_;  // t
    std::vector<double> cell_y_;          // y
    std::vector<double> cell_term_;       // counts: ln exposure (0 without, -inf at 0); hurdle: ln y
    std::vector<negative_binomial::CountTerms> count_terms_;  // negative binomial: the count-only terms
    double log_sigma_;                    // ln observation_sd
};

// One chain's cache: the current linear predictors and group log likelihoods, and
// the working buffers of a proposal, all sized once.
class PanelCache {
public:
    // The cache at z (dimension() entries, all finite).
    static PanelCache create(const PanelLikelihood& likelihood, std::span<const double> z);

    // Component c's predictors, group g's row at [g T, (g + 1) T).
    std::span<const double> predictors(std::size_t component) const { return predictors_[component]; }
    std::span<const double> predictor_row(std::size_t component, std::size_t group) const {
        return std::span<const double>(predictors_[component]).subspan(group * time_count_, time_count_);
    }
    std::span<const double> group_log_likelihoods() const { return group_log_likelihoods_; }
    // The sum of the group log likelihoods in group order.
    double total_log_likelihood() const;

    // One elliptical slice update of `block`, whose prior is standard normal: the
    // affected groups are the block's group, or all groups for a population or shared
    // block. An accepted proposal is committed to z and the cache; returns the number of
    // proposals made. On failure the block of z is restored and the cache unchanged.
    // The rest of z must be finite (a chain checks it once at its start).
    template <random::Generator G>
    std::expected<std::uint64_t, BayesianForecastError> update(const PanelLikelihood& likelihood, std::span<double> z,
                                                               const Block& block, G& gen);

private:
    PanelCache() = default;

    std::size_t groups_ = 0;
    std::size_t time_count_ = 0;
    std::vector<std::vector<double>> predictors_;    // [C][G T]
    std::vector<double> group_log_likelihoods_;      // [G]
    std::vector<double> proposal_predictors_;        // [G T], the proposal's component
    std::vector<double> proposal_log_likelihoods_;   // [G]
    std::vector<double> coefficient_buffer_;         // [K]
    std::vector<double> saved_;                      // the block before the update, max(K, T)
    std::vector<double> direction_;                  // the update's normal direction, max(K, T)
};

template <random::Generator G>
std::expected<std::uint64_t, BayesianForecastError> PanelCache::update(const PanelLikelihood& likelihood,
                                                                       std::span<double> z, const Block& block,
                                                                       G& gen) {
    const std::size_t first = block.group.value_or(0);
    const std::size_t last = block.group ? *block.group + 1 : groups_;
    const std::size_t c = block.component;
    const std::size_t T = time_count_;
    const bool two_components = predictors_.size() == 2;

    double current = 0.0;
    for (std::size_t g = first; g < last; ++g) current += group_log_likelihoods_[g];

    auto proposal = [&] {
        double total = 0.0;
        for (std::size_t g = first; g < last; ++g) {
            const std::span<double> row(proposal_predictors_.data() + g * T, T);
            likelihood.fill_predictor(z, c, g, coefficient_buffer_, row);
            std::span<const double> predictor = row, occurrence;
            if (two_components) {
                if (c == 0)
                    occurrence = predictor_row(1, g);
                else {
                    predictor = predictor_row(0, g);
                    occurrence = row;
                }
            }
            const double value = likelihood.group_log_likelihood(g, predictor, occurrence);
            proposal_log_likelihoods_[g] = value;
            total += value;
        }
        return total;
    };
    auto made = elliptical_slice::update(gen, z, block.start, block.end, current, saved_, direction_, proposal);
    if (!made) return made;

    if (last - first == groups_) {
        // Every row changed: the proposal buffer becomes the component's predictors.
        predictors_[c].swap(proposal_predictors_);
    } else {
        for (std::size_t g = first; g < last; ++g)
            std::copy_n(proposal_predictors_.data() + g * T, T, predictors_[c].data() + g * T);
    }
    for (std::size_t g = first; g < last; ++g) group_log_likelihoods_[g] = proposal_log_likelihoods_[g];
    return made;
}

}  // namespace vornak::dynamic_glm
