// The engine's long passes give up once the run they work for is asked to stop: the
// filter and smoother at their next time step, the forecast at its next step, and the
// factorisations of a large state between their pivots, as do the stretches of the
// transition's Schur route that run between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/stop.hpp"
#include "state_space/backward.hpp"
#include "state_space/detail.hpp"
#include "state_space/kernels.hpp"
#include "state_space/model.hpp"
#include "state_space/schur.hpp"
#include "state_space/smoother.hpp"

using namespace vornak;
using state_space::LinearGaussianStateSpace;
using state_space::StateSpaceError;

TEST(StateSpaceStop, EveryPassReportsTheStopAndOtherwiseRuns) {
    // A local level, and a state large enough for the path that finishes its work on the
    // pool's threads.
    std::vector<double> t(36, 0.0), q(36, 0.0), p0(36, 0.0);
    for (std::size_t i = 0; i < 6; ++i) {
        t[i * 6 + i] = 0.9;
        q[i * 6 + i] = 0.1;
        p0[i * 6 + i] = 1.0;
    }
    for (const auto& model : {LinearGaussianStateSpace::local_level(0.5, 1.0, 0.0, 10.0),
                              LinearGaussianStateSpace::try_new(6, t, std::vector<double>(6, 1.0), q,
                                                                std::vector<double>(6, 0.0), p0, 1.0)}) {
        ASSERT_TRUE(model.has_value());
        const std::vector<double> y(50, 1.0);
        stop::Flag flag;
        const stop::Scope scope(&flag);
        ASSERT_TRUE(model->filter(y).has_value());
        ASSERT_TRUE(model->smooth(y).has_value());
        ASSERT_TRUE(model->forecast(y, 5).has_value());
        flag.request();
        const auto filtered = model->filter(y);
        ASSERT_FALSE(filtered.has_value());
        EXPECT_EQ(filtered.error(), StateSpaceError::stopped());
        const auto smoothed = model->smooth(y);
        ASSERT_FALSE(smoothed.has_value());
        EXPECT_EQ(smoothed.error(), StateSpaceError::stopped());
        const auto forecast = model->forecast(y, 5);
        ASSERT_FALSE(forecast.has_value());
        EXPECT_EQ(forecast.error(), StateSpaceError::stopped());
    }
    EXPECT_EQ(StateSpaceError::stopped().display(), "numerical failure: the run was stopped before it finished");
}

TEST(StateSpaceStop, FactorisationsGiveUpBetweenPivots) {
    const std::size_t n = 40;
    std::vector<double> m(n * 2 * n), q(n * n, 0.0), r(n * n), b(n * 2 * n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>((i * 7919) % 101) - 50.0;
    for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0 + static_cast<double>(i);
    state_space::FactorScratch scratch;
    scratch.reserve(n, 2 * n);
    stop::Flag flag;
    const auto orthogonalise = [&] {
        return state_space::detail::orthogonalise(m.data(), n, 2 * n, scratch.buffers(), r.data(), b.data(),
                                                  order.data(), state_space::detail::NoOmittedColumns{}, &flag);
    };
    EXPECT_EQ(orthogonalise(), std::optional<std::size_t>(n));
    EXPECT_TRUE(state_space::process_root_into(q, n, scratch, r, &flag));
    flag.request();
    EXPECT_EQ(orthogonalise(), std::nullopt);
    EXPECT_FALSE(state_space::process_root_into(q, n, scratch, r, &flag));
}

// The search for the coordinates nothing sees reads n² entries of each of T, Q and P_0,
// some ten milliseconds at 2,000 coordinates: a request made before it starts ends it
// with nothing, which the smoother reports as a stop.
TEST(StateSpaceStop, TheSearchForUnseenCoordinatesGivesUp) {
    const std::size_t n = 2000;
    LinearGaussianStateSpace m;
    m.dimension = n;
    m.transition.assign(n * n, 0.0);
    m.process_covariance.assign(n * n, 0.0);
    m.initial_covariance.assign(n * n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) m.transition[(i + 1) * n + i] = 1.0;
    m.observation.assign(n, 0.0);
    m.observation[n - 1] = 1.0;
    const std::vector<double> y = {1.0, 2.0};
    stop::Flag flag;
    ASSERT_TRUE(state_space::detail::unseen_coordinates(m, y, &flag));
    flag.request();
    EXPECT_FALSE(state_space::detail::unseen_coordinates(m, y, &flag));
}

// Two stretches of the Schur route that read no flag: the backward conditional of an
// ill-conditioned step, made by deflating the joint stack of 2n rows (a sixth of a second
// at 300 coordinates, most of the route's time there: a stop was answered after up to
// 0.2 s, and up to a second with the other cores loaded), and the model's congruences
// into the Schur coordinates (some 40 ms there). A request made before either starts
// ends it before it writes anything; without one, the flag changes no bit.
TEST(StateSpaceStop, TheSchurRoutesLongStretchesGiveUpBeforeTheirWork) {
    const std::size_t n = 40;
    const double untouched = std::numeric_limits<double>::quiet_NaN();
    // A level, an AR(2) without innovation (roots 0.95 and 0.5) and static coefficients,
    // under a factor S of mixed scales.
    std::vector<double> t(n * n, 0.0), rq(n * n, 0.0), s(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) t[i * n + i] = 1.0;
    t[n + 1] = 1.45;
    t[n + 2] = -0.475;
    t[2 * n + 1] = 1.0;
    t[2 * n + 2] = 0.0;
    rq[0] = 0.3;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            s[i * n + j] = (i == j ? 1e8 : 1.0) * std::cos(static_cast<double>(3 * i + 7 * j));
    std::vector<double> values(6 * n * n + 4 * n);
    std::vector<std::size_t> indices(3 * n);
    const auto deflated = [&](const stop::Flag* flag, std::vector<double>& gain, std::vector<double>& root) {
        gain.assign(n * n, untouched);
        root.assign(2 * n * n, untouched);
        const state_space::detail::Augmented augmented{t.data(),       rq.data(), 1.0,    values.data(),
                                                       indices.data(), nullptr,   nullptr, flag};
        return state_space::detail::augmented_backward(n, s.data(), augmented, gain.data(), root.data());
    };
    std::vector<double> gain, root, flagged_gain, flagged_root;
    stop::Flag flag;
    ASSERT_TRUE(deflated(nullptr, gain, root));
    ASSERT_TRUE(deflated(&flag, flagged_gain, flagged_root));
    EXPECT_EQ(std::memcmp(gain.data(), flagged_gain.data(), gain.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(root.data(), flagged_root.data(), root.size() * sizeof(double)), 0);

    std::vector<double> p0(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = 1e6;
    const auto model =
        LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 1.0), rq, std::vector<double>(n, 0.0), p0, 1.0);
    ASSERT_TRUE(model) << model.error().display();
    const auto schur = state_space::ordered_schur(model->transition, n);
    ASSERT_TRUE(schur);
    LinearGaussianStateSpace plain, flagged;
    std::vector<double> scratch;
    ASSERT_TRUE(state_space::in_schur_coordinates(*model, *schur, plain, scratch));
    ASSERT_TRUE(state_space::in_schur_coordinates(*model, *schur, flagged, scratch, &flag));
    EXPECT_EQ(flagged.initial_covariance, plain.initial_covariance);
    EXPECT_EQ(flagged.observation, plain.observation);

    flag.request();
    EXPECT_FALSE(deflated(&flag, flagged_gain, flagged_root));
    EXPECT_TRUE(std::all_of(flagged_gain.begin(), flagged_gain.end(), [](double v) { return std::isnan(v); }));
    EXPECT_TRUE(std::all_of(flagged_root.begin(), flagged_root.end(), [](double v) { return std::isnan(v); }));
    LinearGaussianStateSpace stopped;
    EXPECT_FALSE(state_space::in_schur_coordinates(*model, *schur, stopped, scratch, &flag));
    EXPECT_TRUE(stopped.transition.empty());
}
