#include "state_space/resolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "state_space/detail.hpp"
#include "state_space/scales.hpp"

namespace vornak::state_space {

namespace detail {

// The spread that the rank cut-offs leave out (see LeftOut) is judged by what the
// observation sees of it, and that overstates it wherever a residual left out is rounding
// the factor already carries. Over 2,000 random process covariances of rank one and two
// at scales from 1e-10 to 1e10, 36 series were refused for it (besides 63 beyond the
// 2⁸⁰ bound); with the refusal lifted 25 came back exact to 1e-5 of their standard
// deviations and 11 did not, and neither Δ, nor the residuals' size against their rows
// or against the operands that made them, nor the factor's own rounding as the
// observation sees it told the two apart. The answer itself does: a recursion whose
// cut-offs sit 2¹⁴ times lower, at the rounding of the rows themselves, moved 10 of the
// 11 by 3.4e-5 to 2e-3 of their standard deviations (the eleventh, which a one-ulp change
// of its inputs moves by 0.06, not at all) and 23 of the 25 by less than 1e-5 (the other
// two by 1.3e-5 and 2.9e-5). It moved the guarded series by 2e2 standard deviations and
// more (the roots 2 to 9), or their log likelihood by 1e-4 (an unseen block fed to the
// observation through a 20-step delay line). Their filtered moments often agree to the
// last bit where the smoothed ones do not (the cut-offs change which directions the
// backward conditionals pivot on), so the smoothed answers are compared. Cut-offs 16
// times lower were not enough: the delay line's spread is left out below them too.
//
// The precision compared is the guide's, in its units: log likelihoods within 1e-10 of
// max(1, |ll + noise|), where `noise` is ½ Σ log h_t over the observed values: a change of
// units moves each value's density, and so ll, by the same amount as it moves −½ log h_t,
// and against |ll| itself one series was refused at every unit from 2^-30 to 2^26 and
// answered beyond them (compare_cut_offs then asks how far the inputs' own rounding moves
// it, see rounding_movement); means within 1e-5 of their standard deviation or, where
// that is smaller, of 1024 ulps of the largest the coordinate reaches over the series (its
// largest smoothed or filtered mean or filtered standard deviation: the data may pin a
// coordinate far below the rounding of its own means); each step's covariances within
// 2e-7 of the larger of its smoothed and filtered largest entries. Filtered moments and
// smoothed ones alike.
bool log_likelihoods_agree(double la, double lb, double noise) {
    return std::abs(la - lb) <= 1e-10 * std::max(1.0, std::abs(la + noise));
}

bool moments_agree(const KalmanSmootherResult& a, const KalmanSmootherResult& b, std::size_t n) {
    constexpr double kUlps = 1024.0 * std::numeric_limits<double>::epsilon();
    const std::size_t nn = n * n;
    const std::size_t steps = a.smoothed_means.size() / n;
    const auto& fa = a.filter_result;
    const auto& fb = b.filter_result;
    // Per coordinate, the floor of its unit: 1024 ulps of the largest it reaches.
    std::vector<double> floor(n, 0.0);
    for (std::size_t t = 0; t < steps; ++t)
        for (std::size_t i = 0; i < n; ++i)
            floor[i] = std::max({floor[i], std::abs(a.smoothed_means[t * n + i]), std::abs(fa.filtered_means[t * n + i]),
                                 std::sqrt(std::max(fa.filtered_covariances[t * nn + i * n + i], 0.0))});
    for (double& f : floor) f *= kUlps;
    const auto step_agrees = [&](const std::vector<double>& ma, const std::vector<double>& mb,
                                   const std::vector<double>& pa, const std::vector<double>& pb,
                                   std::size_t t, double largest) {
        for (std::size_t i = 0; i < n; ++i) {
            const double unit = std::max(std::sqrt(std::max(pa[t * nn + i * n + i], 0.0)), floor[i]);
            if (!(std::abs(ma[t * n + i] - mb[t * n + i]) <= 1e-5 * unit)) return false;
        }
        for (std::size_t e = 0; e < nn; ++e)
            if (!(std::abs(pa[t * nn + e] - pb[t * nn + e]) <= 2e-7 * largest)) return false;
        return true;
    };
    for (std::size_t t = 0; t < steps; ++t) {
        const double largest = std::max(largest_magnitude(a.smoothed_covariances.data() + t * nn, nn),
                                        largest_magnitude(fa.filtered_covariances.data() + t * nn, nn));
        if (!step_agrees(a.smoothed_means, b.smoothed_means, a.smoothed_covariances, b.smoothed_covariances, t,
                         largest) ||
            !step_agrees(fa.filtered_means, fb.filtered_means, fa.filtered_covariances, fb.filtered_covariances, t,
                         largest))
            return false;
    }
    return true;
}

double noise_log_scale(const LinearGaussianStateSpace& model, std::span<const double> observations) {
    double sum = 0.0;
    for (std::size_t t = 0; t < observations.size(); ++t)
        if (!std::isnan(observations[t])) sum += std::log(model.observation_variance_at(t));
    return 0.5 * sum;
}

namespace {

// One of two directions, fixed by the position of the value among the inputs and spread
// like coin flips: a pattern that follows the positions can run along a direction the
// answer hardly moves in. Of a dense 4 × 4 transition without noise seen through one row
// under a diffuse start, the exact log likelihood moved by 2.8e-9 with every other entry
// of T nudged up and the rest down, and by 1e-8 to 2e-7 (38 of 40 above 1.8e-8) under
// random patterns.
bool towards_zero(std::uint64_t position, std::uint64_t pattern) {
    std::uint64_t x = position + (pattern + 1) * 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return ((x ^ (x >> 31)) & 1U) != 0;
}

}  // namespace

Expected<double> rounding_movement(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                   double finer, std::uint64_t pattern) {
    const std::size_t n = model.dimension;
    LinearGaussianStateSpace nudged = model.clone();
    std::vector<double> values(observations.begin(), observations.end());
    std::uint64_t position = 0;
    // A zero stays zero (it is structure: a coordinate T resets, a state a row leaves out)
    // and a missing value stays missing; a power of two times the units moves each nudged
    // value by the same power of two, so the movement, like the verdict, does not depend
    // on them.
    const auto nudge = [&position, pattern](double& v) {
        const bool down = towards_zero(position++, pattern);
        if (v != 0.0 && std::isfinite(v))
            v = std::nextafter(v, down ? 0.0 : std::copysign(std::numeric_limits<double>::infinity(), v));
    };
    for (double& v : nudged.transition) nudge(v);
    for (double& v : nudged.observation) nudge(v);
    if (nudged.observation_rows)
        for (double& v : nudged.observation_rows->values) nudge(v);
    // Variances move away from zero only, and Q and P_0 on their diagonal only: they stay
    // positive and positive (semi)definite, where an off-diagonal entry of a Q of lower
    // rank moved by an ulp can make it indefinite.
    const auto widen = [](double& v) {
        if (v > 0.0 && std::isfinite(v)) v = std::nextafter(v, std::numeric_limits<double>::infinity());
    };
    widen(nudged.observation_variance);
    if (nudged.observation_variances)
        for (double& v : *nudged.observation_variances) widen(v);
    for (std::size_t i = 0; i < n; ++i) {
        widen(nudged.process_covariance[i * n + i]);
        widen(nudged.initial_covariance[i * n + i]);
    }
    for (double& v : nudged.initial_mean) nudge(v);
    for (double& v : values) nudge(v);
    PassWorkspace ws;
    SquareRootPass pass;
    auto ok = run_pass(nudged, values, PassMode::Filter, {LeftOutSpread::AcceptAtFinerCutoff, nullptr}, ws, pass);
    if (!ok && ok.error().is_stop()) return std::unexpected(std::move(ok.error()));
    // Where the nudged inputs fail, nothing is known of the movement: no allowance.
    if (!ok || filter_refusal(pass)) return 0.0;
    const double moved = std::abs(pass.log_likelihood - finer);
    return std::isfinite(moved) ? moved : 0.0;
}

}  // namespace detail

namespace {

using detail::KeptOfPass;
using detail::PassOptions;

// The filter on one route, with the factor of its last state's covariance.
struct FilterOperation {
    using Result = KalmanFilterResult;
    static constexpr KeptOfPass kKeep = KeptOfPass::FinalRoot;

    std::span<const double> observations;
    std::vector<double>& final_root;
    std::vector<ScaleExponent>& root_exponents;  // its rows' (see scales.hpp); empty for all 0

    // The factor the pass ended with, and the exponents of its rows.
    void keep_root(SquareRootPass& pass) {
        final_root = std::move(pass.final_root);
        root_exponents.clear();
        if (const ScaleExponent* e = pass.steps > 0 && !pass.scale_steps.empty()
                                        ? detail::exponents_at(pass, pass.steps - 1)
                                        : nullptr)
            root_exponents.assign(e, e + pass.dimension);
    }

    Expected<Result> run(const LinearGaussianStateSpace& model, const PassOptions& options) {
        PassWorkspace ws;
        SquareRootPass pass;
        if (auto ok = detail::run_pass(model, observations, PassMode::Filter, options, ws, pass); !ok)
            return std::unexpected(std::move(ok.error()));
        keep_root(pass);
        auto result = SquareRootPass::take_filter_result(std::move(pass));
        if (result && options.basis) {
            // The covariances came back in the caller's coordinates; the means follow.
            const stop::Flag* flag = stop::current();
            const std::span<double> scratch(ws.vector_u.data(), model.dimension);
            if (!states_from_schur(*options.basis, result->predicted_means, flag, scratch) ||
                !states_from_schur(*options.basis, result->filtered_means, flag, scratch))
                return std::unexpected(StateSpaceError::stopped());
            root_from_schur(*options.basis, final_root, root_exponents);
        }
        return result;
    }

    void release() {}

    Expected<Result> compared(KalmanSmootherResult&& smoothed, SquareRootPass&& kept) {
        keep_root(kept);
        return std::move(smoothed.filter_result);
    }
};

// The smoother on one route.
struct SmoothOperation {
    using Result = KalmanSmootherResult;
    static constexpr KeptOfPass kKeep = KeptOfPass::Nothing;

    const LinearGaussianStateSpace& caller;
    std::span<const double> observations;

    Expected<Result> run(const LinearGaussianStateSpace& model, const PassOptions& options) {
        return detail::smooth_series(model, caller, observations, options);
    }

    void release() {}

    Expected<Result> compared(KalmanSmootherResult&& smoothed, SquareRootPass&&) { return std::move(smoothed); }
};

}  // namespace

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter(std::span<const double> observations) const {
    std::vector<double> final_root;
    return filter_keeping_root(observations, final_root);
}

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter_keeping_root(std::span<const double> observations,
                                                                          std::vector<double>& final_root) const {
    std::vector<ScaleExponent> exponents;
    auto result = filter_keeping_root(observations, final_root, exponents);
    if (result && !exponents.empty()) detail::unscale_rows(final_root.data(), exponents.data(), dimension, dimension);
    return result;
}

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter_keeping_root(
    std::span<const double> observations, std::vector<double>& final_root,
    std::vector<ScaleExponent>& root_exponents) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // The predicted and filtered covariance lists: 2·N·n² values.
    if (auto size = AllocationLimitError::check("state-space filter", {2, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    SchurCache cache;
    FilterOperation op{observations, final_root, root_exponents};
    return detail::resolve(*this, observations, op, cache);
}

Expected<KalmanSmootherResult> LinearGaussianStateSpace::smooth(std::span<const double> observations) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // Two covariance lists, the backward conditionals (three n × n blocks per step) and
    // the smoothed covariances: 6·N·n² values.
    if (auto size = AllocationLimitError::check("state-space smoother", {6, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    SchurCache cache;
    SmoothOperation op{*this, observations};
    return detail::resolve(*this, observations, op, cache);
}

}  // namespace vornak::state_space
