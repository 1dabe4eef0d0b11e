// How a series runs: in the caller's coordinates; where those leave out a spread the
// observations see, in the transition's ordered Schur coordinates; else with the spread
// kept where a recursion with finer cut-offs gives the same answer; or refused.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/size_limit.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/schur.hpp"
#include "state_space/smoother.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;
using detail::smooth_series;

}  // namespace

bool is_unresolved_spread(const StateSpaceError& error) {
    constexpr std::string_view kSpreadOpening = "predicted state covariance is too large for the observation variance";
    constexpr std::string_view kSpreadClosing =
        "its largest variances exceed the noise by more than the square-root recursion resolves";
    const std::string_view message = error.message;
    return error.kind == Kind::NumericalFailure && message.starts_with(kSpreadOpening) &&
           message.ends_with(kSpreadClosing);
}

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter(std::span<const double> observations) const {
    std::vector<double> final_root;
    return filter_keeping_root(observations, final_root);
}

namespace {

// The filter's recursion over a validated series, in the caller's coordinates or, where
// those leave out a spread the observations see, in the transition's own (see schur.hpp),
// whose basis is then in `schur`; refused there too, the first refusal stands.
Expected<SquareRootPass> filter_pass(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                     std::optional<OrderedSchur>& schur) {
    auto pass = model.square_root_pass(observations, PassMode::Filter);
    if (!pass && is_unresolved_spread(pass.error())) {
        schur = fallback_coordinates(model);
        if (schur) {
            if (auto again = in_schur_coordinates(model, *schur).square_root_pass(observations, PassMode::Filter))
                pass = std::move(again);
            else
                schur.reset();
        }
    }
    return pass;
}

}  // namespace

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter_keeping_root(std::span<const double> observations,
                                                                          std::vector<double>& final_root) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // The predicted and filtered covariance lists: 2·N·n² values.
    if (auto size = AllocationLimitError::check("state-space filter", {2, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    std::optional<OrderedSchur> schur;
    auto pass = filter_pass(*this, observations, schur);
    if (!pass && is_unresolved_spread(pass.error())) {
        auto kept = keeping_left_out_spread(observations);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) pass = (*kept)->square_root_pass(observations, PassMode::Filter);
    }
    if (!pass) return std::unexpected(pass.error());
    final_root = std::move(pass->final_root);
    auto result = SquareRootPass::take_filter_result(std::move(*pass));
    if (result && schur) {
        filter_result_from_schur(schur->basis, *result);
        root_from_schur(schur->basis, dimension, final_root);
    }
    return result;
}

StateSpaceError LinearGaussianStateSpace::refusal_of(std::span<const double> observations,
                                                     StateSpaceError own) const {
    // A backward conditional is made within a step before its update, and the filter
    // checks its lists only after the last step: without this the smoother named a
    // backward conditional where the filter refused the same step's observation, or a
    // step later than the one the filter named. The filter runs again only here, on the
    // way out of a failure.
    if (own.kind != Kind::NumericalFailure || own == StateSpaceError::stopped()) return own;
    // The filter's recursion and its checks, without the comparison that may answer a
    // refused series all the same: the caller makes that comparison itself, once.
    std::optional<OrderedSchur> schur;
    auto pass = filter_pass(*this, observations, schur);
    auto filtered = pass ? SquareRootPass::take_filter_result(std::move(*pass))
                         : Expected<KalmanFilterResult>(std::unexpected(std::move(pass.error())));
    if (filtered || filtered.error().kind != Kind::NumericalFailure || filtered.error() == StateSpaceError::stopped())
        return own;
    return std::move(filtered.error());
}

Expected<KalmanSmootherResult> LinearGaussianStateSpace::smooth(std::span<const double> observations) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // Two covariance lists, the backward conditionals (three n × n blocks per step) and
    // the smoothed covariances: 6·N·n² values.
    if (auto size = AllocationLimitError::check("state-space smoother", {6, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    auto out = smooth_series(*this, observations);
    if (out || !is_unresolved_spread(out.error())) return out;
    // As in filter_keeping_root: the transition's coordinates, then the spread kept where
    // it does not move the answer, or the first refusal.
    if (const auto schur = fallback_coordinates(*this)) {
        if (auto again = smooth_series(in_schur_coordinates(*this, *schur), observations)) {
            filter_result_from_schur(schur->basis, again->filter_result);
            states_from_schur(schur->basis, dimension, again->smoothed_means);
            covariances_from_schur(schur->basis, dimension, again->smoothed_covariances);
            return again;
        }
    }
    auto kept = keeping_left_out_spread(observations);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) return out;
    return smooth_series(**kept, observations);
}

namespace {

// Whether b's smoothed moments and log likelihood are a's to the precision the guide
// states for them: log likelihoods within 1e-10 (relative beyond 1), means within 1e-5
// of their standard deviation, or of 1024 ulps of the mean where that is larger, and
// each step's covariances within 2e-7 of the larger of its smoothed and filtered
// largest entries. The filtered moments are held to the same.
bool agree(const KalmanSmootherResult& a, const KalmanSmootherResult& b, std::size_t n) {
    constexpr double kUlps = 1024.0 * std::numeric_limits<double>::epsilon();
    const double la = a.filter_result.log_likelihood, lb = b.filter_result.log_likelihood;
    if (!(std::abs(la - lb) <= 1e-10 * std::max(1.0, std::abs(la)))) return false;
    const std::size_t nn = n * n;
    const std::size_t steps = a.smoothed_means.size() / n;
    const auto moments_agree = [&](const std::vector<double>& ma, const std::vector<double>& mb,
                                   const std::vector<double>& pa, const std::vector<double>& pb,
                                   std::size_t t, double largest) {
        for (std::size_t i = 0; i < n; ++i) {
            const double m = ma[t * n + i];
            const double unit = std::max(std::sqrt(std::max(pa[t * nn + i * n + i], 0.0)), kUlps * std::abs(m));
            if (!(std::abs(m - mb[t * n + i]) <= 1e-5 * unit)) return false;
        }
        for (std::size_t e = 0; e < nn; ++e)
            if (!(std::abs(pa[t * nn + e] - pb[t * nn + e]) <= 2e-7 * largest)) return false;
        return true;
    };
    const auto& fa = a.filter_result;
    const auto& fb = b.filter_result;
    for (std::size_t t = 0; t < steps; ++t) {
        const double largest = std::max(detail::largest_magnitude(a.smoothed_covariances.data() + t * nn, nn),
                                        detail::largest_magnitude(fa.filtered_covariances.data() + t * nn, nn));
        if (!moments_agree(a.smoothed_means, b.smoothed_means, a.smoothed_covariances, b.smoothed_covariances, t,
                           largest) ||
            !moments_agree(fa.filtered_means, fb.filtered_means, fa.filtered_covariances, fb.filtered_covariances, t,
                           largest))
            return false;
    }
    return true;
}

}  // namespace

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
// observation through a 20-step delay line). So a series refused for the spread is
// answered where the two recursions agree to the precision the guide states, and stays
// refused otherwise. Cut-offs 16 times lower were not enough: the delay line's spread is
// left out below them too.
Expected<std::optional<LinearGaussianStateSpace>> LinearGaussianStateSpace::keeping_left_out_spread(
    std::span<const double> observations) const {
    // Two smoothers one after the other, the first kept: 12·N·n² values at most.
    if (!AllocationLimitError::check("state-space smoother", {12, observations.size(), dimension, dimension}))
        return std::optional<LinearGaussianStateSpace>{};
    const auto smoothed_with = [&](LeftOutSpread mode) {
        LinearGaussianStateSpace model = *this;
        model.left_out_spread = mode;
        return smooth_series(model, observations);
    };
    auto ordinary = smoothed_with(LeftOutSpread::Kept);
    if (!ordinary && ordinary.error() == StateSpaceError::stopped()) return std::unexpected(ordinary.error());
    if (!ordinary) return std::optional<LinearGaussianStateSpace>{};
    auto lower = smoothed_with(LeftOutSpread::KeptAtFinerCutoff);
    if (!lower && lower.error() == StateSpaceError::stopped()) return std::unexpected(lower.error());
    if (!lower) return std::optional<LinearGaussianStateSpace>{};
    if (!agree(*ordinary, *lower, dimension)) return std::optional<LinearGaussianStateSpace>{};
    LinearGaussianStateSpace kept = *this;
    kept.left_out_spread = LeftOutSpread::Kept;
    return std::optional<LinearGaussianStateSpace>(std::move(kept));
}

}  // namespace vornak::state_space
