/*
 * Builds state-space models and series from the reference documents and measures the library's
 * results against them. system_inputs copies a document member's arrays into SystemInputs. Its
 * model and series methods can rescale every input by powers of two, so a test can run the same
 * system far from unit scale; model throws with the entry's name when the inputs are rejected. The
 * remaining helpers judge outputs: one compares the smoother across arena thread counts bit for
 * bit, one measures how far a drawn path departs from the transition, and one scores means and
 * covariances at each entry's own spread.
 */
#include "state_space_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "arena.hpp"
#include "reference.hpp"
#include "state_space/scales.hpp"

namespace vornak_test {

using vornak::state_space::LinearGaussianStateSpace;

LinearGaussianStateSpace SystemInputs::model(int k) const {
    const auto scaled = [](std::vector<double> v, int e) {
        // ldexp multiplies by an exact power of two, so a rescaled system differs from the
        // original only in exponents, unless a value leaves the normal range.
        for (double& x : v) x = std::ldexp(x, e);
        return v;
    };
    // Covariances and the observation variance scale by 2^2k because they are in squared units of
    // the means and y: with k = 3, means grow by 8 and variances by 64.
    auto m = LinearGaussianStateSpace::try_new(n, transition, observation, scaled(process_covariance, 2 * k),
                                               scaled(initial_mean, k), scaled(initial_covariance, 2 * k),
                                               std::ldexp(observation_variance, 2 * k));
    if (!m) throw std::runtime_error(name + ": " + m.error().display());
    // Without per-time rows, the model observes through z at every step.
    if (rows.empty()) return std::move(*m);
    std::vector<std::span<const double>> spans;
    // Time t reads the n values at rows[t·n, t·n + n), so rows must hold at least y.size()·n
    // entries.
    for (std::size_t t = 0; t < y.size(); ++t) spans.emplace_back(rows.data() + t * n, n);
    return *LinearGaussianStateSpace::with_observation_rows(std::move(*m), spans);
}

std::vector<double> SystemInputs::series(int k) const {
    std::vector<double> out = y;
    for (double& v : out) v = std::ldexp(v, k);
    return out;
}

SystemInputs system_inputs(const std::string& name, const vornak::json::Value& value) {
    const auto field = [&](const char* key) { return numbers(member(value, key)); };
    SystemInputs s;
    s.name = name;
    // n is stored in the document as a one-element array, and so is observation_variance below.
    s.n = static_cast<std::size_t>(field("n")[0]);
    s.transition = field("transition");
    s.observation = field("observation");
    s.process_covariance = field("process_covariance");
    s.initial_mean = field("initial_mean");
    s.initial_covariance = field("initial_covariance");
    s.observation_variance = field("observation_variance")[0];
    s.y = field("y");
    // observation_rows is optional; when it is absent, rows stays empty and model uses z
    // throughout.
    if (has_member(value, "observation_rows")) s.rows = field("observation_rows");
    return s;
}

void expect_same_bits_on_any_thread_count(const LinearGaussianStateSpace& model, const std::vector<double>& y) {
    // The same smoothing runs inside arenas of one and three threads; the checks below demand
    // exact equality of the double vectors, with no tolerance.
    const auto one = in_arena(1, [&] { return model.smooth(y); });
    const auto three = in_arena(3, [&] { return model.smooth(y); });
    ASSERT_TRUE(one && three);
    EXPECT_EQ(three->smoothed_means, one->smoothed_means);
    EXPECT_EQ(three->smoothed_covariances, one->smoothed_covariances);
    EXPECT_EQ(three->filter_result.filtered_covariances, one->filter_result.filtered_covariances);
    EXPECT_EQ(three->filter_result.log_likelihood, one->filter_result.log_likelihood);
}

double departure_from_transition(const vornak::state_space::SquareRootPass& pass, std::span<const double> transition,
                                 const std::vector<std::vector<double>>& path, double floor) {
    const std::size_t n = pass.dimension;
    // Each block's rows of the informed factor lie in its own columns: the block that left
    // k-th holds the columns just before those of the blocks that left before it.
    std::vector<std::size_t> left_at(n, vornak::state_space::SquareRootPass::kNoStep);
    // end walks leftward: the first carried block takes the last size columns, the next block the
    // size columns before those, and so on.
    std::size_t end = n, found = 0;
    for (const auto& [step, size] : pass.carried_blocks) {
        const std::size_t begin = end - size;
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = pass.informed_root.data() + i * n;
            const auto zero = [](double v) { return v == 0.0; };
            // Row i belongs to the current block when all its nonzeros lie in [begin, end) and at
            // least one is there; for n = 4 with blocks of size 1 then 2, the first block uses
            // column 3 and the second columns 1–2.
            if (std::all_of(row, row + begin, zero) && std::all_of(row + end, row + n, zero) &&
                !std::all_of(row + begin, row + end, zero)) {
                left_at[i] = step;
                ++found;
            }
        }
        end = begin;
    }
    // When the rows found differ from carried_count, the coordinates cannot be assigned to blocks,
    // and the departure is reported as infinity.
    if (found != pass.carried_count) return std::numeric_limits<double>::infinity();
    const auto normal = [](double v) { return std::isnormal(v); };
    // The terms coordinate j's draw at state t is made of, in the caller's units: its mean
    // and its row of the factor the draw reads (the conditional root before the informed
    // state, the informed root there), at unit variates. The states after the informed one
    // are T x itself: nothing of their own.
    const auto own = [&](std::size_t t, std::size_t j) {
        if (t > pass.informed) return 0.0;
        const bool backward = t < pass.informed;
        // Before the informed state, each coordinate's row of the conditional root has 2n columns,
        // laid out per step as n rows; at the informed state, the informed root is n × n.
        const std::size_t width = backward ? 2 * n : n;
        const double* row = backward ? pass.conditional_roots.data() + (t * n + j) * width
                                     : pass.informed_root.data() + j * n;
        double terms = std::abs(pass.filtered_means[t * n + j]);
        for (std::size_t k = 0; k < width; ++k) terms += std::abs(row[k]);
        // State t is in the exponents of step t − 1.
        const auto* e = t > 0 ? vornak::state_space::detail::exponents_at(pass, t - 1) : nullptr;
        // The terms are in scaled units and are shifted by coordinate j's exponent to compare with
        // path values in the caller's units; state 0, and steps with no exponents, use them
        // unshifted.
        return e ? std::ldexp(terms, e[j]) : terms;
    };
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (left_at[i] == vornak::state_space::SquareRootPass::kNoStep) continue;
        // The floor under the size: `floor`·ε times the largest the coordinate reaches along
        // the path from the step its block left on.
        double largest = 0.0;
        // The maximum runs from the block's leaving step to the path's end, so a coordinate that
        // decays by many powers of two keeps the floor set by its largest early value.
        for (std::size_t t = left_at[i]; t < path.size(); ++t) largest = std::max(largest, std::abs(path[t][i]));
        const double least_size = floor * std::numeric_limits<double>::epsilon() * largest;
        for (std::size_t t = left_at[i]; t + 1 < path.size(); ++t) {
            // A target that is zero, subnormal, infinite or NaN is skipped for this step.
            if (!normal(path[t + 1][i])) continue;
            double next = 0.0, size = 0.0, terms = own(t + 1, i);
            bool kept = true;
            for (std::size_t j = 0; j < n; ++j) {
                // Zero entries of T contribute nothing and do not require path[t][j] to be normal.
                if (transition[i * n + j] == 0.0) continue;
                kept = kept && normal(path[t][j]);
                next += transition[i * n + j] * path[t][j];
                size += std::abs(transition[i * n + j] * path[t][j]);
                terms += std::abs(transition[i * n + j]) * own(t, j);
            }
            // A step counts only if every contributing predecessor and Σ|T_ij x_j| are normal; the
            // error is divided by the largest of that sum, the own terms and the floor: next = 1,
            // x = 1 + 2e-16, size 1 and terms 2 give 1e-16.
            if (kept && normal(size))
                worst = std::max(worst, std::abs(path[t + 1][i] - next) / std::max({size, terms, least_size}));
        }
    }
    return worst;
}

double worst_at_own_scale(const std::vector<double>& got_means, const std::vector<double>& got_covariances,
                          const std::vector<double>& want_means, const std::vector<double>& want_covariances,
                          std::size_t n, std::span<const std::size_t> kept, double mean_floor) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const std::size_t nn = n * n;
    // Without kept, the reference holds every state; with kept, it holds kept.size() states, and
    // got must reach at least index kept.back().
    const std::size_t states = kept.empty() ? want_means.size() / n : kept.size();
    const std::size_t last = kept.empty() ? states : kept.back() + 1;
    // Any size mismatch returns infinity before anything is indexed.
    if (want_means.size() != states * n || want_covariances.size() != states * nn) return kInfinity;
    if (got_means.size() < last * n || got_covariances.size() < last * nn) return kInfinity;
    if (kept.empty() && (got_means.size() != want_means.size() || got_covariances.size() != want_covariances.size()))
        return kInfinity;
    // Per coordinate, the largest |mean| or standard deviation over the states, for the
    // floor under a mean's spread.
    std::vector<double> largest(n, 0.0);
    // largest is taken over the reference's states only.
    for (std::size_t k = 0; k < states; ++k)
        for (std::size_t i = 0; i < n; ++i)
            largest[i] = std::max({largest[i], std::abs(want_means[k * n + i]),
                                   std::sqrt(std::abs(want_covariances[k * nn + i * n + i]))});
    double worst = 0.0;
    // A NaN difference sets the result to infinity, and later max calls keep it there.
    const auto see = [&](double d) { worst = std::isnan(d) ? kInfinity : std::max(worst, d); };
    for (std::size_t k = 0; k < states; ++k) {
        // k indexes the reference, and t the matching state in got.
        const std::size_t t = kept.empty() ? k : kept[k];
        const double* c = want_covariances.data() + k * nn;
        for (std::size_t i = 0; i < n; ++i) {
            const double sd_i = std::sqrt(c[i * n + i]);
            // A zero, subnormal or non-finite reference standard deviation skips coordinate i's
            // mean and its whole covariance row.
            if (!std::isnormal(sd_i)) continue;
            // With sd 1e-10, mean_floor 4 and largest 1e6, the floor is 4·2.2e-16·1e6 ≈ 8.9e-10,
            // so the difference is divided by that instead.
            see(std::abs(got_means[t * n + i] - want_means[k * n + i]) /
                std::max(sd_i, mean_floor * std::numeric_limits<double>::epsilon() * largest[i]));
            for (std::size_t j = 0; j < n; ++j) {
                const double spread = sd_i * std::sqrt(c[j * n + j]);
                // Covariance differences are scaled like correlations: with P_ii = 4 and P_jj = 9,
                // a difference of 0.6 scores 0.6/6 = 0.1.
                if (std::isnormal(spread)) see(std::abs(got_covariances[t * nn + i * n + j] - c[i * n + j]) / spread);
            }
        }
    }
    return worst;
}

}  // namespace vornak_test
