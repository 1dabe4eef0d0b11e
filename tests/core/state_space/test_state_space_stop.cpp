// The engine's long passes give up once the run they work for is asked to stop: the
// filter and smoother at their next time step, the forecast at its next step, and the
// factorisations of a large state between their pivots.
#include <gtest/gtest.h>

#include <vector>

#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/kernels.hpp"
#include "state_space/model.hpp"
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
