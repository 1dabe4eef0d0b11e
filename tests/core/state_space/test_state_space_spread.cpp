// What the recursion does with a spread its orthogonalisations leave out at their rank
// cut-off. The cut-off is relative to each stacked row's scale, so rows far beyond the
// noise (diffuse starts, unseen blocks at 1e22 and 1e32, process covariances of rank one
// and two whose coordinates run from 1e-10 to 1e10) leave out spreads of the noise's own
// size. Where no observation, now or later through the transition, sees such a spread,
// the answer is exact and must be given; where one sees it (the explosive roots, a delay
// line, the mixed scales, whose smoothed moments came back off by up to 4.8e-3 of their
// standard deviations without the refusal), the answer is lost and the series must be
// refused. The references (left_out_spread.json, from
// make_spread_fixtures.py) are the covariance-form filter and smoother in 120-digit
// arithmetic (300 for the explosive roots), each case well conditioned. The explosive
// refusals of singular_smoother.json ("beyond_resolution_at") stay pinned by
// test_state_space_singular.cpp; one of them, the roots 2 to 9 at 1e16 over 40 values,
// comes back here as the refusal the rule must keep beside those it must drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"
#include "support/kalman_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;

namespace {

using Kind = StateSpaceError::Kind;

enum class Expect { Answered, Refused };

struct SpreadCase {
    std::string name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
    std::vector<double> means{};        // smoothed means of x_1 … x_N, flat
    std::vector<double> covariances{};  // their covariances, flat
    std::vector<std::vector<std::size_t>> blocks{};  // coordinates nothing couples to the others
    double log_likelihood = 0.0;
    Expect expect = Expect::Answered;
    bool explosive_unseen = false;
    std::size_t earlier_refused_at = 0;  // where the earlier rule refused the series
    double mean_tolerance = 0.0;         // in standard deviations (see kMeanTolerance)
    std::vector<double> forecast_rows{};       // future observation rows, for the cases answered in Schur coordinates
    std::vector<double> forecast_means{};      // their observation means
    std::vector<double> forecast_variances{};  // and variances
};

// A log likelihood within 1e-9 of its magnitude, or of 1 where that is smaller.
constexpr double kLogLikelihoodTolerance = 1e-9;
// A smoothed mean within 1e-6 of its standard deviation, or of 1e-12 of the largest mean
// of its state where the standard deviation is below that: the data pin some
// coordinates (a regression coefficient, a coordinate at 1e-10 beside one at 1e10) far
// below the scale of the state, where double precision keeps only the rounding of the
// whole state.
constexpr double kMeanTolerance = 1e-6;
constexpr double kMeanFloor = 1e-12;
// A smoothed covariance entry within 1e-6 of the largest entry of its block: the smoother
// keeps some 7 digits of the covariances of a diffuse start's early states (4.5e-7 over
// the structural systems the earlier rule answered too, with the same bits).
constexpr double kCovarianceTolerance = 1e-6;

Expect parse_expect(const std::string& name, const std::string& text) {
    if (text == "answered") return Expect::Answered;
    if (text == "refused") return Expect::Refused;
    throw std::runtime_error(name + ": unknown expectation " + text);
}

std::vector<SpreadCase> load_cases() {
    using vornak_test::has_member;
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<SpreadCase> out;
    const auto doc = vornak_test::read_json_fixture("left_out_spread.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        const auto n = static_cast<std::size_t>(field("n")[0]);
        auto model = vornak_test::fixture_model(name, value);
        SpreadCase c{.name = name, .model = std::move(model), .y = field("y")};
        if (has_member(value, "observation_rows")) {
            const auto flat = field("observation_rows");
            std::vector<std::span<const double>> rows;
            for (std::size_t t = 0; t < c.y.size(); ++t) rows.emplace_back(flat.data() + t * n, n);
            auto varying = LinearGaussianStateSpace::with_observation_rows(std::move(c.model), rows);
            if (!varying) throw std::runtime_error(name + ": " + varying.error().display());
            c.model = std::move(*varying);
        }
        c.means = field("smoothed_means");
        c.covariances = field("smoothed_covariances");
        c.log_likelihood = field("log_likelihood")[0];
        for (const auto& block : member(value, "blocks").items) {
            std::vector<std::size_t> coordinates;
            for (const double i : numbers(block)) coordinates.push_back(static_cast<std::size_t>(i));
            c.blocks.push_back(std::move(coordinates));
        }
        c.expect = parse_expect(name, member(value, "expect").text);
        c.explosive_unseen = has_member(value, "explosive_unseen");
        if (has_member(value, "earlier_rule_refused_at"))
            c.earlier_refused_at = static_cast<std::size_t>(field("earlier_rule_refused_at")[0]);
        c.mean_tolerance = has_member(value, "mean_tolerance") ? field("mean_tolerance")[0] : kMeanTolerance;
        if (has_member(value, "forecast_rows")) {
            c.forecast_rows = field("forecast_rows");
            c.forecast_means = field("forecast_means");
            c.forecast_variances = field("forecast_variances");
        }
        out.push_back(std::move(c));
    }
    return out;
}

const std::vector<SpreadCase>& cases() {
    static const std::vector<SpreadCase> all = load_cases();
    return all;
}

// The cases a group holds: the explosive unseen block only in its own test.
std::vector<const SpreadCase*> group(Expect expect) {
    std::vector<const SpreadCase*> out;
    for (const auto& c : cases())
        if (c.expect == expect && !c.explosive_unseen) out.push_back(&c);
    return out;
}

const SpreadCase& explosive_unseen_case() {
    for (const auto& c : cases())
        if (c.explosive_unseen) return c;
    throw std::runtime_error("left_out_spread.json has no explosive unseen case");
}

// What every spread refusal's text starts with.
const std::string kSpreadRefusal = vornak_test::spread_refusal(0).substr(0, vornak_test::spread_refusal(0).find("0:"));

// The smoother's answer against the reference, in the model's units times `unit`.
void expect_reference_moments(const SpreadCase& c, const KalmanSmootherResult& got, double unit = 1.0) {
    const std::size_t n = c.model.dimension;
    const std::size_t steps = c.y.size();
    const double ll_shift = static_cast<double>(steps) * std::log(unit);  // a change of units moves the density
    EXPECT_NEAR(got.filter_result.log_likelihood, c.log_likelihood - ll_shift,
                kLogLikelihoodTolerance * std::max(1.0, std::abs(c.log_likelihood - ll_shift)));
    ASSERT_EQ(got.smoothed_means.size(), steps * n);
    ASSERT_EQ(got.smoothed_covariances.size(), steps * n * n);
    for (std::size_t t = 0; t < steps; ++t) {
        const double* mean = c.means.data() + t * n;
        const double* cov = c.covariances.data() + t * n * n;
        double largest_mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) largest_mean = std::max(largest_mean, std::abs(mean[i]));
        for (std::size_t i = 0; i < n; ++i) {
            const double sd = std::sqrt(std::max(cov[i * n + i], 0.0));
            const double tolerance = c.mean_tolerance * std::max(sd, kMeanFloor * largest_mean) * unit;
            ASSERT_NEAR(got.smoothed_means[t * n + i], unit * mean[i], tolerance)
                << "time " << t << " coordinate " << i << " (standard deviation " << sd << ")";
        }
        // Each entry against the largest of its block; across two blocks, against the
        // geometric mean of theirs.
        std::vector<double> block_scale(c.blocks.size(), 0.0);
        std::vector<std::size_t> block_of(n, 0);
        for (std::size_t b = 0; b < c.blocks.size(); ++b)
            for (const std::size_t i : c.blocks[b]) {
                block_of[i] = b;
                for (const std::size_t j : c.blocks[b])
                    block_scale[b] = std::max(block_scale[b], std::abs(cov[i * n + j]));
            }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                const double scale = std::sqrt(block_scale[block_of[i]] * block_scale[block_of[j]]);
                ASSERT_NEAR(got.smoothed_covariances[(t * n + i) * n + j], unit * unit * cov[i * n + j],
                            kCovarianceTolerance * scale * unit * unit)
                    << "time " << t << " entry " << i << ", " << j;
            }
    }
}

// The case's model and series with state, series and noise in units `unit` times the
// fixture's.
std::pair<LinearGaussianStateSpace, std::vector<double>> in_units(const SpreadCase& c, double unit) {
    auto model = c.model;
    for (double& v : model.process_covariance) v *= unit * unit;
    for (double& v : model.initial_covariance) v *= unit * unit;
    for (double& v : model.initial_mean) v *= unit;
    model.observation_variance *= unit * unit;
    std::vector<double> y = c.y;
    for (double& v : y) v *= unit;
    return {std::move(model), std::move(y)};
}

void expect_answered(const SpreadCase& c) {
    const auto filtered = c.model.filter(c.y);
    ASSERT_TRUE(filtered.has_value()) << filtered.error().display() << " (the earlier rule refused it at index "
                                      << c.earlier_refused_at << ")";
    EXPECT_NEAR(filtered->log_likelihood, c.log_likelihood,
                kLogLikelihoodTolerance * std::max(1.0, std::abs(c.log_likelihood)));
    const auto smoothed = c.model.smooth(c.y);
    ASSERT_TRUE(smoothed.has_value()) << smoothed.error().display();
    expect_reference_moments(c, *smoothed);
    // The draws answer too, each state within a few standard deviations of its smoothed
    // mean: a path drawn in other coordinates and brought back wrongly would not be.
    random::ChaCha8 gen(5);
    const auto drawn = c.model.sample_states_ffbs(c.y, gen);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().display();
    const std::size_t n = c.model.dimension;
    for (std::size_t t = 0; t < c.y.size(); ++t) {
        const double* mean = c.means.data() + t * n;
        double largest_mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) largest_mean = std::max(largest_mean, std::abs(mean[i]));
        for (std::size_t i = 0; i < n; ++i) {
            const double sd = std::sqrt(std::max(c.covariances[(t * n + i) * n + i], 0.0));
            ASSERT_NEAR((*drawn)[t + 1][i], mean[i], 8.0 * std::max(sd, kMeanFloor * largest_mean))
                << "time " << t << " coordinate " << i;
        }
    }
}

void expect_refused(const SpreadCase& c, const LinearGaussianStateSpace& model, std::span<const double> y) {
    const auto check = [&](const StateSpaceError& error, const char* what) {
        EXPECT_EQ(error.kind, Kind::NumericalFailure) << what << ": " << error.display();
        EXPECT_TRUE(error.message.starts_with(kSpreadRefusal)) << what << ": " << error.display();
    };
    const auto filtered = model.filter(y);
    ASSERT_FALSE(filtered.has_value()) << "answered with log likelihood " << filtered->log_likelihood
                                       << " for an exact " << c.log_likelihood;
    check(filtered.error(), "filter");
    const auto smoothed = model.smooth(y);
    ASSERT_FALSE(smoothed.has_value());
    check(smoothed.error(), "smoother");
    // The state draws refuse what the filter refuses, with its message.
    random::ChaCha8 gen(11);
    const auto drawn = model.sample_states_ffbs(y, gen);
    ASSERT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.error(), filtered.error());
}

}  // namespace

// Series answered though their factors leave out a spread, each for its own reason: no
// observation sees the spread, or sees it only faintly (a diffuse start under per-time
// regression rows, a block the observation row never sees); the transition's ordered
// Schur coordinates, where each mode is rounded at its own size, resolve it (an AR(2)
// with roots 0.95 and 0.5 beside regressors under a start of 1e17); the factor of Q keeps
// the positive part of what its eliminations leave at rounding (two rank-two process
// covariances at scales from 1e-10 to 1e10); or a recursion with cut-offs 2^14 times
// lower gives the same answer, the spread left out being rounding (two rank-one ones).
TEST(LeftOutSpread, AnsweredSeriesAgreeWithTheReference) {
    ASSERT_EQ(group(Expect::Answered).size(), 11u);
    for (const SpreadCase* c : group(Expect::Answered)) {
        SCOPED_TRACE(c->name);
        expect_answered(*c);
    }
}

// Spreads left out where the observations see them, now (the roots 2 to 9), after 20
// steps of a delay line (a block whose rounding at 1e12 reaches the observation
// undamped), or through noise far below the coordinates' scales (rank-one process
// covariances at scales from 1e-10 to 1e10): without the refusal their answers were off,
// by 2.3e6 and by 9.5e-5 in the log likelihood, and by up to 4.8e-3 of their standard
// deviations in the smoothed means. Four of the rank-one ones have a dense transition,
// and in its Schur coordinates their coordinates mixed rows far larger than themselves:
// answered there, they came back with filtered variances down to -11.3.
TEST(LeftOutSpread, SpreadsTheObservationsSeeAreRefused) {
    ASSERT_EQ(group(Expect::Refused).size(), 10u);
    for (const SpreadCase* c : group(Expect::Refused)) {
        SCOPED_TRACE(c->name);
        expect_refused(*c, c->model, c->y);
    }
}

// A pass at the cut-offs 2^14 times lower that refuses what they leave out, as the comparison
// of cut-offs runs the operation where only the log likelihood moved, still refuses a spread
// its observations see: the delay line's, at the value the plain cut-offs refuse it at,
// where the same pass that accepts the spread runs on.
TEST(LeftOutSpread, TheFinerCutOffsStillRefuseASpreadTheObservationSees) {
    const SpreadCase* delay = nullptr;
    for (const auto& c : cases())
        if (c.name.find("delay line") != std::string::npos) delay = &c;
    ASSERT_NE(delay, nullptr);
    using detail::LeftOutSpread;
    for (const auto& [left_out, refused] : {std::pair{LeftOutSpread::RefuseAtFinerCutoff, true},
                                           std::pair{LeftOutSpread::AcceptAtFinerCutoff, false}}) {
        PassWorkspace ws;
        SquareRootPass pass;
        const auto ok = detail::run_pass(delay->model, delay->y, PassMode::Filter, {left_out, nullptr}, ws, pass);
        ASSERT_EQ(!ok, refused);
        if (!ok) {
            EXPECT_EQ(ok.error().cause, StateSpaceError::Cause::UnresolvedSpread);
            EXPECT_EQ(ok.error().message, vornak_test::spread_refusal(20));
        }
    }
}

// Where a series is answered in the transition's Schur coordinates, its forecast goes on
// from the factor they give back (U S): the observation variances against the exact ones
// within 1e-9 of themselves, the means within 1e-7 of their standard deviations.
TEST(LeftOutSpread, ForecastsOfSeriesAnsweredInSchurCoordinatesAgreeWithTheReference) {
    std::size_t checked = 0;
    for (const auto& c : cases()) {
        if (c.forecast_rows.empty()) continue;
        SCOPED_TRACE(c.name);
        ++checked;
        const std::size_t n = c.model.dimension;
        std::vector<std::span<const double>> rows;
        for (std::size_t at = 0; at < c.forecast_rows.size(); at += n) rows.emplace_back(c.forecast_rows.data() + at, n);
        const auto got = c.model.forecast_with_observation_rows(c.y, rows);
        ASSERT_TRUE(got) << got.error().display();
        for (std::size_t s = 0; s < rows.size(); ++s) {
            const double v = c.forecast_variances[s];
            EXPECT_NEAR(got->observation_variances[s], v, 1e-9 * v) << "step " << s;
            EXPECT_NEAR(got->observation_means[s], c.forecast_means[s], 1e-7 * std::sqrt(v)) << "step " << s;
        }
    }
    EXPECT_EQ(checked, 2u);
}

// The verdict on a level beside an unseen block with a root of 1.2 over 500 values
// (variances up to 1e83 against a noise of 1e6) is set in the fixture.
TEST(LeftOutSpread, UnseenExplosiveBlockFollowsTheFixturesVerdict) {
    const SpreadCase& c = explosive_unseen_case();
    SCOPED_TRACE(c.name);
    switch (c.expect) {
        case Expect::Answered:
            expect_answered(c);
            break;
        case Expect::Refused:
            expect_refused(c, c.model, c.y);
            break;
    }
}

// State, series and noise in other units: the verdict and the moments follow, so that
// what is judged is the spread against the noise, not a magnitude.
TEST(LeftOutSpread, AnsweredWhateverTheUnitsOfTheWholeSystem) {
    for (const double unit : {1e-6, 1e8}) {
        SCOPED_TRACE(unit);
        for (const SpreadCase* c : group(Expect::Answered)) {
            SCOPED_TRACE(c->name);
            const auto [model, y] = in_units(*c, unit);
            const auto got = model.smooth(y);
            if (!got) {
                ADD_FAILURE() << got.error().display();
                continue;
            }
            expect_reference_moments(*c, *got, unit);
        }
    }
}

// In units that are powers of two, so that the rank-one process covariances stay exact
// products: in units of 1e-6 their rounding gives them a variance in every direction,
// which the factor keeps, and they are answered (within 1.6e-5 of their standard
// deviations), as a system with that covariance should be.
TEST(LeftOutSpread, RefusedWhateverTheUnitsOfTheWholeSystem) {
    for (const double unit : {0x1p-20, 0x1p27}) {
        SCOPED_TRACE(unit);
        for (const SpreadCase* c : group(Expect::Refused)) {
            SCOPED_TRACE(c->name);
            const auto [model, y] = in_units(*c, unit);
            expect_refused(*c, model, y);
        }
    }
}

// Off-diagonal entries 1e160 to 1e300 times the geometric mean of their diagonals, which
// no semidefinite matrix has. Scaled by its diagonals such a matrix overflows inside the
// factorisation, and what overflows there must count against it, not pass as rounding:
// the recursion would otherwise fail on the first value of every series.
TEST(ProcessCovarianceFactor, OffDiagonalsNoSemidefiniteMatrixHasAreRefusedByTheConstructor) {
    struct Row {
        const char* name;
        std::vector<double> q;
    };
    const Row rows[] = {
        {"1e160 beside unit variances", {1, 1e160, 1e160, 1}},
        {"1e10 beside 1e-300 and 1", {1e-300, 1e10, 1e10, 1}},
        {"1e300 beside unit variances, with a third coordinate", {1, 1e300, 0, 1e300, 1, 0, 0, 0, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t n = row.q.size() == 4 ? 2 : 3;
        std::vector<double> transition(n * n, 0.0), initial(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            transition[i * n + i] = 0.5;
            initial[i * n + i] = 1.0;
        }
        const auto model = LinearGaussianStateSpace::try_new(n, transition, std::vector<double>(n, 1.0), row.q,
                                                             std::vector<double>(n, 0.0), initial, 1.0);
        if (model) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        EXPECT_EQ(model.error().kind, Kind::NotPositiveSemidefinite);
        EXPECT_EQ(model.error().message, "process covariance must be positive semidefinite");
    }
}
