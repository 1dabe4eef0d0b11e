// Systems seen weakly through their per-time rows before a later row sees them. The
// backward conditionals choose which directions of x_{t+1} to condition on by a balance
// against the observation noise; judged against the weak rows' own noise alone, every
// direction was dropped once their update fell below rounding, and the smoothed moments of
// the early states came back as the filtered ones, though every later value still sees
// those states (see NextInformative). The references (weak_rows.json, from
// make_weak_row_fixtures.py) are the posterior of x_0 as a static regression in 200
// digits for the systems without process noise, and de Jong's backward recursion in 120
// digits for the one with a noisy level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "state_space/backward.hpp"
#include "state_space/model.hpp"
#include "support/quad_reference.hpp"
#include "support/reference.hpp"
#include "support/state_space_fixture.hpp"

using namespace vornak;
using namespace vornak::state_space;
using vornak_test::worst_at_own_scale;

namespace {

struct Case : vornak_test::SystemInputs {
    std::vector<std::size_t> steps;
    std::vector<double> smoothed_means, smoothed_covariances;
};

const vornak::json::Value& document() {
    static const vornak::json::Value doc = vornak_test::read_json_fixture("weak_rows.json");
    return doc;
}

std::vector<double> field(const std::string& name, const std::string& key) {
    return vornak_test::numbers(vornak_test::member(vornak_test::member(document(), name), key));
}

Case load(const std::string& name) {
    Case c;
    static_cast<vornak_test::SystemInputs&>(c) =
        vornak_test::system_inputs(name, vornak_test::member(document(), name));
    for (const double t : field(name, "steps")) c.steps.push_back(static_cast<std::size_t>(t));
    c.smoothed_means = field(name, "smoothed_means");
    c.smoothed_covariances = field(name, "smoothed_covariances");
    return c;
}

// The smoother's answer at each entry's own scale against a reference kept at c.steps.
double smoothed_error(const Case& c, const std::vector<double>& means, const std::vector<double>& covariances) {
    const auto got = c.model().smooth(c.y);
    if (!got) {
        ADD_FAILURE() << got.error().message;
        return std::numeric_limits<double>::infinity();
    }
    return worst_at_own_scale(got->smoothed_means, got->smoothed_covariances, means, covariances, c.n, c.steps);
}

}  // namespace

// An AR(5) block without noise (roots 0.94 to 0.10, P₀ up to 2.7e12·h) whose rows before
// t = 84 are the report's row scaled to a largest entry of 10^-k, every k from 0 to 300,
// exactly zero, and the report's own rows of 1e-77; from t = 84 on it is seen above the
// noise. From k = 21 on the exact answer is that of zero rows to 3e-16. Worst measured
// 7.7e-8 at any k, which is also the zero rows' error: the early states are reached back
// through the decaying modes. Before, the error rose with k from 2.4e-6 at k = 6 and
// 1.9 at k = 18 to 3.4e4 from k = 21 on, the first coordinate's smoothed variance at
// t = 41 4.71e5 for an exact 13.7.
TEST(WeakRowsBeforeSeen, EarlyRowsAtAnyScaleKeepTheReferenceAnswer) {
    const std::string name = "ar5_rows_below_rounding_then_seen";
    constexpr double kBound = 1e-6;
    Case c = load(name);
    const std::size_t n = c.n;
    const auto first_seen = static_cast<std::size_t>(field(name, "first_seen")[0]);
    const auto early = field(name, "early_row");
    const auto beyond = static_cast<int>(field(name, "beyond")[0]);
    const auto last_k = static_cast<int>(field(name, "last_k")[0]);
    ASSERT_EQ(early.size(), n);
    ASSERT_EQ(c.rows.size(), c.y.size() * n);

    // The report's rows, whose answer is that of zero rows.
    EXPECT_LE(smoothed_error(c, c.smoothed_means, c.smoothed_covariances), kBound) << "the report's rows";

    // The early rows as the script makes them: early_row times 10^-k rounded once.
    const auto with_early_rows = [&](const double* scale) {
        for (std::size_t t = 0; t < first_seen; ++t)
            for (std::size_t j = 0; j < n; ++j) c.rows[t * n + j] = scale ? early[j] * *scale : 0.0;
    };
    const auto power_of_ten = [](int k) { return std::stod("1e-" + std::to_string(k)); };
    for (const double k : field(name, "sweep")) {
        SCOPED_TRACE("k = " + std::to_string(static_cast<int>(k)));
        const double scale = power_of_ten(static_cast<int>(k));
        with_early_rows(&scale);
        const auto key = std::to_string(static_cast<int>(k));
        EXPECT_LE(smoothed_error(c, field(name, "sweep_smoothed_means_" + key),
                                 field(name, "sweep_smoothed_covariances_" + key)),
                  kBound);
    }
    double worst = 0.0;
    int worst_k = -1;
    for (int k = beyond; k <= last_k; ++k) {
        const double scale = power_of_ten(k);
        with_early_rows(&scale);
        const double error = smoothed_error(c, c.smoothed_means, c.smoothed_covariances);
        if (!(error <= worst)) {
            worst = error;
            worst_k = k;
        }
    }
    EXPECT_LE(worst, kBound) << "k = " << worst_k;
    with_early_rows(nullptr);
    EXPECT_LE(smoothed_error(c, c.smoothed_means, c.smoothed_covariances), kBound) << "zero rows";
}

// The same weakness from the variances alone: the later rows' z at every value, the early
// values' noise h·10^2k and their values y·10^k, whose posterior is that of the rows
// 10^-k·z under h, against the 113-bit reference of that system. A pass over one row
// judges its steps against the finest later noise as one over per-time rows does.
TEST(WeakRowsBeforeSeen, EarlyVariancesAtAnyScaleKeepTheReferenceAnswer) {
    const std::string name = "ar5_rows_below_rounding_then_seen";
    constexpr double kBound = 1e-6;
    const Case c = load(name);
    const std::size_t n = c.n, steps = c.y.size();
    const auto first_seen = static_cast<std::size_t>(field(name, "first_seen")[0]);
    const std::vector<double> z(c.rows.begin() + static_cast<std::ptrdiff_t>(first_seen * n),
                                c.rows.begin() + static_cast<std::ptrdiff_t>((first_seen + 1) * n));
    const auto base = LinearGaussianStateSpace::try_new(n, c.transition, z, c.process_covariance, c.initial_mean,
                                                        c.initial_covariance, c.observation_variance);
    ASSERT_TRUE(base) << base.error().message;
    for (const int k : {0, 6, 12, 18, 40, 77}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const double scale = std::stod("1e" + std::to_string(k));
        std::vector<double> y = c.y, variances(steps, c.observation_variance), rows;
        for (std::size_t t = 0; t < steps; ++t) {
            for (std::size_t j = 0; j < n; ++j) rows.push_back(t < first_seen ? z[j] / scale : z[j]);
            if (t >= first_seen) continue;
            y[t] = c.y[t] * scale;
            variances[t] = c.observation_variance * scale * scale;
        }
        auto model = *base;
        ASSERT_TRUE(model.set_observation_variances(std::move(variances)));
        const auto got = model.smooth(y);
        ASSERT_TRUE(got) << got.error().message;
        const auto want = vornak_test::quad_reference(n, c.transition, z, c.process_covariance, c.initial_mean,
                                                      c.initial_covariance, c.observation_variance, rows, c.y);
        EXPECT_LE(worst_at_own_scale(got->smoothed_means, got->smoothed_covariances, want.smoothed_means,
                                     want.smoothed_covariances, n),
                  kBound);
    }
}

// Two AR(4) blocks without noise, rows scaled by 7e-49 until t = 111 (worst measured
// 1.7e-8; before, 2.1e-2), and a level with noise beside a period-6 seasonal without noise
// and two coefficients, rows scaled by 1e-164 until t = 63, nine values missing (worst
// 1.2e-10; before, 2.7e10: the seasonal's early states kept their diffuse filtered
// spread). Each also at inputs rescaled by 2^±97, bit for bit, and on one thread and on
// three.
TEST(WeakRowsBeforeSeen, SystemsKeepTheReferenceAnswer) {
    const struct {
        const char* name;
        double bound;
    } rows[] = {
        {"two_ar4_rows_below_rounding", 1e-6},
        {"level_seasonal_regressors_rows_below_rounding", 1e-8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Case c = load(row.name);
        EXPECT_LE(smoothed_error(c, c.smoothed_means, c.smoothed_covariances), row.bound);

        const auto base = c.model().smooth(c.y);
        ASSERT_TRUE(base) << base.error().message;
        for (const int k : {-97, 97}) {
            SCOPED_TRACE("2^" + std::to_string(k));
            const auto got = c.model(k).smooth(c.series(k));
            ASSERT_TRUE(got) << got.error().message;
            ASSERT_EQ(got->smoothed_means.size(), base->smoothed_means.size());
            ASSERT_EQ(got->smoothed_covariances.size(), base->smoothed_covariances.size());
            for (std::size_t i = 0; i < base->smoothed_means.size(); ++i)
                ASSERT_EQ(got->smoothed_means[i], std::ldexp(base->smoothed_means[i], k)) << "mean " << i;
            for (std::size_t i = 0; i < base->smoothed_covariances.size(); ++i)
                ASSERT_EQ(got->smoothed_covariances[i], std::ldexp(base->smoothed_covariances[i], 2 * k))
                    << "covariance " << i;
        }
        vornak_test::expect_same_bits_on_any_thread_count(c.model(), c.y);
    }
}

namespace {

// Passes that make the list of finest noises whatever the rows, while it lives.
struct FinestListAlways {
    FinestListAlways() { detail::set_finest_list_always(true); }
    ~FinestListAlways() { detail::set_finest_list_always(false); }
    FinestListAlways(const FinestListAlways&) = delete;
    FinestListAlways& operator=(const FinestListAlways&) = delete;
};

std::vector<double> diagonal(std::initializer_list<double> d) {
    const std::size_t n = d.size();
    std::vector<double> m(n * n, 0.0);
    std::size_t i = 0;
    for (const double v : d) m[i * n + i] = v, ++i;
    return m;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// Where every step has one row and one variance, the next informative step's noise is the
// finest from each step on and the pass makes no list of them: its answer is the list's,
// bit for bit, on every form (decaying, rotating, companion, Jordan, dense, on the unit
// circle, a diffuse start, a state past four coordinates for the pipeline), with rows and
// variances given per time, missing values among them.
TEST(FinestNoise, OneRowAndVarianceGiveTheListsAnswer) {
    const double c = std::cos(0.7) * 0.8, s = std::sin(0.7) * 0.8;
    struct Form {
        const char* name;
        std::size_t n;
        std::vector<double> t, z, q;
        double p0;
    };
    const Form forms[] = {
        {"decaying roots", 3, diagonal({1.0, 0.5, 0.9}), {1.0, 1.0, 0.5}, diagonal({0.1, 0.0, 0.2}), 1.0},
        {"rotation", 3, {1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c}, {1.0, 1.0, 0.0}, diagonal({0.1, 0.0, 0.0}), 1.0},
        {"companion", 4, {1.0, 0.0, 0.0, 0.0, 0.0, 1.2, -0.3, 0.05, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0},
         {1.0, 1.0, 0.0, 0.0}, diagonal({0.1, 0.0, 0.0, 0.0}), 1e6},
        {"jordan", 2, {0.8, 1.0, 0.0, 0.8}, {1.0, 0.0}, diagonal({0.0, 0.0}), 1e3},
        {"dense", 3, {0.5, 0.3, -0.2, 0.1, 0.6, 0.25, -0.3, 0.2, 0.4}, {1.0, -0.5, 2.0}, diagonal({0.3, 0.0, 0.0}), 1.0},
        {"unit circle", 4, {1.0, 0.0, 0.0, 0.0, 0.0, -1.0, -1.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0},
         {1.0, 1.0, 0.0, 0.0}, diagonal({0.1, 0.0, 0.0, 0.0}), 1e12},
        {"pipeline", 6, diagonal({1.0, 0.9, 0.7, -0.5, 0.3, 0.95}), {1.0, 1.0, 0.5, 1.0, 0.0, 2.0},
         diagonal({0.1, 0.2, 0.0, 0.0, 0.0, 0.2}), 1e8},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const std::size_t n = form.n, steps = 240;
        std::vector<double> p0(n * n, 0.0), m0(n, 0.0), y(steps);
        for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = form.p0 * (1.0 + 0.1 * static_cast<double>(i));
        random::ChaCha8 gen(n * 7 + 1);
        for (std::size_t k = 0; k < steps; ++k)
            y[k] = k % 17 == 5 || (k >= 100 && k < 110) ? std::nan("") : random::standard_normal(gen);
        const auto base = LinearGaussianStateSpace::try_new(n, form.t, form.z, form.q, m0, p0, 0.7);
        ASSERT_TRUE(base) << base.error().message;
        std::vector<std::span<const double>> rows(steps, std::span<const double>(form.z));
        for (const bool per_time_rows : {true, false}) {
            for (const bool per_time_variances : {true, false}) {
                if (!per_time_rows && !per_time_variances) continue;
                SCOPED_TRACE(testing::Message() << "rows " << per_time_rows << ", variances " << per_time_variances);
                auto model = per_time_rows ? *LinearGaussianStateSpace::with_observation_rows(*base, rows) : *base;
                if (per_time_variances) {
                    ASSERT_TRUE(model.set_observation_variances(std::vector<double>(steps, 0.7)));
                }
                const auto without = model.smooth(y);
                random::ChaCha8 draw_without(5), draw_with(5);
                const auto path_without = model.sample_states_ffbs(y, draw_without);
                const FinestListAlways always;
                const auto with = model.smooth(y);
                const auto path_with = model.sample_states_ffbs(y, draw_with);
                ASSERT_TRUE(without && with && path_without && path_with);
                EXPECT_TRUE(same_bits(with->smoothed_means, without->smoothed_means));
                EXPECT_TRUE(same_bits(with->smoothed_covariances, without->smoothed_covariances));
                ASSERT_EQ(path_with->size(), path_without->size());
                for (std::size_t k = 0; k < path_with->size(); ++k)
                    EXPECT_TRUE(same_bits((*path_with)[k], (*path_without)[k])) << "state " << k;
            }
        }
    }
}
