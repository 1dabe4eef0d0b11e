// Random operations on a state-space model: state paths by forward filtering and
// backward sampling, simulated transitions and multivariate normal draws. The order in
// which variates are drawn is part of the result, since seeded fits replay it.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"
#include "state_space/resolution.hpp"
#include "state_space/scales.hpp"
#include "state_space/schur.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;
using detail::all_finite;
using detail::fail;

// mean + F z with n fresh standard normals z, each entry summed into the mean in index
// order, for a factor F (n × n) of the covariance `label` names, or its failure.
Expected<std::vector<double>> draw_through_factor(std::string_view label, std::span<const double> mean,
                                                  const std::optional<std::vector<double>>& factor, std::size_t n,
                                                  random::ChaCha8& gen) {
    if (!factor) return fail(Kind::NumericalFailure, fmt::format("{} is not positive semidefinite", label));
    std::vector<double> z(n);
    for (double& v : z) v = random::standard_normal(gen);
    std::vector<double> out(mean.begin(), mean.end());
    const std::size_t rows = std::min(n, out.size());
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i] += (*factor)[i * n + j] * z[j];
    if (!all_finite(out))
        return fail(Kind::NumericalFailure, fmt::format("a draw from the {} produced a non-finite state", label));
    return out;
}

}  // namespace

Expected<void> sample_from_factor_into(std::span<const double> mean, std::span<const double> factor, std::size_t rows,
                                       std::size_t cols, random::ChaCha8& gen, std::span<double> z,
                                       std::span<double> out) {
    for (std::size_t j = 0; j < cols; ++j) z[j] = random::standard_normal(gen);
    bool finite = true;
    for (std::size_t i = 0; i < rows; ++i) {
        const double s = detail::dot(factor.data() + i * cols, z.data(), cols);
        out[i] = mean[i] + s;
        finite = finite && std::isfinite(out[i]);
    }
    if (!finite) return fail(Kind::NumericalFailure, "FFBS produced a non-finite state draw");
    return {};
}

Expected<std::vector<double>> sample_from_factor(std::span<const double> mean, std::span<const double> factor,
                                                 std::size_t rows, std::size_t cols, random::ChaCha8& gen) {
    std::vector<double> z(cols);
    std::vector<double> out(rows);
    if (auto ok = sample_from_factor_into(mean, factor, rows, cols, gen, z, out); !ok)
        return std::unexpected(std::move(ok.error()));
    return out;
}

Expected<std::vector<double>> sample_multivariate_normal(std::string_view label, std::span<const double> mean,
                                                         std::span<const double> covariance, std::size_t n,
                                                         random::ChaCha8& gen) {
    return draw_through_factor(label, mean, positive_semidefinite_factor(covariance, n), n, gen);
}

namespace {

// x_t = a_t + J_t (x_{t+1} − p_t) + L_t z for t = informed−1 … 0, from the state in
// path[informed]: 2n variates per state, all drawn before any is used. The sizes are
// compile-time constants for small states (the loops unroll) or run-time values; the
// arithmetic is the same.
//
// The blocks carried beside the factor (see state_space/carried.hpp) have no gain from
// the step each left on, and their factors in the last of L's first n columns: from each
// block's step on, its columns and those of the blocks that left before it take the
// variates `shared` that drew them at path[informed], so that each block's path follows T
// forward from that one draw.
template <class N>
Expected<void> sample_backward(const SquareRootPass& pass, N n, random::ChaCha8& gen, double* z, double* diff,
                               double* mean, double* path, const double* shared) {
    const auto two_n = detail::twice(n);
    const std::size_t nn = n * n;
    for (std::size_t t = pass.informed; t-- > 0;) {
        const double* next = path + (t + 1) * n;
        const double* predicted = pass.predicted_means.data() + t * n;
        const double* filtered = pass.filtered_means.data() + t * n;
        const double* j_gain = pass.gains.data() + t * nn;
        const double* l_root = pass.conditional_roots.data() + t * 2 * nn;
        for (std::size_t i = 0; i < n; ++i) diff[i] = next[i] - predicted[i];
        detail::row_dots(j_gain, diff, n, n, mean);
        for (std::size_t i = 0; i < n; ++i) mean[i] = filtered[i] + mean[i];
        for (std::size_t j = 0; j < two_n; ++j) z[j] = random::standard_normal(gen);
        if (t >= pass.carried_from) [[unlikely]] {
            const std::size_t carried = pass.carried_columns(t);
            std::copy_n(shared + (pass.carried_count - carried), carried, z + (n - carried));
        }
        double* out = path + t * n;
        detail::row_dots(l_root, z, n, two_n, out);
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = mean[i] + out[i];
            finite = finite && std::isfinite(out[i]);
        }
        if (!finite) return fail(Kind::NumericalFailure, "FFBS produced a non-finite state draw");
    }
    return {};
}

// x_{t+1} = T x_t + R_Q z for t = informed … N−1, from the state in path[informed]: n
// variates per state, all drawn before any is used. No observation from there on tells
// anything about these states, so they follow the model itself, and every coordinate that
// the transition copies without noise is copied exactly, whatever its scale.
Expected<void> simulate_forward(const LinearGaussianStateSpace& model, const SquareRootPass& pass,
                                std::span<const double> process_root, random::ChaCha8& gen, double* z, double* mean,
                                double* path) {
    const std::size_t n = model.dimension;
    for (std::size_t t = pass.informed; t < pass.steps; ++t) {
        mat_vec_into(model.transition, std::span<const double>(path + t * n, n), n, std::span<double>(mean, n));
        if (auto ok = sample_from_factor_into(std::span<const double>(mean, n), process_root, n, n, gen,
                                              std::span<double>(z, n), std::span<double>(path + (t + 1) * n, n));
            !ok)
            return ok;
    }
    return {};
}

// The draws from a pass's backward conditionals, with their own failures: the state
// after the last informative step from its filtered moments, the states after it forward
// through the transition, the states before it backward. A draw that is not finite is
// the filter's refusal where the filter would refuse the series (see run_pass), the
// draws' own failure otherwise.
Expected<void> draw_from_pass(const LinearGaussianStateSpace& model, random::ChaCha8& gen, PassWorkspace& ws,
                              const SquareRootPass& pass, std::vector<double>& path) {
    const std::size_t n = model.dimension;
    const std::size_t steps = pass.steps;
    path.assign((steps + 1) * n, 0.0);
    // After the pass these buffers are free: the variates of one draw (up to 2n) and a
    // carried block's (up to n), the step x_{t+1} − p_t and the conditional mean.
    double* z = ws.row_sum.data();
    double* diff = ws.vector_u.data();
    double* mean = ws.gain.data();

    // In scaled coordinates (see scales.hpp) the state after the last informative step is
    // drawn scaled, continues through the model in the caller's units, and the states
    // before it are drawn back from it scaled; each is brought to the caller's units last.
    const bool scaled = !pass.scale_steps.empty();
    double* kept_state = ws.covariance.data();
    const auto drawn = [&]() -> Expected<void> {
        const std::size_t from = pass.informed;
        double* informed_state = path.data() + from * n;
        const std::span<const double> informed_mean(pass.filtered_means.data() + from * n, n);
        if (auto ok = sample_from_factor_into(informed_mean, pass.informed_root, n, n, gen, std::span<double>(z, n),
                                              std::span<double>(informed_state, n));
            !ok)
            return ok;
        // A carried block's variates, past those of a backward step.
        double* shared = z + 2 * n;
        std::copy_n(z + (n - pass.carried_count), pass.carried_count, shared);
        const ScaleExponent* informed_exponents = scaled && from > 0 ? detail::exponents_at(pass, from - 1) : nullptr;
        if (informed_exponents) [[unlikely]] {
            std::copy_n(informed_state, n, kept_state);
            detail::unscale_vector(informed_state, informed_exponents, n);
        }
        if (auto ok = simulate_forward(model, pass, ws.process_root, gen, z, mean, path.data()); !ok) return ok;
        if (informed_exponents) [[unlikely]]
            std::copy_n(kept_state, n, informed_state);
        switch (n) {
            case 1: return sample_backward(pass, detail::Fixed<1>{}, gen, z, diff, mean, path.data(), shared);
            case 2: return sample_backward(pass, detail::Fixed<2>{}, gen, z, diff, mean, path.data(), shared);
            case 3: return sample_backward(pass, detail::Fixed<3>{}, gen, z, diff, mean, path.data(), shared);
            case 4: return sample_backward(pass, detail::Fixed<4>{}, gen, z, diff, mean, path.data(), shared);
            default: return sample_backward(pass, n, gen, z, diff, mean, path.data(), shared);
        }
    }();
    if (drawn && scaled) [[unlikely]] {
        // State t is in the exponents of step t − 1; x_0 is the caller's.
        const std::size_t last = std::min(pass.informed, steps);
        detail::unscale_states(pass, path.data(), 1, last);
        for (std::size_t t = 1; t <= last; ++t)
            if (!detail::all_finite(std::span<const double>(path.data() + t * n, n)))
                return detail::product_failure(fail(Kind::NumericalFailure, "FFBS produced a non-finite state draw"));
    }
    if (drawn) return drawn;
    if (auto refused = detail::filter_refusal(pass)) return std::unexpected(std::move(*refused));
    return detail::product_failure(std::unexpected(std::move(drawn.error())));
}

// The state draws on one route: a Sample pass in the coordinates the options name, the
// path brought back to the caller's.
struct DrawOperation {
    using Result = void;
    static constexpr detail::KeptOfPass kKeep = detail::KeptOfPass::Draws;

    const LinearGaussianStateSpace& caller;
    std::span<const double> observations;
    random::ChaCha8& gen;
    PassWorkspace& ws;
    SquareRootPass& pass;
    std::vector<double>& path;

    Expected<void> run(const LinearGaussianStateSpace& model, const detail::PassOptions& options) {
        // The pass refuses before any variate is drawn, so a route refused costs none; so
        // does what the filter refuses the series for, wherever in it that is met.
        if (auto ok = detail::run_pass(model, observations, PassMode::Sample, options, ws, pass); !ok) return ok;
        if (auto refused = detail::filter_refusal(pass)) return std::unexpected(std::move(*refused));
        if (auto ok = draw_from_pass(model, gen, ws, pass, path); !ok) return ok;
        // The pass's buffers are free once the path is drawn.
        if (options.basis && !states_from_schur(*options.basis, path, stop::current(),
                                                std::span<double>(ws.vector_u.data(), model.dimension)))
            return std::unexpected(StateSpaceError::stopped());
        return {};
    }

    // A refused Sample pass holds 3·N·n² values, which the comparison of cut-offs does
    // not count: the caller's pass gives them back (a fit's next draw sizes them again).
    void release() { pass = SquareRootPass{}; }

    // The draws from the backward conditionals of the smoother that accepted the spread.
    Expected<void> compared(KalmanSmootherResult&&, SquareRootPass&& kept) {
        pass = std::move(kept);
        // The forward draws read the caller's process factor, which a pass in the Schur
        // coordinates may have replaced in the workspace.
        if (auto ok = detail::process_root_for(caller, ws); !ok) return ok;
        return draw_from_pass(caller, gen, ws, pass, path);
    }
};

}  // namespace

Expected<void> LinearGaussianStateSpace::sample_states_ffbs_into(std::span<const double> observations,
                                                                 random::ChaCha8& gen, PassWorkspace& ws,
                                                                 SquareRootPass& pass,
                                                                 std::vector<double>& path) const {
    if (auto ok = validate_series(observations); !ok) return ok;
    if (!ws.schur_cache) ws.schur_cache = std::make_shared<SchurCache>();
    DrawOperation op{*this, observations, gen, ws, pass, path};
    return detail::resolve(*this, observations, op, *ws.schur_cache);
}

Expected<std::vector<std::vector<double>>> LinearGaussianStateSpace::sample_states_ffbs(
    std::span<const double> observations, random::ChaCha8& gen) const {
    PassWorkspace ws;
    SquareRootPass pass;
    std::vector<double> flat;
    if (auto ok = sample_states_ffbs_into(observations, gen, ws, pass, flat); !ok)
        return std::unexpected(std::move(ok.error()));
    const std::size_t n = dimension;
    std::vector<std::vector<double>> path(observations.size() + 1);
    for (std::size_t t = 0; t < path.size(); ++t)
        path[t].assign(flat.begin() + static_cast<std::ptrdiff_t>(t * n),
                       flat.begin() + static_cast<std::ptrdiff_t>((t + 1) * n));
    return path;
}

Expected<void> LinearGaussianStateSpace::simulate_transition_into(std::span<const double> state,
                                                                 random::ChaCha8& gen, std::span<double> out) const {
    const std::size_t n = dimension;
    if (state.size() != n)
        return detail::length_error("state", state.size(), n);
    if (auto ok = check_finite("state", state); !ok) return ok;
    mat_vec_into(transition, state, n, out);
    if (!process_covariance_is_diagonal) {
        // Through the factor the recursions use, which accepted this Q at construction.
        auto draw = draw_through_factor("process covariance", out, process_root(process_covariance, n), n, gen);
        if (!draw) return std::unexpected(std::move(draw.error()));
        std::copy(draw->begin(), draw->end(), out.begin());
        return {};
    }
    for (std::size_t j = 0; j < n; ++j) {
        const double z = random::standard_normal(gen);
        out[j] = out[j] + z * std::sqrt(process_covariance[j * n + j]);
    }
    return check_finite("simulated state", out.first(n));
}

Expected<std::vector<double>> LinearGaussianStateSpace::simulate_transition(std::span<const double> state,
                                                                             random::ChaCha8& gen) const {
    std::vector<double> next(dimension);
    if (auto ok = simulate_transition_into(state, gen, next); !ok) return std::unexpected(std::move(ok.error()));
    return next;
}

}  // namespace vornak::state_space
