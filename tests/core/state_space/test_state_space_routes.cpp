// The route a series takes through the engine (the caller's coordinates, the transition's
// Schur coordinates, the spread accepted where finer cut-offs agree, or a refusal) is one
// decision: the filter, the smoother, the forecast and the state draws take the same one,
// and a request to stop is reported as a stop from whichever route it meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/stop.hpp"
#include "state_space/model.hpp"
#include "state_space/schur.hpp"
#include "support/kalman_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;

namespace {

// A structural state seen through per-time rows (1, 1, 0, x_t): a level (process variance
// 0.1), an AR(2) without innovation (roots 0.95 and 0.5) and k static coefficients on
// regressors near 100 (16 unless given), unit noise, P_0 = scale·I. At 1e17 the caller's
// coordinates leave out a spread the observations see, and the series is answered in the
// transition's Schur coordinates; after some 1,050 values the decaying mode's row there
// would be subnormal, and its scale is carried apart (see scales.hpp).
struct Structural {
    LinearGaussianStateSpace model;
    std::vector<double> y;
    std::vector<double> future_rows;  // 10 more rows
};

Structural structural(double scale, std::size_t steps, std::size_t k = 16) {
    const std::size_t n = 3 + k;
    std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        t[i * n + i] = 1.0;
        p0[i * n + i] = scale;
    }
    t[n + 1] = 1.45;
    t[n + 2] = -0.475;
    t[2 * n + 1] = 1.0;
    t[2 * n + 2] = 0.0;
    q[0] = 0.1;
    auto base = LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 0.0), q, std::vector<double>(n, 0.0),
                                                  p0, 1.0);
    std::mt19937_64 rng(41);
    std::normal_distribution<double> normal;
    std::vector<double> rows((steps + 10) * n, 0.0), beta(k);
    for (double& b : beta) b = 0.05 * normal(rng);
    for (std::size_t s = 0; s < steps + 10; ++s) {
        rows[s * n] = rows[s * n + 1] = 1.0;
        for (std::size_t j = 0; j < k; ++j) rows[s * n + 3 + j] = 100.0 * (1.0 + 0.3 * normal(rng));
    }
    std::vector<double> y(steps);
    double level = 10.0, ar = 8.0, lag = 6.0;
    for (std::size_t s = 0; s < steps; ++s) {
        level += std::sqrt(0.1) * normal(rng);
        const double next = 1.45 * ar - 0.475 * lag;
        lag = ar;
        ar = next;
        double mean = level + ar;
        for (std::size_t j = 0; j < k; ++j) mean += beta[j] * rows[s * n + 3 + j];
        y[s] = mean + normal(rng);
    }
    std::vector<std::span<const double>> spans;
    for (std::size_t s = 0; s < steps; ++s) spans.emplace_back(rows.data() + s * n, n);
    auto model = LinearGaussianStateSpace::with_observation_rows(std::move(*base), spans);
    return {std::move(*model), std::move(y),
            std::vector<double>(rows.begin() + static_cast<std::ptrdiff_t>(steps * n), rows.end())};
}

std::vector<std::span<const double>> spans_of(const std::vector<double>& flat, std::size_t n) {
    std::vector<std::span<const double>> out;
    for (std::size_t at = 0; at + n <= flat.size(); at += n) out.emplace_back(flat.data() + at, n);
    return out;
}

}  // namespace

// At 1e17 over 1,600 values the filter once answered in the Schur coordinates and the
// smoother, whose backward conditionals failed there, through the comparison of cut-offs:
// their log likelihoods differed by 1.2e-7. One route now serves both, and the forecast
// and the draws with them; at 1e6 every operation stays in the caller's coordinates.
TEST(SeriesRoute, FilterSmootherForecastAndDrawsTakeOneRoute) {
    for (const auto& [scale, steps] : {std::pair{1e17, std::size_t{1600}}, std::pair{1e17, std::size_t{100}},
                                       std::pair{1e6, std::size_t{400}}}) {
        SCOPED_TRACE(std::to_string(scale) + ", " + std::to_string(steps));
        const auto c = structural(scale, steps);
        const std::size_t n = c.model.dimension;
        const auto filtered = c.model.filter(c.y);
        ASSERT_TRUE(filtered) << filtered.error().display();
        const auto smoothed = c.model.smooth(c.y);
        ASSERT_TRUE(smoothed) << smoothed.error().display();
        const auto& again = smoothed->filter_result;
        EXPECT_EQ(again.log_likelihood, filtered->log_likelihood);
        EXPECT_EQ(again.filtered_means, filtered->filtered_means);
        EXPECT_EQ(again.filtered_covariances, filtered->filtered_covariances);
        EXPECT_EQ(again.predicted_covariances, filtered->predicted_covariances);
        for (const auto* list : {&filtered->filtered_covariances, &filtered->predicted_covariances,
                                 &smoothed->smoothed_covariances})
            for (std::size_t at = 0; at < list->size(); at += n * n)
                for (std::size_t i = 0; i < n; ++i) ASSERT_GE((*list)[at + i * n + i], 0.0) << "entry " << at;
        // The forecast goes on from the filter's last state: its first mean is T a_N, and its
        // first covariance T P_N Tᵀ + Q to rounding (from the final factor, which a wrong one
        // would move by far more).
        const auto forecast = c.model.forecast_with_observation_rows(c.y, spans_of(c.future_rows, n));
        ASSERT_TRUE(forecast) << forecast.error().display();
        const auto last = filtered->filtered_mean(steps - 1);
        const auto first = mat_vec(c.model.transition, last, n);
        EXPECT_EQ(std::vector<double>(forecast->state_means.begin(), forecast->state_means.begin() + n), first);
        const auto p_last = filtered->filtered_covariance(steps - 1);
        const auto tp = mat_mul(c.model.transition, p_last, n);
        const auto tpt = mat_mul_transpose_right(tp, c.model.transition, n);
        double largest = 0.0;
        for (std::size_t e = 0; e < n * n; ++e) largest = std::max(largest, std::abs(tpt[e] + c.model.process_covariance[e]));
        for (std::size_t e = 0; e < n * n; ++e)
            EXPECT_NEAR(forecast->state_covariances[e], tpt[e] + c.model.process_covariance[e], 1e-12 * largest)
                << "entry " << e;
        // The draws take the route too: on the Schur route they are U times the draws of the
        // model in those coordinates, whose own route is its own coordinates, bit for bit.
        random::ChaCha8 gen(7);
        const auto drawn = c.model.sample_states_ffbs(c.y, gen);
        ASSERT_TRUE(drawn) << drawn.error().display();
        SchurCache cache;
        const bool schur_route = !c.model.square_root_pass(c.y, PassMode::Sample);
        EXPECT_EQ(schur_route, scale > 1e16);
        if (!schur_route) continue;
        ASSERT_TRUE(cache.coordinates(c.model, nullptr));
        const auto* transformed = cache.transformed(c.model, nullptr);
        ASSERT_TRUE(transformed);
        random::ChaCha8 schur_gen(7);
        const auto in_schur = transformed->sample_states_ffbs(c.y, schur_gen);
        ASSERT_TRUE(in_schur) << in_schur.error().display();
        ASSERT_EQ(in_schur->size(), drawn->size());
        std::vector<double> back(n);
        for (std::size_t t = 0; t < drawn->size(); ++t) {
            cache.basis.state((*in_schur)[t].data(), back.data());
            ASSERT_EQ(back, (*drawn)[t]) << "state " << t;
        }
        EXPECT_EQ(gen.next_u64(), schur_gen.next_u64());
    }
}

namespace {

// Runs `call` with a stop requested after each of `delays`, and checks that every outcome
// is the one without a stop or the stop itself: never another refusal, whichever route
// the request met.
template <class Call>
void stops_are_stops(const char* what, const Call& call, const std::vector<double>& delays_ms) {
    const auto baseline = call();
    int stops = 0;
    for (const double delay : delays_ms) {
        stop::Flag flag;
        std::optional<decltype(call())> got;
        std::thread worker([&] {
            const stop::Scope scope(&flag);
            got.emplace(call());
        });
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay));
        flag.request();
        worker.join();
        if (!*got && got->error().is_stop()) {
            ++stops;
            continue;
        }
        ASSERT_EQ(got->has_value(), baseline.has_value()) << what << " stopped after " << delay << " ms";
        if (!baseline) {
            EXPECT_EQ(got->error(), baseline.error()) << what << " stopped after " << delay << " ms";
        }
    }
    // The first request, made at once, is met.
    EXPECT_GT(stops, 0) << what;
}

}  // namespace

// A request to stop met in the Schur coordinates or during the comparison of cut-offs
// (through the smoother that accepts the spread, the finer one, or the draws from the
// first) ends the call as a stop; a stop during the comparison's last draw once came back
// as the spread refusal. With 64 regressors (67 coordinates) half the Schur route's time
// goes to backward conditionals of the deflated form, which read the flag and fail on
// it: whichever step fails so, the call is a stop.
TEST(SeriesRoute, AStopMetOnAnyRouteIsAStop) {
    // A rank-one process covariance at mixed scales, its 30 values repeated: twice, it is
    // answered through the comparison (within a millisecond); a hundred times, it goes
    // through the comparison (some 80 ms) to be refused.
    const auto repeated = [](const char* name, int times) {
        const auto doc = vornak_test::read_json_fixture("left_out_spread.json");
        const auto& value = vornak_test::member(doc, name);
        auto model = vornak_test::fixture_model(name, value);
        const auto y = vornak_test::numbers(vornak_test::member(value, "y"));
        std::vector<double> longer;
        for (int r = 0; r < times; ++r) longer.insert(longer.end(), y.begin(), y.end());
        return std::pair{std::move(model), std::move(longer)};
    };
    const auto schur = structural(1e17, 1600);
    const auto wide = structural(1e17, 60, 64);
    const auto refused = repeated("rank-one process covariance at mixed scales, seed 1119, n = 11", 100);
    const auto answered = repeated("rank-one process covariance at mixed scales, seed 1225, n = 7", 2);
    struct Case {
        const LinearGaussianStateSpace& model;
        const std::vector<double>& y;
        std::vector<double> delays_ms;
    };
    const std::vector<double> long_delays = {0.2, 1, 2, 4, 7, 11, 16, 23, 32, 45, 60, 80, 110};
    const Case cases[] = {{schur.model, schur.y, long_delays},
                          {wide.model, wide.y, long_delays},
                          {refused.first, refused.second, long_delays},
                          {answered.first, answered.second, {0.01, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1.0}}};
    for (const auto& c : cases) {
        stops_are_stops("filter", [&] { return c.model.filter(c.y); }, c.delays_ms);
        stops_are_stops("smoother", [&] { return c.model.smooth(c.y); }, c.delays_ms);
        stops_are_stops("draws", [&] {
            random::ChaCha8 gen(3);
            return c.model.sample_states_ffbs(c.y, gen);
        }, c.delays_ms);
    }
}
