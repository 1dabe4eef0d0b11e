#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "allocation_counter.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/stop.hpp"
#include "state_space/model.hpp"
#include "state_space/smoother.hpp"
#include "support/arena.hpp"
#include "support/kalman_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;
using Kind = StateSpaceError::Kind;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Case = std::map<std::string, std::vector<double>>;

// tests/core/data/kalman_fixtures.json (written by make_kalman_fixtures.py): case name ->
// field name -> flat list of numbers.
const std::map<std::string, Case>& fixtures() {
    static const std::map<std::string, Case> all = [] {
        std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/kalman_fixtures.json");
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::read_document(text.str(), [](json::Reader& r) -> json::Result<std::map<std::string, Case>> {
            std::map<std::string, Case> out;
            if (auto ok = r.begin_object("fixtures"); !ok) return std::unexpected(ok.error());
            std::string_view key;
            while (true) {
                auto more = r.next_key(key);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                Case& c = out[std::string(key)];
                if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
                if (auto ok = r.begin_object("case"); !ok) return std::unexpected(ok.error());
                while (true) {
                    auto field = r.next_key(key);
                    if (!field) return std::unexpected(field.error());
                    if (!*field) break;
                    std::vector<double>& values = c[std::string(key)];
                    if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
                    if (auto ok = r.read_f64_array(values); !ok) return std::unexpected(ok.error());
                }
            }
            return out;
        });
        EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
        return parsed ? *parsed : std::map<std::string, Case>{};
    }();
    return all;
}

// Rows of n values laid out flat, as spans.
std::vector<std::span<const double>> row_spans(const std::vector<double>& flat, std::size_t n) {
    std::vector<std::span<const double>> rows;
    for (std::size_t i = 0; i + n <= flat.size(); i += n) rows.emplace_back(flat.data() + i, n);
    return rows;
}

LinearGaussianStateSpace model_of(const Case& c) {
    const auto n = static_cast<std::size_t>(c.at("n")[0]);
    auto model = LinearGaussianStateSpace::try_new(n, c.at("transition"), c.at("observation"),
                                                   c.at("process_covariance"), c.at("initial_mean"),
                                                   c.at("initial_covariance"), c.at("observation_variance")[0]);
    EXPECT_TRUE(model.has_value()) << model.error().display();
    if (c.contains("rows")) {
        const auto rows = row_spans(c.at("rows"), n);
        model = LinearGaussianStateSpace::with_observation_rows(std::move(*model), rows);
        EXPECT_TRUE(model.has_value());
    }
    if (c.contains("variances")) {
        EXPECT_TRUE(model->set_observation_variances(c.at("variances")));
    }
    return *model;
}

std::vector<double> series_of(const Case& c) {
    auto y = c.at("y");
    for (const double i : c.at("missing")) y[static_cast<std::size_t>(i)] = kNaN;
    return y;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9 * std::abs(want[i]) + 1e-12) << what << " entry " << i;
}

// Every n × n block of a flat list equals its transpose bit for bit.
void expect_exactly_symmetric(const std::vector<double>& blocks, std::size_t n, const std::string& what) {
    for (std::size_t b = 0; b + n * n <= blocks.size(); b += n * n)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(blocks[b + i * n + j]),
                          std::bit_cast<std::uint64_t>(blocks[b + j * n + i]))
                    << what << " block " << b / (n * n) << " (" << i << ", " << j << ")";
}

LinearGaussianStateSpace local_level(double q = 0.5, double h = 1.0, double m0 = 0.0, double p0 = 2.0) {
    return *LinearGaussianStateSpace::try_new(1, {1.0}, {1.0}, {q}, {m0}, {p0}, h);
}

LinearGaussianStateSpace trend(std::vector<double> q = {0.2, 0, 0, 0.01}) {
    return *LinearGaussianStateSpace::try_new(2, {1, 1, 0, 1}, {1, 0}, std::move(q), {0, 0}, {3, 0, 0, 1}, 1.1);
}

void expect_error(const StateSpaceError& e, Kind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, message);
}

}  // namespace

// ---------------------------------------------------------------- agreement with a reference

TEST(KalmanReference, FilterSmootherAndForecastAgreeWithStatsmodels) {
    ASSERT_GE(fixtures().size(), 7u);
    for (const auto& [name, c] : fixtures()) {
        if (name == "interval") continue;
        SCOPED_TRACE(name);
        const auto model = model_of(c);
        const auto n = model.dimension;
        const auto y = series_of(c);

        const auto filtered = model.filter(y);
        ASSERT_TRUE(filtered.has_value()) << filtered.error().display();
        EXPECT_NEAR(filtered->log_likelihood, c.at("log_likelihood")[0], 1e-9 * std::abs(c.at("log_likelihood")[0]));
        expect_close(filtered->predicted_means, c.at("predicted_means"), "predicted means");
        expect_close(filtered->predicted_covariances, c.at("predicted_covariances"), "predicted covariances");
        expect_close(filtered->filtered_means, c.at("filtered_means"), "filtered means");
        expect_close(filtered->filtered_covariances, c.at("filtered_covariances"), "filtered covariances");
        expect_exactly_symmetric(filtered->predicted_covariances, n, "predicted");
        expect_exactly_symmetric(filtered->filtered_covariances, n, "filtered");

        const auto smoothed = model.smooth(y);
        ASSERT_TRUE(smoothed.has_value()) << smoothed.error().display();
        EXPECT_EQ(smoothed->filter_result.filtered_means, filtered->filtered_means);
        EXPECT_EQ(smoothed->filter_result.log_likelihood, filtered->log_likelihood);
        expect_close(smoothed->smoothed_means, c.at("smoothed_means"), "smoothed means");
        expect_close(smoothed->smoothed_covariances, c.at("smoothed_covariances"), "smoothed covariances");
        expect_exactly_symmetric(smoothed->smoothed_covariances, n, "smoothed");

        const auto future = c.contains("future_rows") ? row_spans(c.at("future_rows"), n)
                                                      : std::vector<std::span<const double>>{};
        const auto fc = c.contains("future_rows") ? model.forecast_with_observation_rows(y, future)
                                                  : model.forecast(y, c.at("forecast_means").size());
        ASSERT_TRUE(fc.has_value()) << fc.error().display();
        expect_close(fc->state_means, c.at("forecast_state_means"), "forecast state means");
        expect_close(fc->state_covariances, c.at("forecast_state_covariances"), "forecast state covariances");
        expect_close(fc->observation_means, c.at("forecast_means"), "forecast means");
        expect_close(fc->observation_variances, c.at("forecast_variances"), "forecast variances");
        expect_close(fc->observation_covariance, c.at("forecast_joint"), "joint covariance");
        expect_close(fc->cumulative_observation_means, c.at("cumulative_means"), "cumulative means");
        expect_close(fc->cumulative_observation_variances, c.at("cumulative_variances"), "cumulative variances");
        expect_exactly_symmetric(fc->state_covariances, n, "forecast state");
        expect_exactly_symmetric(fc->observation_covariance, fc->steps, "joint");
        for (std::size_t s = 0; s < fc->steps; ++s)
            EXPECT_EQ(fc->observation_covariance[s * fc->steps + s], fc->observation_variances[s]);
    }
}

// The rational approximation without refinement is within its published relative
// error, 1.15e-9, of SciPy's quantile; level 0.966 (p = 0.983) is where a mistyped tail
// coefficient shows.
TEST(KalmanReference, GaussianIntervalQuantileAgreesWithScipy) {
    const auto& c = fixtures().at("interval");
    const auto& levels = c.at("levels");
    const auto& z = c.at("z");
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto bounds = gaussian_interval(std::vector<double>{1.0}, std::vector<double>{4.0}, levels[i]);
        ASSERT_TRUE(bounds);
        EXPECT_NEAR((bounds->second[0] - 1.0) / 2.0, z[i], 1.15e-9 * z[i]) << levels[i];
        EXPECT_NEAR((1.0 - bounds->first[0]) / 2.0, z[i], 1.15e-9 * z[i]) << levels[i];
    }
}

// The mode only adds products: the moments and the log likelihood are the same bits
// whichever optional lists a pass keeps.
TEST(KalmanFilter, PassModesAgreeBitForBit) {
    for (const auto& [name, c] : fixtures()) {
        if (name == "interval") continue;
        SCOPED_TRACE(name);
        const auto model = model_of(c);
        const auto y = series_of(c);
        const auto filter = model.square_root_pass(y, PassMode::Filter);
        const auto smooth = model.square_root_pass(y, PassMode::Smooth);
        const auto sample = model.square_root_pass(y, PassMode::Sample);
        ASSERT_TRUE(filter && smooth && sample);
        for (const auto* other : {&*smooth, &*sample}) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(other->log_likelihood),
                      std::bit_cast<std::uint64_t>(filter->log_likelihood));
            EXPECT_EQ(other->filtered_means, filter->filtered_means);
            EXPECT_EQ(other->predicted_means, filter->predicted_means);
            EXPECT_EQ(other->final_root, filter->final_root);
        }
        EXPECT_EQ(smooth->predicted_covariances, filter->predicted_covariances);
        EXPECT_EQ(smooth->filtered_covariances, filter->filtered_covariances);
        EXPECT_EQ(smooth->gains, sample->gains);
        EXPECT_EQ(smooth->conditional_roots, sample->conditional_roots);
        EXPECT_TRUE(filter->gains.empty() && sample->predicted_covariances.empty());
    }
}

// ---------------------------------------------------------------- edge cases

TEST(KalmanFilter, EmptySeriesAndMissingValuesOnly) {
    const auto model = trend();
    const auto empty = model.filter({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->predicted_means.empty() && empty->filtered_covariances.empty());
    EXPECT_EQ(empty->log_likelihood, 0.0);
    const auto smooth_empty = model.smooth({});
    ASSERT_TRUE(smooth_empty);
    EXPECT_TRUE(smooth_empty->smoothed_means.empty() && smooth_empty->smoothed_covariances.empty());

    const std::vector<double> missing(6, kNaN);
    const auto f = model.filter(missing);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->log_likelihood, 0.0);
    EXPECT_EQ(f->filtered_means, f->predicted_means);
    EXPECT_EQ(f->filtered_covariances, f->predicted_covariances);
    const auto s = model.smooth(missing);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->smoothed_means, f->filtered_means);
    EXPECT_EQ(s->smoothed_covariances, f->filtered_covariances);
}

// Nothing after the last step that tells something (a value whose observation row is not
// zero) informs a state, so from that step's state on the smoothed moments are the
// filter's, bit for bit: after a run of missing values or of zero rows at the end, for a
// series without information throughout, and at the last state of any series. Models of
// both sizes of recursion, the compile-time one and the larger one whose work runs on
// other threads; the pad is long enough for the filter to settle and reuse its steps.
TEST(KalmanFilter, FromTheLastInformativeStepOnTheSmoothedMomentsAreTheFiltered) {
    std::vector<double> t6(36, 0.0), q6(36, 0.0), p6(36, 0.0), z6(6);
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 6; ++j) t6[i * 6 + j] = (i == j ? 0.9 : 0.0) + (j == i + 1 ? 0.3 : 0.0);
        q6[i * 6 + i] = i % 2 == 0 ? 0.1 : 0.0;
        p6[i * 6 + i] = 1e8;
        z6[i] = 1.0 / static_cast<double>(i + 1);
    }
    const auto six = *LinearGaussianStateSpace::try_new(6, t6, z6, q6, std::vector<double>(6, 0.0), p6, 0.5);
    std::vector<double> values(60);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::sin(0.4 * static_cast<double>(k));
    const auto ending = [&](std::size_t informed, std::size_t length) {
        std::vector<double> y(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
        std::fill(y.begin() + static_cast<std::ptrdiff_t>(informed), y.end(), kNaN);
        return y;
    };
    // A regression whose rows are zero after step 35, observed all the same.
    std::vector<double> features(2 * 60);
    for (std::size_t k = 0; k < 60; ++k) features[2 * k] = k < 36 ? std::cos(0.3 * static_cast<double>(k)) : 0.0;
    for (std::size_t k = 0; k < 60; ++k) features[2 * k + 1] = k < 36 ? 1.0 : 0.0;
    const auto zero_rows =
        *LinearGaussianStateSpace::with_observation_rows(trend(), row_spans(features, 2));
    struct Row {
        const char* name;
        LinearGaussianStateSpace model;
        std::vector<double> y;
        std::size_t informed;
    };
    const std::vector<Row> rows = {
        {"trend, last value informative", trend(), ending(40, 40), 40},
        {"trend, one value", trend(), ending(1, 1), 1},
        {"trend, 25 missing at the end", trend(), ending(35, 60), 35},
        {"trend, every value missing", trend(), ending(0, 30), 0},
        {"trend, zero rows at the end", zero_rows, values, 36},
        {"six states, 25 missing at the end", six, ending(35, 60), 35},
        {"six states, every value missing", six, ending(0, 30), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto s = row.model.smooth(row.y);
        ASSERT_TRUE(s) << s.error().display();
        const auto& f = s->filter_result;
        const std::size_t n = row.model.dimension;
        const std::size_t from = row.informed == 0 ? 0 : row.informed - 1;
        for (std::size_t i = from * n; i < f.filtered_means.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(s->smoothed_means[i]), std::bit_cast<std::uint64_t>(f.filtered_means[i]))
                << "mean entry " << i;
        for (std::size_t i = from * n * n; i < f.filtered_covariances.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(s->smoothed_covariances[i]),
                      std::bit_cast<std::uint64_t>(f.filtered_covariances[i]))
                << "covariance entry " << i;
        // Before it the backward steps run: the smoothed variances there are smaller.
        if (from >= 1) {
            const std::size_t before = (from - 1) * n * n;
            EXPECT_LT(s->smoothed_covariances[before], f.filtered_covariances[before]);
        }
    }
}

// A level beside a block that decays by 0.85 and −0.35 a step under an initial variance of
// 1e32. Where no observation sees the block and nothing joins it to the level, its moments
// given the whole series are its filtered ones, which are its predicted ones; joined to
// the level through T, Q or P_0, or seen at one step, the observations tell about it and
// the backward steps give it moments of its own.
TEST(KalmanFilter, StatesNoObservationSeesKeepTheirFilteredMoments) {
    const auto system = [](double feed, double cross_q, double cross_p0) {
        return *LinearGaussianStateSpace::try_new(3, {1, feed, 0, 0, 0.5, 0.3, 0, 1, 0}, {1, 0, 0},
                                                  {0.5, cross_q, 0, cross_q, 1, 0, 0, 0, 0}, {0, 0, 0},
                                                  {1e2, cross_p0, 0, cross_p0, 1e32, 0, 0, 0, 1e32}, 1.0);
    };
    std::vector<double> y(60);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::sin(0.4 * static_cast<double>(k)) + 0.1 * k;
    std::vector<double> rows(3 * 60, 0.0);
    for (std::size_t k = 0; k < 60; ++k) rows[3 * k] = 1.0;
    rows[3 * 20 + 2] = 1e-3;  // the block's second coordinate, seen once
    struct Row {
        const char* name;
        LinearGaussianStateSpace model;
        bool unseen;
    };
    const std::vector<Row> cases = {
        {"decoupled", system(0.0, 0.0, 0.0), true},
        {"feeds the level", system(1e-20, 0.0, 0.0), false},
        {"shares process noise", system(0.0, 0.1, 0.0), false},
        {"correlated at the start", system(0.0, 0.0, 1e12), false},
        {"seen at one step", *LinearGaussianStateSpace::with_observation_rows(system(0.0, 0.0, 0.0), row_spans(rows, 3)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = c.model.smooth(y);
        ASSERT_TRUE(s) << s.error().display();
        const auto& f = s->filter_result;
        bool same = true;
        for (std::size_t t = 0; t + 1 < y.size(); ++t) {
            same = same && s->smoothed_means[t * 3 + 1] == f.filtered_means[t * 3 + 1];
            for (std::size_t j = 0; j < 3; ++j)
                same = same && s->smoothed_covariances[t * 9 + 3 + j] == f.filtered_covariances[t * 9 + 3 + j];
        }
        EXPECT_EQ(same, c.unseen);
    }
    // The decoupled block's log likelihood is the level's alone.
    const auto level = *LinearGaussianStateSpace::try_new(1, {1}, {1}, {0.5}, {0}, {1e2}, 1.0);
    EXPECT_EQ(system(0.0, 0.0, 0.0).filter(y)->log_likelihood, level.filter(y)->log_likelihood);
}

namespace {

// The rule unseen_coordinates answers, as first written: every pair rescanned until no
// coordinate is newly seen through one already seen. O(n³) on a chain of joins.
std::vector<bool> unseen_by_rescanning(const LinearGaussianStateSpace& model, std::span<const double> y) {
    const std::size_t n = model.dimension;
    std::vector<bool> unseen(n, true);
    for (std::size_t t = 0; t < y.size(); ++t) {
        if (std::isnan(y[t])) continue;
        const auto z = model.observation_row_at(t);
        for (std::size_t i = 0; i < n; ++i) unseen[i] = unseen[i] && z[i] == 0.0;
        if (!model.observation_rows) break;
    }
    const auto joined = [&](std::size_t i, std::size_t j) {
        return model.transition[i * n + j] != 0.0 || model.transition[j * n + i] != 0.0 ||
               model.process_covariance[i * n + j] != 0.0 || model.initial_covariance[i * n + j] != 0.0;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n && unseen[i]; ++j)
                if (!unseen[j] && joined(i, j)) {
                    unseen[i] = false;
                    changed = true;
                }
    }
    return unseen;
}

// A delay line x_{i+1} ← x_i of `line` coordinates, observed at its far end only, beside
// `apart` coordinates that nothing joins to it: every coordinate of the line is seen only
// through the one after it.
LinearGaussianStateSpace delay_line(std::size_t line, std::size_t apart) {
    const std::size_t n = line + apart;
    LinearGaussianStateSpace m;
    m.dimension = n;
    m.transition.assign(n * n, 0.0);
    m.process_covariance.assign(n * n, 0.0);
    m.initial_covariance.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) m.initial_covariance[i * n + i] = 1.0;
    for (std::size_t i = 0; i + 1 < line; ++i) m.transition[(i + 1) * n + i] = 1.0;
    for (std::size_t i = line; i < n; ++i) m.transition[i * n + i] = 0.5;
    m.process_covariance[0] = 1.0;
    m.observation.assign(n, 0.0);
    m.observation[line - 1] = 1.0;
    m.initial_mean.assign(n, 0.0);
    m.observation_variance = 1.0;
    return m;
}

}  // namespace

// Which coordinates nothing sees is a search from the observed ones over the joins: the
// same answer as rescanning every pair until nothing changes, on sparse random systems
// whose Q and P_0 join one way only where an entry is zero on one side (they are
// symmetric to a tolerance), with missing values and per-time rows; and a delay line of
// 2,000 coordinates seen at its far end, which the rescans took 18 s to answer.
TEST(KalmanFilter, UnseenCoordinatesAreThoseNoJoinsReachFromAnObservedOne) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> uniform;
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t n = 1 + rng() % 40;
        const double density = uniform(rng) / static_cast<double>(n);
        const auto sparse = [&](bool diagonal) {
            std::vector<double> m(n * n, 0.0);
            for (std::size_t k = 0; k < n * n; ++k)
                if (uniform(rng) < density || (diagonal && k / n == k % n)) m[k] = uniform(rng) - 0.5;
            return m;
        };
        LinearGaussianStateSpace m;
        m.dimension = n;
        m.transition = sparse(false);
        m.process_covariance = sparse(false);
        m.initial_covariance = sparse(true);
        m.initial_mean.assign(n, 0.0);
        m.observation_variance = 1.0;
        m.observation.assign(n, 0.0);
        m.observation[rng() % n] = 1.0;
        const std::size_t steps = rng() % 6;
        std::vector<double> y(steps, 1.0);
        for (double& v : y)
            if (uniform(rng) < 0.3) v = kNaN;
        if (trial % 2 == 1) {
            std::vector<double> rows(steps * n, 0.0);
            for (std::size_t t = 0; t < steps; ++t)
                if (uniform(rng) < 0.5) rows[t * n + rng() % n] = 1.0;
            ObservationRows per_time;
            per_time.count = steps;
            per_time.values = rows;
            m.observation_rows = per_time;
        }
        const auto got = detail::unseen_coordinates(m, y, nullptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, unseen_by_rescanning(m, y));
    }
    const std::vector<double> y = {1.0, 2.0};
    const auto short_line = delay_line(150, 30);
    EXPECT_EQ(*detail::unseen_coordinates(short_line, y, nullptr), unseen_by_rescanning(short_line, y));
    const auto got = detail::unseen_coordinates(delay_line(1990, 10), y, nullptr);
    ASSERT_TRUE(got);
    std::vector<bool> expected(2000, false);
    std::fill(expected.begin() + 1990, expected.end(), true);
    EXPECT_EQ(*got, expected);
}

// T = I with Q = 0: the state never moves, so the gains are the identity, nothing is
// left of the state once the next one is known, and every smoothed mean is the last
// filtered one.
TEST(KalmanFilter, StaticModel) {
    const auto model = *LinearGaussianStateSpace::try_new(2, {1, 0, 0, 1}, {1, 1}, {0, 0, 0, 0}, {0, 0},
                                                          {4, 1, 1, 2}, 0.5);
    const std::vector<double> y = {1.0, 2.0, kNaN, 1.5};
    const auto pass = model.square_root_pass(y, PassMode::Smooth);
    ASSERT_TRUE(pass);
    for (std::size_t t = 0; t < y.size(); ++t) {
        EXPECT_EQ(std::vector<double>(pass->gains.begin() + t * 4, pass->gains.begin() + t * 4 + 4),
                  (std::vector<double>{1, 0, 0, 1}));
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pass->conditional_roots[t * 8 + i], 0.0);
    }
    const auto s = model.smooth(y);
    ASSERT_TRUE(s);
    const std::size_t last = (y.size() - 1) * 2;
    for (std::size_t t = 0; t < y.size(); ++t)
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(s->smoothed_means[t * 2 + i], s->filter_result.filtered_means[last + i], 1e-12);
}

// T = 0 and Q = 0: the predicted covariance has rank 0, so no direction gets a gain
// and the conditional root is the current factor itself.
TEST(KalmanFilter, ZeroTransitionHasRankZeroPredictions) {
    const auto model = *LinearGaussianStateSpace::try_new(2, {0, 0, 0, 0}, {1, 0}, {0, 0, 0, 0}, {1, 2},
                                                          {4, 2, 2, 3}, 1.0);
    const auto pass = model.square_root_pass(std::vector<double>{1.0, kNaN}, PassMode::Sample);
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->predicted_covariances.empty() && pass->filtered_covariances.empty());
    for (const double j : pass->gains) EXPECT_EQ(j, 0.0);
    // Step 0 conditions on the initial factor chol(P0) = [[2, 0], [1, √2]].
    const std::vector<double> want = {2, 0, 0, 0, 1, std::sqrt(2.0), 0, 0};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(pass->conditional_roots[i], want[i]) << i;
    for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(pass->conditional_roots[i], 0.0) << i;
}

TEST(KalmanFilter, Failures) {
    const auto level = local_level();
    struct Row {
        const char* name;
        std::vector<double> y;
        Kind kind;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"infinite observation", {1.0, kInf}, Kind::NonFiniteValue,
         "observations may contain finite values or NaN for missing values, but not infinity"},
        {"filtered mean overflows at its time", {-1.7e308, 1.7e308}, Kind::NumericalFailure,
         "filtered state mean at index 1 contains a non-finite value"},
        {"log likelihood overflows", {1e300}, Kind::NumericalFailure, "total log likelihood is not finite"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = level.filter(row.y);
        ASSERT_FALSE(got);
        expect_error(got.error(), row.kind, row.message);
    }
}

// Whatever fails first inside the smoother or the draws, an input the filter refuses is
// refused by the forecast, the smoother and the draws alike. Before, the smoother and the
// draws named a backward conditional (made within a step before its update, and whose
// lists the filter checks only after its last step) at another step, or where the
// filter's recursion failed.
TEST(KalmanFilter, SmootherAndDrawsRefuseWhatTheFilterRefusesAlike) {
    std::vector<double> gaps(60), sine(40);
    for (std::size_t k = 0; k < gaps.size(); ++k)
        gaps[k] = k % 4 == 1 ? kNaN : std::sin(0.3 * static_cast<double>(k));
    for (std::size_t k = 0; k < sine.size(); ++k) sine[k] = std::sin(static_cast<double>(k));
    std::vector<double> roots(64, 0.0), diffuse(64, 0.0);
    for (std::size_t i = 0; i < 8; ++i) {
        roots[i * 9] = 2.0 + static_cast<double>(i);
        diffuse[i * 9] = 1e16;
    }
    struct Row {
        const char* name;
        LinearGaussianStateSpace model;
        std::vector<double> y;
        std::string message;
    };
    const std::vector<Row> rows = {
        // Unobserved states that explode: their covariances overflow in the filter's lists
        // before any step's factor does.
        {"covariances overflow",
         *LinearGaussianStateSpace::try_new(2, {0.9e5, -1.6e5, 0.26e5, -0.1e5}, {0, 0}, {0.7, 0, 0, 0.3}, {0, 0},
                                            {145, 0, 0, 145}, 1.0),
         gaps, "predicted state at index 32 contains a non-finite value"},
        // Roots near 4e7 without noise: the factor's rows keep their digits at any size (their
        // scales are carried apart), so the covariances are what leaves the range, at the
        // step where their entries pass 1e308.
        {"factor grows past the range",
         *LinearGaussianStateSpace::try_new(3, {0.4e7, 3.7e7, -1.3e7, 2.2e7, 0, 0, -1.3e7, 0, 1.7e7}, {0, 0, 0},
                                            std::vector<double>(9, 0.0), {0, 0, 0},
                                            {8e-4, 0, 0, 0, 8e-4, 0, 0, 0, 8e-4}, 1.0),
         gaps, "predicted state at index 20 contains a non-finite value"},
        {"observation beyond the noise",
         *LinearGaussianStateSpace::local_linear_trend(0.0, 0.0, 1e-12, 0.0, 0.0, 1e16, 1e16), sine,
         "initial covariance is too large for the observation variance at index 0: the predicted variance of the "
         "observation exceeds it more than 2^80-fold, beyond what the square-root recursion resolves"},
        {"explosive transition",
         *LinearGaussianStateSpace::try_new(8, roots, std::vector<double>(8, 1.0), std::vector<double>(64, 0.0),
                                            std::vector<double>(8, 0.0), diffuse, 1.0),
         sine, vornak_test::spread_refusal(6)},
        // The draws answered these three: they acted on the filter's verdict only past the
        // last informative value, and these are refused before it. A coordinate no
        // observation sees, with root 2 or 1.5: its variance overflows at index 511 or 874.
        {"unseen root 2", *LinearGaussianStateSpace::try_new(2, {0.9, 0, 0, 2.0}, {1, 0}, {1, 0, 0, 1}, {0, 0},
                                                             {1, 0, 0, 1}, 1.0),
         std::vector<double>(520, 0.5), "predicted state at index 511 contains a non-finite value"},
        {"unseen root 1.5", *LinearGaussianStateSpace::try_new(2, {0.9, 0, 0, 1.5}, {1, 0}, {1, 0, 0, 1}, {0, 0},
                                                               {1, 0, 0, 1}, 1.0),
         std::vector<double>(1100, 0.5), "predicted state at index 874 contains a non-finite value"},
        // A value 2^1033 of its predicted variance away: its log density is -inf.
        {"log likelihood -inf",
         *LinearGaussianStateSpace::try_new(1, {1.0}, {1.0}, {0.0}, {0.0}, {0x1p-1000}, 0x1p-1000),
         std::vector<double>(2, 0x1.2a05f2p+33), "total log likelihood is not finite"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto filtered = row.model.filter(row.y);
        ASSERT_FALSE(filtered);
        expect_error(filtered.error(), Kind::NumericalFailure, row.message);
        const auto forecast = row.model.forecast(row.y, 3);
        ASSERT_FALSE(forecast);
        expect_error(forecast.error(), Kind::NumericalFailure, row.message);
        const auto smoothed = row.model.smooth(row.y);
        ASSERT_FALSE(smoothed);
        expect_error(smoothed.error(), Kind::NumericalFailure, row.message);
        random::ChaCha8 gen(5);
        const auto drawn = row.model.sample_states_ffbs(row.y, gen);
        ASSERT_FALSE(drawn);
        expect_error(drawn.error(), Kind::NumericalFailure, row.message);
    }
}

// The pass is public: per-time rows or variances shorter than the series are refused
// even when the caller skipped the series check.
TEST(KalmanFilter, PassRefusesShortPerTimeData) {
    const std::vector<double> flat = {1, 0, 1, 0};
    const auto rows = row_spans(flat, 2);
    const auto with_rows = *LinearGaussianStateSpace::with_observation_rows(trend(), rows);
    const std::vector<double> y = {1, 2, 3};
    auto got = with_rows.square_root_pass(y, PassMode::Sample);
    ASSERT_FALSE(got);
    expect_error(got.error(), Kind::InvalidDimension, "observation row count has 2 entries; expected 3");

    auto with_variances = trend();
    ASSERT_TRUE(with_variances.set_observation_variances({1.0}));
    got = with_variances.square_root_pass(y, PassMode::Filter);
    ASSERT_FALSE(got);
    expect_error(got.error(), Kind::InvalidDimension, "observation variance count has 1 entries; expected 3");
}

TEST(KalmanFilter, FilterAndSmootherRefuseListsAboveTheSizeLimit) {
    const std::size_t n = 50;
    std::vector<double> eye(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1.0;
    const auto model = *LinearGaussianStateSpace::try_new(n, eye, std::vector<double>(n, 1.0), eye,
                                                          std::vector<double>(n, 0.0), eye, 1.0);
    const auto limit_text = [](std::uint64_t size, std::string_view label) {
        return fmt::format("{} would materialize {} values, above the safety limit of 25 million; reduce whichever "
                           "of its dimensions is large (chains, draws, series length, forecast horizon, or the "
                           "model's state, component or group size)",
                           label, size);
    };
    // 2·N·n² and 6·N·n² just above 25,000,000.
    const auto f = model.filter(std::vector<double>(5001, kNaN));
    ASSERT_FALSE(f);
    expect_error(f.error(), Kind::InvalidParameter, limit_text(25'005'000, "state-space filter"));
    const auto s = model.smooth(std::vector<double>(1667, kNaN));
    ASSERT_FALSE(s);
    expect_error(s.error(), Kind::InvalidParameter, limit_text(25'005'000, "state-space smoother"));
    EXPECT_EQ(f.error().display().rfind("invalid parameter: state-space filter would materialize", 0), 0u);
}

// Through the comparison of cut-offs, the state draws hold one list of N·n² values more
// than the smoother (the gains they keep, which the smoother writes its covariances over)
// and not the three of the Sample pass their refused routes made, which once stayed
// held through both smoothers beside what the comparison's check counts. Peaks of the
// bytes held, in units of N·n² values: with that pass held, the draws' exceeded the
// smoother's by 4.3 to 6.6; without it, by 1.2 to 1.6. Both are measured on one thread:
// with more, where the pipeline's helpers size its lists depends on when they run, and
// a peak moves by up to 0.7 of a list between runs.
//
// Both stay within the 9·N·n² values the check counts and an allowance for what is no
// list of N·n², measured at 60 to 1,920 values: 9·n + 2 values a step beyond the nine
// lists (means, the path drawn, per-step records) and some 110·n² + 800 whatever the
// length (buffers and matrices of the state's size). The allowance, 10·(n + 1) values a
// step and 150·n², comes to 2.9 lists at 120 values of 7 states (the draws held 2.4) and
// 1.07 at 1,920 values of 11 (0.9 held): one list more fails at both.
TEST(KalmanFilter, DrawsThroughTheComparisonOfCutOffsHoldWhatItsCheckCounts) {
    const auto doc = vornak_test::read_json_fixture("left_out_spread.json");
    // Answered through the comparison over 120 values, and refused after it over 1,920.
    const std::pair<const char*, int> cases[] = {{"rank-one process covariance at mixed scales, seed 1225, n = 7", 4},
                                                 {"rank-one process covariance at mixed scales, seed 1119, n = 11", 64}};
    for (const auto& [name, times] : cases) {
        SCOPED_TRACE(name);
        const auto& value = vornak_test::member(doc, name);
        const auto model = vornak_test::fixture_model(name, value);
        const auto once = vornak_test::numbers(vornak_test::member(value, "y"));
        std::vector<double> y;
        for (int r = 0; r < times; ++r) y.insert(y.end(), once.begin(), once.end());
        const double steps = static_cast<double>(y.size()), n = static_cast<double>(model.dimension);
        const double list = steps * n * n * sizeof(double);
        const double allowed = (9.0 * steps * n * n + 10.0 * steps * (n + 1.0) + 150.0 * n * n) * sizeof(double);
        const auto held = [&](const auto& call) {
            const std::size_t start = vornak_test::g_held.load();
            vornak_test::g_peak_held.store(start);
            call();
            return static_cast<double>(vornak_test::g_peak_held.load() - start);
        };
        const double smoother = held([&] { (void)vornak_test::in_arena(1, [&] { return model.smooth(y); }); });
        const double draws = held([&] {
            (void)vornak_test::in_arena(1, [&] {
                random::ChaCha8 gen(3);
                return model.sample_states_ffbs(y, gen);
            });
        });
        EXPECT_LE(draws, allowed) << draws / list << " lists";
        EXPECT_LE(smoother, allowed) << smoother / list << " lists";
        EXPECT_LT(draws, smoother + 2.0 * list);
        EXPECT_GT(smoother, 8.0 * list);  // the comparison was made
    }
}

// A kept workspace and pass: every Sample-mode pass after the first allocates nothing.
TEST(KalmanFilter, SampleModePassWithAKeptWorkspaceAllocatesNothing) {
    // A two-state model (sizes fixed at compile time) with per-time rows and variances,
    // and a six-state one (sizes known at run time) long enough to settle; the pass and
    // the whole state draw, each repeated with the buffers of the first call.
    const std::vector<double> flat = {1, 0.5, 1, -0.5, 1, 2, 1, 0};
    const auto rows = row_spans(flat, 2);
    auto varying = *LinearGaussianStateSpace::with_observation_rows(trend({0.2, 0, 0, 0}), rows);
    ASSERT_TRUE(varying.set_observation_variances({1, 2, 3, 4}));
    const std::size_t n = 6;
    std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        t[i * n + i] = 0.9;
        if (i + 1 < n) t[i * n + i + 1] = 0.1;
        q[i * n + i] = 0.1 * static_cast<double>(i + 1);
        p0[i * n + i] = 2.0;
    }
    const auto wide = *LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 1.0), q,
                                                         std::vector<double>(n, 0.0), p0, 0.5);
    std::vector<double> long_series(200);
    for (std::size_t i = 0; i < long_series.size(); ++i) long_series[i] = std::sin(0.1 * static_cast<double>(i));
    long_series[50] = kNaN;
    // Its states after the last value are drawn forward through the transition.
    std::vector<double> ending_in_a_gap = long_series;
    std::fill(ending_in_a_gap.end() - 30, ending_in_a_gap.end(), kNaN);

    const struct {
        const char* name;
        const LinearGaussianStateSpace& model;
        std::vector<double> y;
    } cases[] = {{"two states, per-time rows and variances", varying, {1.0, kNaN, 2.0, 2.5}},
                 {"two states ending in a gap", varying, {1.0, kNaN, 2.0, kNaN}},
                 {"six states", wide, long_series},
                 {"six states ending in a gap", wide, ending_in_a_gap}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassWorkspace ws;
        SquareRootPass pass;
        ASSERT_TRUE(c.model.square_root_pass_into(c.y, PassMode::Sample, ws, pass));
        const SquareRootPass first = pass;
        random::ChaCha8 gen(4);
        std::vector<double> path;
        ASSERT_TRUE(c.model.sample_states_ffbs_into(c.y, gen, ws, pass, path));
        const long before = vornak_test::t_allocations;
        for (int rep = 0; rep < 3; ++rep) {
            ASSERT_TRUE(c.model.square_root_pass_into(c.y, PassMode::Sample, ws, pass));
            ASSERT_TRUE(c.model.sample_states_ffbs_into(c.y, gen, ws, pass, path));
        }
        EXPECT_EQ(vornak_test::t_allocations - before, 0);
        EXPECT_EQ(pass.gains, first.gains);
        EXPECT_EQ(pass.conditional_roots, first.conditional_roots);
        EXPECT_EQ(pass.filtered_means, first.filtered_means);
    }
}

// ---------------------------------------------------------------- forecast

TEST(StateSpaceForecast, FromTheInitialStateAndEmptyHorizons) {
    const auto model = trend();
    const auto fc = model.forecast({}, 2);
    ASSERT_TRUE(fc);
    // T m0 and T P0 Tᵀ + Q, the latter from the factor that the recursion carries on: to rounding.
    EXPECT_EQ(std::vector<double>(fc->state_means.begin(), fc->state_means.begin() + 2), (std::vector<double>{0, 0}));
    const std::vector<double> first = {4.2, 1, 1, 1.01};
    for (std::size_t k = 0; k < first.size(); ++k) EXPECT_DOUBLE_EQ(fc->state_covariances[k], first[k]) << "entry " << k;

    const auto none = model.forecast(std::vector<double>{1.0, 2.0}, 0);
    ASSERT_TRUE(none);
    for (const auto* list : {&none->state_means, &none->state_covariances, &none->observation_means,
                             &none->observation_variances, &none->observation_covariance,
                             &none->cumulative_observation_means, &none->cumulative_observation_variances})
        EXPECT_TRUE(list->empty());

    const std::vector<double> flat = {1, 0};
    const auto rows = row_spans(flat, 2);
    const auto varying = *LinearGaussianStateSpace::with_observation_rows(trend(), rows);
    const auto refused = varying.forecast(std::vector<double>{1.0}, 0);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), Kind::InvalidParameter,
                 "future observation rows are required for a time-varying design");
}

// Local level: state variances grow by q per step; Cov(y_s, y_k) = P_s for s < k.
TEST(StateSpaceForecast, LocalLevelMoments) {
    const double q = 0.5, h = 1.0;
    const auto fc = local_level(q, h, 3.0, 2.0).forecast({}, 3);
    ASSERT_TRUE(fc);
    // The state and observation moments come from the state's factor, √2.5 and on: to rounding.
    const std::vector<double> p = {2.5, 3.0, 3.5};
    ASSERT_EQ(fc->state_covariances.size(), p.size());
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_DOUBLE_EQ(fc->state_covariances[k], p[k]) << "step " << k;
    const std::vector<double> joint = {3.5, 2.5, 2.5, 2.5, 4.0, 3.0, 2.5, 3.0, 4.5};
    for (std::size_t k = 0; k < joint.size(); ++k)
        EXPECT_DOUBLE_EQ(fc->observation_covariance[k], joint[k]) << "entry " << k;
    EXPECT_DOUBLE_EQ(fc->cumulative_observation_variances[1], 3.5 + 4.0 + 2 * 2.5);
    EXPECT_EQ(fc->cumulative_observation_means, (std::vector<double>{3, 6, 9}));
}

TEST(StateSpaceForecast, Failures) {
    struct Row {
        const char* name;
        LinearGaussianStateSpace model;
        std::vector<double> row;  // one future row, or the constant design when empty
        std::size_t steps;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"state overflows", *LinearGaussianStateSpace::try_new(1, {2}, {1}, {0}, {1e308}, {1}, 1), {}, 1,
         "forecast state at index 0 contains a non-finite value"},
        {"observation mean overflows", local_level(0.5, 1.0, 1e308), {10}, 1,
         "forecast observation moments at step 0 are invalid"},
        {"running variance overflows", local_level(0.0, 1.0, 0.0, 1.5e308), {}, 2,
         "cumulative forecast moments through step 1 are invalid"},
        {"horizon too large to represent", local_level(), {}, std::size_t{1} << 32,
         "a forecast of 4294967296 steps is too large to represent; reduce the horizon"},
        {"horizon above the size limit", local_level(), {}, 5001,
         "state-space forecast would materialize 25010001 values, above the safety limit of 25 million; reduce "
         "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
         "state, component or group size)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<std::span<const double>> future(r.row.empty() ? 0 : r.steps, std::span<const double>(r.row));
        const auto got = r.row.empty() ? r.model.forecast({}, r.steps)
                                       : r.model.forecast_with_observation_rows({}, future);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, r.message);
        EXPECT_EQ(got.error().kind, r.message.starts_with("forecast") || r.message.starts_with("cumulative")
                                        ? Kind::NumericalFailure
                                        : Kind::InvalidParameter);
    }
    const std::vector<double> short_row = {1};
    const std::vector<std::span<const double>> bad(1, short_row);
    const auto got = trend().forecast_with_observation_rows({}, bad);
    ASSERT_FALSE(got);
    expect_error(got.error(), Kind::InvalidDimension, "observation row has 1 entries; expected 2");
}

// The largest horizon the size limit lets through for one state.
TEST(StateSpaceForecast, HorizonAtTheSizeLimitPasses) {
    const auto fc = local_level().forecast(std::vector<double>{1.0}, 5000);
    ASSERT_TRUE(fc) << fc.error().display();
    EXPECT_EQ(fc->observation_covariance.size(), 25'000'000u);
}

TEST(GaussianInterval, LevelsAndLengths) {
    const auto b = gaussian_interval(std::vector<double>{0.0, 10.0, 5.0}, std::vector<double>{1.0, 4.0}, 0.95);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->first.size(), 2u);
    EXPECT_NEAR(b->second[0], 1.959964, 1e-6);
    EXPECT_NEAR(b->first[1], 10.0 - 2 * 1.959964, 1e-6);
    const auto narrow = gaussian_interval(std::vector<double>{3.0}, std::vector<double>{2.0}, 1e-300);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->first[0], 3.0);
    EXPECT_EQ(narrow->second[0], 3.0);
    for (const double level : {1.0, 0.0, -0.5, kNaN, kInf}) {
        const auto refused = gaussian_interval(std::vector<double>{0.0}, std::vector<double>{1.0}, level);
        ASSERT_FALSE(refused) << level;
        expect_error(refused.error(), Kind::InvalidParameter, "level must be finite and strictly between 0 and 1");
    }
}
