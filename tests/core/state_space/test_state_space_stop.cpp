// The engine's long passes give up once the run they work for is asked to stop: the
// filter and smoother at their next time step, the forecast at its next step.
#include <gtest/gtest.h>

#include <vector>

#include "base/stop.hpp"
#include "state_space/model.hpp"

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
