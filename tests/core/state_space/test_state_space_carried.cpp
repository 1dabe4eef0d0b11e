// A block of coordinates without process noise that T joins to nothing else, and that
// decays, is carried beside the factor once it is out of the observations' sight
// (state_space/carried.hpp). The references (carried_blocks.json, from
// make_carried_block_fixtures.py) are the covariance-form filter and de Jong's backward
// recursion in 120 digits, for the systems whose smoothed covariances once came back wrong
// by orders of magnitude or not finite (non-normal blocks: AR companions, one mode feeding
// another), for a pass through the pipeline, blocks carried into the forecast, and the
// blocks that must stay in the factor: a growing root or dense block, a unit root seen far
// below the noise, a coefficient on a regressor absent from the data, a rotation whose seen
// coordinate starts known while the unseen one feeds it, an AR(2) that grows unseen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <boost/multiprecision/cpp_int.hpp>

#include "base/random.hpp"
#include "state_space/model.hpp"
#include "state_space/step_buffers.hpp"
#include "support/state_space_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;
using vornak_test::worst_at_own_scale;

namespace vornak::state_space::detail {

// A block's take from outside a pass: the coordinates no observation sees, taken at step 0
// out of S (n × n) with the transition T̃.
struct CarriedBlockProbe {
    static bool take_unseen(CarriedBlock& block, const LinearGaussianStateSpace& model, SquareRootPass& out,
                            const ScaleExponent* after, std::span<const std::size_t> coordinates, double* s,
                            const double* transition, const StepBuffers& buf) {
        block.bind(model, out, PassMode::Filter, after);
        block.adding_count_ = coordinates.size();
        for (std::size_t a = 0; a < coordinates.size(); ++a) {
            block.at_.adding[a] = coordinates[a];
            block.at_.seen[coordinates[a]] = CarriedBlock::kNeverSeen;
        }
        return block.take(0, s, transition, buf.orthogonal, buf.stack, buf.product, buf.basis, buf.order);
    }
    static std::size_t count(const CarriedBlock& block) { return block.count_; }
    static std::size_t adding_count(const CarriedBlock& block) { return block.adding_count_; }
};

}  // namespace vornak::state_space::detail

namespace {

struct Case : vornak_test::SystemInputs {
    double log_likelihood = 0.0;
    std::vector<std::size_t> steps;
    std::vector<double> filtered_means, filtered_covariances, smoothed_means, smoothed_covariances;
    std::vector<double> forecast_state_means, forecast_state_covariances, forecast_means, forecast_variances;
};

std::vector<Case> load_cases() {
    using vornak_test::has_member;
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<Case> out;
    const auto doc = vornak_test::read_json_fixture("carried_blocks.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        Case c;
        static_cast<vornak_test::SystemInputs&>(c) = vornak_test::system_inputs(name, value);
        c.log_likelihood = field("log_likelihood")[0];
        for (const double t : field("steps")) c.steps.push_back(static_cast<std::size_t>(t));
        c.filtered_means = field("filtered_means");
        c.filtered_covariances = field("filtered_covariances");
        c.smoothed_means = field("smoothed_means");
        c.smoothed_covariances = field("smoothed_covariances");
        if (has_member(value, "state_means")) {
            c.forecast_state_means = field("state_means");
            c.forecast_state_covariances = field("state_covariances");
            c.forecast_means = field("observation_means");
            c.forecast_variances = field("observation_variances");
        }
        out.push_back(std::move(c));
    }
    return out;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = load_cases();
    return all;
}

// The bound at each entry's own scale, and how far a smoothed variance may rise above its
// filtered one. A block that grows is never carried: the plain recursion answers the dense
// one, whose roots of modulus 1.9 it carries seen at 2^-425 until they come into view, to
// its own rounding of a growing non-normal block (1.9e-4 of the reference here; explosive
// roots have no bound), where carried it came back at 1e137 times its spread.
struct Allowance {
    double own_scale = 1e-9;
    double variance_rise = 1e-12;
};

Allowance allowance(const std::string& name) {
    if (name == "level_beside_growing_dense_block") return {1e-3, 1e-3};
    // Means near 1e100 beside standard deviations near 1, measured against 1024·ε of their
    // size: a one-ulp change of every input moves the exact means by 3.1e-3 and 4.9e-3 of
    // that, and the plain recursion comes within 2.1e-4 and 8.5e-4 of them. Carried, the
    // block's means were 4.4e12 and 1e76 off.
    if (name == "huge_innovation_seen" || name == "huge_innovation_correlated") return {1e-2, 1e-12};
    // Never carried: the plain recursion's rounding of a pair on the unit circle that feeds
    // a root, smoothed back through the pair (3.8e-9 of the root's variance, measured).
    if (name == "unit_circle_pair_beside_root") return {4e-8, 4e-8};
    return {};
}

// Means are measured against the larger of their standard deviation and 1024·ε times
// their coordinate's largest mean or standard deviation: a level whose data sit near 1e100
// keeps its mean only to its rounding there.
constexpr double kMeanFloor = 1024.0;

const Case& named(const std::string& name) {
    for (const auto& c : cases())
        if (c.name == name) return c;
    throw std::runtime_error("no case " + name);
}

}  // namespace

// Filter, smoother, forecast and draws of every system against the reference. The
// filtered and smoothed moments and the forecast's are measured at each entry's own
// coordinates' scale; the bound is 1e-9 (see allowance), where the worst measured is
// 7e-12. Before, the AR(2) beside a level came back 0.089 off at its file's start and 0.43
// at a unit start, the chain through 2^-300 1.8e41 off at 60 values and refused at 300,
// the AR(2) alone with a smoothed variance 1.76 times its filtered one; a unit root seen at
// 2^-300 with a smoothed variance of N - t for an exact 1, the rotation seen from zero with
// a log likelihood 0.19 off, the growing dense block 1e137 times off, and the smoother of
// the AR(2) that grows unseen refused; a root out of sight that a first innovation of some
// 2^330 standard deviations moves, seen at 2^-266 or correlated with the level at 1e-21,
// was left at its prior's decay, 4.4e12 and 1e76 of its spread off. The draws of a carried
// block follow its transition from state to state, from the step it left the factor.
TEST(CarriedBlock, EveryOperationKeepsTheReferenceAnswer) {
    ASSERT_EQ(cases().size(), 22u);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n;
        const double bound = allowance(c.name).own_scale;
        const auto model = c.model();
        const auto got = model.smooth(c.y);
        ASSERT_TRUE(got) << got.error().message;
        const auto& f = got->filter_result;
        EXPECT_NEAR(f.log_likelihood, c.log_likelihood, 1e-10 * std::max(1.0, std::abs(c.log_likelihood)));
        EXPECT_LE(worst_at_own_scale(f.filtered_means, f.filtered_covariances, c.filtered_means,
                                     c.filtered_covariances, n, c.steps, kMeanFloor),
                  bound)
            << "filtered";
        EXPECT_LE(worst_at_own_scale(got->smoothed_means, got->smoothed_covariances, c.smoothed_means,
                                     c.smoothed_covariances, n, c.steps, kMeanFloor),
                  bound)
            << "smoothed";
        const auto filtered = model.filter(c.y);
        ASSERT_TRUE(filtered) << filtered.error().message;
        EXPECT_EQ(filtered->filtered_covariances, f.filtered_covariances);
        EXPECT_EQ(filtered->filtered_means, f.filtered_means);

        if (!c.forecast_means.empty()) {
            const auto forecast = model.forecast(c.y, c.forecast_means.size());
            ASSERT_TRUE(forecast) << forecast.error().message;
            std::vector<std::size_t> horizon(c.forecast_means.size());
            for (std::size_t s = 0; s < horizon.size(); ++s) horizon[s] = s;
            EXPECT_LE(worst_at_own_scale(forecast->state_means, forecast->state_covariances, c.forecast_state_means,
                                         c.forecast_state_covariances, n, horizon, kMeanFloor),
                      bound)
                << "forecast states";
            for (std::size_t s = 0; s < horizon.size(); ++s) {
                const double sd = std::max(std::sqrt(c.forecast_variances[s]),
                                           kMeanFloor * std::numeric_limits<double>::epsilon() *
                                               std::abs(c.forecast_means[s]));
                EXPECT_NEAR(forecast->observation_means[s], c.forecast_means[s], bound * sd) << "step " << s;
                EXPECT_NEAR(forecast->observation_variances[s], c.forecast_variances[s],
                            bound * c.forecast_variances[s])
                    << "step " << s;
            }
        }

        // The draws of a carried block follow T from the step it left the factor.
        const auto pass = model.square_root_pass(c.y, PassMode::Sample);
        ASSERT_TRUE(pass) << pass.error().message;
        random::ChaCha8 gen(23);
        const auto drawn = model.sample_states_ffbs(c.y, gen);
        ASSERT_TRUE(drawn) << drawn.error().message;
        for (const auto& state : *drawn)
            ASSERT_TRUE(std::all_of(state.begin(), state.end(), [](double v) { return std::isfinite(v); }));
        EXPECT_LE(vornak_test::departure_from_transition(*pass, c.transition, *drawn), 1e-12);
    }
}

// Which systems carry a block at the state after their last informative value, and from
// which step: a block out of sight from the first value leaves at once (the chain through
// 2^-300, the rotation no observation sees, the slow root, the non-normal block whose
// spread passes 2^480 while no covariance of it leaves the range), one that decays out of
// sight later (an AR(2) or AR(3) seen at first, the six states' AR(3) through the
// pipeline); a block that grows or lies on the unit circle never leaves the factor, seen
// or not (a pair of roots of modulus exactly 1 beside a root of 0.3 was carried, judged by
// rounding to decay); and a block out of sight that a huge innovation moves, seen at 2^-266
// or correlated with the rest at 1e-21, sends the pass back, which then carries nothing.
// Read from the pass's record, not from its time.
TEST(CarriedBlock, LeavesTheFactorWhereItShould) {
    const struct {
        const char* name;
        std::size_t count;      // 0: none carried at the end
        bool from_the_start;
        bool goes_back = false;
    } rows[] = {
        {"lower_chain_unseen", 2, true},
        {"rotation_never_seen", 2, true},
        {"slow_root_unseen", 1, true},
        {"ar2_without_innovation", 2, false},
        {"level_beside_ar2_seen_unit_start", 2, false},
        {"level_beside_ar3", 3, false},
        {"six_states_through_the_pipeline", 3, false},
        {"transient_block_beyond_the_range_top", 2, true},
        {"growing_root_comes_into_view", 0, false},
        {"coefficient_seen_late", 0, false},
        {"regression_on_an_absent_regressor", 0, false},
        {"unit_root_seen_far_below", 0, false},
        {"trend_seen_from_zero", 0, false},
        {"level_beside_growing_dense_block", 0, false},
        {"unseen_growing_ar2", 0, false},
        {"unit_circle_pair_beside_root", 0, false},
        {"huge_innovation_seen", 0, false, true},
        {"huge_innovation_correlated", 0, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& c = named(row.name);
        for (const PassMode mode : {PassMode::Filter, PassMode::Smooth, PassMode::Sample}) {
            const auto pass = c.model().square_root_pass(c.y, mode);
            ASSERT_TRUE(pass) << pass.error().message;
            EXPECT_EQ(pass->returned, row.goes_back);
            EXPECT_EQ(pass->carried_count, row.count);
            if (row.count == 0) {
                EXPECT_EQ(pass->carried_from, SquareRootPass::kNoStep);
            } else if (row.from_the_start) {
                EXPECT_EQ(pass->carried_from, 0u);
            } else {
                EXPECT_GT(pass->carried_from, 0u);
                EXPECT_LT(pass->carried_from, pass->informed);
            }
        }
    }
    // Two roots that decay leave together; beside a unit root the decaying one leaves
    // alone.
    std::vector<double> y(1500);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::sin(0.37 * static_cast<double>(k));
    const struct {
        const char* name;
        double second_root;
        std::size_t count;
    } pairs[] = {{"roots 0.5 and -0.3", -0.3, 2}, {"roots 0.5 and 1", 1.0, 1}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const auto model = *LinearGaussianStateSpace::try_new(
            3, {1, 0, 0, 0, 0.5, 0, 0, 0, pair.second_root}, {1, 0x1p-300, 0x1p-300}, {0.1, 0, 0, 0, 0, 0, 0, 0, 0},
            {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0);
        const auto pass = model.square_root_pass(y, PassMode::Smooth);
        ASSERT_TRUE(pass) << pass.error().message;
        EXPECT_EQ(pass->carried_count, pair.count);
    }
}

// A root of 0.5 that the observations see, beside a level they do not: nothing correlates
// the two, so only the rows' check judges an innovation, however large (its correlation's
// check waits for 2^100 standard deviations), and it holds at any step the pass runs,
// whichever steps the block leaves in. One value after the block left, some 2^-201 of the
// noise out of sight, an outlier of 2^50 standard deviations leaves it carried and one of
// 2^60 would move it by more than 2^-150 of its own: the pass goes back. Fifty values on,
// 2^-250 out of sight, it takes 2^110. The same through the plain steps' hand-over.
TEST(CarriedBlock, AnInnovationUnderTheCorrelationsBoundIsStillWeighedByTheRows) {
    std::vector<double> y(700);
    random::ChaCha8 gen(1);
    for (double& v : y) v = random::standard_normal(gen);
    const auto model = *LinearGaussianStateSpace::try_new(2, {0.5, 0, 0, 1}, {1, 0}, {0, 0, 0, 0.1}, {0, 0},
                                                          {1, 0, 0, 1}, 1.0);
    const auto plain = model.square_root_pass(y, PassMode::Sample);
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_NE(plain->carried_from, SquareRootPass::kNoStep);
    const struct {
        std::size_t after;
        int stays, returns;
    } rows[] = {{1, 50, 60}, {50, 100, 110}};
    for (const auto& row : rows) {
        for (const auto& [k, back] : {std::pair{row.stays, false}, std::pair{row.returns, true}}) {
            SCOPED_TRACE(testing::Message() << "2^" << k << " at " << row.after << " after the block left");
            auto with = y;
            with[plain->carried_from + row.after] = std::ldexp(1.0, k);
            for (const PassMode mode : {PassMode::Filter, PassMode::Sample}) {
                const auto pass = model.square_root_pass(with, mode);
                ASSERT_TRUE(pass) << pass.error().message;
                EXPECT_EQ(pass->returned, back);
            }
        }
    }
}

// A coefficient on a regressor that is 0 at every value stays where its prior puts it, and
// has no innovation: every drawn path of it is constant, with the prior's spread of 100 at
// every value. Carried as a block that may grow, its draws once came back as ramps,
// x_t = (N + 1 - t)·x_N, with a spread of 1,950 at the start.
TEST(CarriedBlock, ACoefficientNoValueSeesKeepsAConstantPath) {
    const auto& c = named("regression_on_an_absent_regressor");
    const auto model = c.model();
    PassWorkspace ws;
    SquareRootPass pass;
    std::vector<double> path;
    random::ChaCha8 gen(94);
    const std::size_t draws = 400, last = c.y.size();
    double first_sum = 0.0, first_squares = 0.0, last_sum = 0.0, last_squares = 0.0;
    for (std::size_t d = 0; d < draws; ++d) {
        ASSERT_TRUE(model.sample_states_ffbs_into(c.y, gen, ws, pass, path));
        const double end = path[last * c.n];
        for (std::size_t t = 0; t <= last; ++t) ASSERT_NEAR(path[t * c.n], end, 1e-12 * 100.0) << "draw " << d;
        first_sum += path[0];
        first_squares += path[0] * path[0];
        last_sum += end;
        last_squares += end * end;
    }
    const auto spread = [&](double sum, double squares) {
        const double mean = sum / static_cast<double>(draws);
        return std::sqrt(squares / static_cast<double>(draws) - mean * mean);
    };
    EXPECT_NEAR(spread(first_sum, first_squares), 100.0, 15.0);
    EXPECT_NEAR(spread(last_sum, last_squares), 100.0, 15.0);
}

// A carried block whose covariance leaves the range in the caller's units sends the pass
// back, so that every operation gives the verdict the plain recursion gives: a level beside
// the non-normal block [[0.5, 100], [0, 0.5]] that no observation sees, started at 2^e,
// whose transient multiplies its variance by some 2^11. Carried, a Sample pass kept no
// record of its covariance, and the draws answered where the filter refused.
TEST(CarriedBlock, ACovarianceLeavingTheRangeGetsThePlainVerdict) {
    std::vector<double> y(40);
    random::ChaCha8 gen(5);
    for (double& v : y) v = random::standard_normal(gen);
    for (const int e : {1000, 1008, 1010, 1011, 1012, 1014, 1020}) {
        SCOPED_TRACE(testing::Message() << "P0 of 2^" << e);
        const double p = std::ldexp(1.0, e);
        const auto model = *LinearGaussianStateSpace::try_new(3, {1, 0, 0, 0, 0.5, 100, 0, 0, 0.5}, {1, 0, 0},
                                                              {0.1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0},
                                                              {1, 0, 0, 0, p, 0, 0, 0, p}, 1.0);
        const auto verdicts = [&] {
            std::vector<std::string> out;
            const auto said = [&](const auto& got) { out.push_back(got ? "answers" : got.error().message); };
            said(model.filter(y));
            said(model.smooth(y));
            said(model.forecast(y, 5));
            random::ChaCha8 draws(9);
            said(model.sample_states_ffbs(y, draws));
            return out;
        };
        const auto carrying = verdicts();
        const auto plain = [&] {
            const vornak_test::WithoutCarrying off;
            return verdicts();
        }();
        EXPECT_EQ(carrying, plain);
    }
}

// Smoothing only ever adds information: no smoothed variance lies above its filtered one.
// The AR(2) alone had one at 1.76 times it, carried back through T_JJ⁻¹, and the growing
// dense block 1e137 times.
TEST(CarriedBlock, SmoothingNeverRaisesAVariance) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n, nn = n * n;
        const double rise = allowance(c.name).variance_rise;
        const auto got = c.model().smooth(c.y);
        ASSERT_TRUE(got) << got.error().message;
        const auto& filtered = got->filter_result.filtered_covariances;
        for (std::size_t t = 0; t < c.y.size(); ++t)
            for (std::size_t i = 0; i < n; ++i) {
                const double f = filtered[t * nn + i * n + i], s = got->smoothed_covariances[t * nn + i * n + i];
                EXPECT_LE(s, f * (1.0 + rise)) << "state " << t << ", coordinate " << i;
            }
    }
}

// Blocks that left the factor at steps 3, 3 (together, of 2 and 1 coordinates) and 8 hold
// the last 3 columns of the conditional roots from step 3 on and the last 5 from step 8:
// the draws share the variates of just those columns at each step.
TEST(CarriedBlock, EachBlockHoldsItsColumnsFromTheStepItLeft) {
    SquareRootPass pass;
    pass.carried_blocks = {{3, 2}, {3, 1}, {8, 2}};
    const std::size_t want[] = {0, 0, 0, 3, 3, 3, 3, 3, 5, 5, 5};
    for (std::size_t t = 0; t < std::size(want); ++t) EXPECT_EQ(pass.carried_columns(t), want[t]) << "step " << t;
}

// A block whose rows leave a residual at the orthogonalisation's rank cut-off cannot be
// taken out of the factor: the take fails, and S and its rows' scales stay as they were
// (the orthogonalisations had written the block's rows' scales over S's, which the steps
// then read as the other rows').
TEST(CarriedBlock, AFailedTakeLeavesEverythingAsItWas) {
    constexpr std::size_t n = 3;
    PassWorkspace ws;
    ws.reserve(n);
    std::vector<double> values(detail::CarriedBlock::values(n) + 2);
    std::vector<std::size_t> indices(detail::CarriedBlock::indices(n));
    std::vector<ScaleExponent> exponents(detail::CarriedBlock::exponents(n));
    const std::vector<ScaleExponent> after(n, 0);
    SquareRootPass out;
    auto block = detail::CarriedBlock::over(values.data(), indices.data(), exponents.data(), n);
    const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const auto model = *LinearGaussianStateSpace::try_new(n, identity, {1, 0, 0}, std::vector<double>(n * n, 0.0),
                                                          std::vector<double>(n, 0.0), identity, 1.0);
    // Coordinates 1 and 2 as the block, their rows 2^-60 apart from parallel.
    const std::vector<double> root = {1, 0, 0, 0, 1, 0x1p-60, 0, 1, 0};
    std::vector<double> s = root;
    const auto buf = detail::workspace_buffers(ws);
    const std::vector<double> scales = {7, 8, 9};
    std::copy(scales.begin(), scales.end(), buf.orthogonal.scales);
    const std::size_t coordinates[] = {1, 2};
    EXPECT_FALSE(detail::CarriedBlockProbe::take_unseen(block, model, out, after.data(), coordinates, s.data(),
                                                        identity.data(), buf));
    EXPECT_EQ(detail::CarriedBlockProbe::count(block), 0u);
    EXPECT_EQ(detail::CarriedBlockProbe::adding_count(block), 0u);
    EXPECT_EQ(s, root);
    EXPECT_EQ(std::vector<double>(buf.orthogonal.scales, buf.orthogonal.scales + n), scales);
}

// Only a block whose roots all lie strictly inside the unit circle is carried, and rounding
// may only ever tip the verdict toward "may grow". Squaring T_JJ up to 64 times amplified
// its first squares' rounding 2^63-fold: of 400 blocks holding a pair of roots of modulus
// exactly 1 beside a root of 0.3, 191 were judged to decay; and a pair whose determinant,
// 2343, cancels to 0 in its entries of 2^34 was judged from that 0.
namespace {

// Where the roots of a c × c matrix `a` lie against circles about 0, decided exactly:
// a = B·2^-s with B integer, its characteristic polynomial p_B by Faddeev–LeVerrier in
// integers (each trace divides exactly), and for each circle of radius num/den the
// Schur–Cohn recursion on q(z) = p_B(2^s (num/den) z): all roots of q lie strictly inside
// the unit circle exactly where |q_0| < |q_n| and all roots of (q_n q(z) − q_0 q*(z))/z do
// (q* the reversed q).
class ExactRoots {
  public:
    using Integer = boost::multiprecision::cpp_int;

    explicit ExactRoots(const std::vector<double>& a)
        : c_(static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(a.size()))))), poly_(c_ + 1) {
        int low = 0;
        for (double v : a)
            if (v != 0.0) low = std::min(low, std::ilogb(v) - 52);
        shift_ = static_cast<std::size_t>(-low);
        const std::size_t c = c_;
        std::vector<Integer> b(c * c), m(c * c), bm(c * c);
        for (std::size_t i = 0; i < c * c; ++i) {
            if (a[i] == 0.0) continue;
            const int e = std::ilogb(a[i]) - 52;
            b[i] = Integer(static_cast<std::int64_t>(std::ldexp(a[i], -e))) << (e - low);  // 53 bits: exact
        }
        poly_[c] = 1;
        for (std::size_t i = 0; i < c; ++i) m[i * c + i] = 1;
        for (std::size_t k = 1; k <= c; ++k) {
            Integer trace = 0;
            for (std::size_t i = 0; i < c; ++i)
                for (std::size_t j = 0; j < c; ++j) {
                    Integer sum = 0;
                    for (std::size_t l = 0; l < c; ++l)
                        if (!b[i * c + l].is_zero()) sum += b[i * c + l] * m[l * c + j];
                    bm[i * c + j] = sum;
                }
            for (std::size_t i = 0; i < c; ++i) trace += bm[i * c + i];
            poly_[c - k] = -trace / static_cast<long>(k);
            m.swap(bm);
            for (std::size_t i = 0; i < c; ++i) m[i * c + i] += poly_[c - k];
        }
    }

    // Whether every root lies strictly inside the circle of radius num/den.
    bool inside(long num, long den) const {
        std::vector<Integer> q(c_ + 1);
        for (std::size_t k = 0; k <= c_; ++k) {
            Integer scale = 1;
            for (std::size_t j = 0; j < k; ++j) scale *= num;
            for (std::size_t j = k; j < c_; ++j) scale *= den;
            q[k] = (poly_[k] * scale) << (shift_ * k);
        }
        for (std::size_t n = c_; n >= 1; --n) {
            if (abs(q[0]) >= abs(q[n])) return false;
            std::vector<Integer> next(n);
            Integer content = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                next[k - 1] = q[n] * q[k] - q[0] * q[n - k];
                content = gcd(content, next[k - 1]);
            }
            for (auto& v : next) v /= content;
            q.swap(next);
        }
        return true;
    }

  private:
    std::size_t c_;
    std::size_t shift_ = 0;
    std::vector<Integer> poly_;  // p_B, lowest power first
};

bool decays_of(std::vector<double> a) {
    const std::size_t c = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(a.size()))));
    std::vector<double> work(4 * c * c);
    double* const parts[] = {work.data(), work.data() + c * c, work.data() + 2 * c * c, work.data() + 3 * c * c};
    return detail::decays(a.data(), c, parts, nullptr);
}

}  // namespace

TEST(CarriedBlock, OnlyRootsInsideTheCircleDecayWhateverTheRounding) {
    const auto judged = decays_of;
    const double feed = 0x1p80;
    const struct {
        const char* name;
        std::vector<double> a;
        bool decays;
    } rows[] = {
        {"root 0.5", {0.5}, true},
        {"root -0.999", {-0.999}, true},
        {"unit root", {1.0}, false},
        {"root -1", {-1.0}, false},
        {"rotation of modulus 0.2", {0.2 * std::cos(0.7), -0.2 * std::sin(0.7), 0.2 * std::sin(0.7), 0.2 * std::cos(0.7)}, true},
        {"quarter turn", {0.0, -1.0, 1.0, 0.0}, false},
        {"determinant 2343 cancelled to 0", {17179898341.0, 131072.0, -2251807457024342.0, -17179898341.0}, false},
        {"chain with feeds of 2^80", {0.5, feed, 0.0, 0.0, 0.5, feed, 0.0, 0.0, 0.5}, true},
        {"AR(5) with roots 0.94 to 0.10",
         {0.9691, 0.2155, -0.2962, 0.0677, -0.0042, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0},
         true},
        {"Jordan block of root 0.9", {0.9, 1, 0, 0, 0, 0.9, 1, 0, 0, 0, 0.9, 1, 0, 0, 0, 0.9}, true},
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {"Jordan block of root 1", {1, 1, 0, 0, 1, 1, 0, 0, 1}, false},
        {"root 1 + 2^-52 beside 0.5", {1.0 + 0x1p-52, 0, 0, 0, 0.5, 0, 0, 0, 0.5}, false},
        {"growing dense block", {1.2, 0.3, -0.4, 0.5, 0.9, 0.2, -0.3, 0.1, 1.1}, false},
        // Companions whose |A| has a radius far above 1 (2.76, 2.43): a bound carried by
        // |A|^k judged both able to grow.
        {"AR(3) with roots 0.9e^{±0.3i} and 0.45",
         {0.9 * 2.0 * std::cos(0.3) + 0.45, -(0.81 + 0.45 * 0.9 * 2.0 * std::cos(0.3)), 0.45 * 0.81, 1, 0, 0, 0, 1, 0},
         true},
        {"AR(3) with roots 0.9, 0.81 and 0.72", {2.43, -1.9602, 0.52488, 1, 0, 0, 0, 1, 0}, true},
        // Exact companions of (λ − r)(λ − 1/2)(λ + 1/4) for r = 1 and 1 + 2^-52, and of
        // (λ + 1)(λ − 1/2)(λ − 1/4).
        {"companion with root 1", {1.25, -0.125, -0.125, 1, 0, 0, 0, 1, 0}, false},
        {"companion with root 1 + 2^-52", {1.25 + 0x1p-52, -0.125 - 0x1p-54, -0.125 - 0x1p-55, 1, 0, 0, 0, 1, 0}, false},
        {"companion with root -1", {-0.25, 0.625, -0.125, 1, 0, 0, 0, 1, 0}, false},
        // Jordan blocks of a root 2^-52 past 1 and of the AR(8) root 0.99.
        {"Jordan block of root 1 + 2^-52",
         {1.0 + 0x1p-52, 1, 0, 0, 1.0 + 0x1p-52, 1, 0, 0, 1.0 + 0x1p-52}, false},
        {"Jordan block of eight of root 0.99",
         {0.99, 1, 0, 0, 0, 0, 0, 0, 0, 0.99, 1, 0, 0, 0, 0, 0, 0, 0, 0.99, 1, 0, 0, 0, 0,
          0, 0, 0, 0.99, 1, 0, 0, 0, 0, 0, 0, 0, 0.99, 1, 0, 0, 0, 0, 0, 0, 0, 0.99, 1, 0,
          0, 0, 0, 0, 0, 0, 0.99, 1, 0, 0, 0, 0, 0, 0, 0, 0.99},
         true},
        // A pair of modulus exactly 1 (determinant 1/4 + 3/4) fed by a root of 0.5 through
        // entries of 2^34.
        {"pair on the circle fed through entries of 2^34",
         {0.5, 0.75, 0x1p34, -1.0, 0.5, 0x1p34, 0.0, 0.0, 0.5}, false},
        // Dense blocks V D V^-1 whose squares' rounding outgrows pairs of doubles: roots
        // −0.961 ± 0.208i and 0.839 (radius 0.9833) at an eigenvector condition of 2e5,
        // and 0.99814, −0.504 and 0.105 at 2.5e8, which 256 bits leave unsure too.
        {"dense block of radius 0.9833 and condition 2e5",
         {-0x1.df3634ff4a16ep+11, 0x1.f33d3073bf4dfp+14, -0x1.708f1ceac806ep+12, -0x1.525a5f9d87629p+11,
          0x1.6098d7472eea5p+14, -0x1.04514ab4e3a9cp+12, -0x1.7c6e89dcbc4a4p+13, 0x1.8c788388e248bp+16,
          -0x1.24b66574bdb84p+14},
         true},
        {"dense block of radius 0.99814 and condition 2.5e8",
         {-0x1.91c246f90dedcp+20, 0x1.44e72975b1fbep+20, 0x1.c28e9c126ad54p+20, 0x1.001d34e1d55c2p+23,
          -0x1.9e3d129f41e43p+22, -0x1.1f38b0ef9df35p+23, -0x1.caefa9d81e431p+22, 0x1.73243d16c4241p+22,
          0x1.0156d36161c5ap+23},
         true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(judged(row.a), row.decays) << row.name;
        EXPECT_EQ(ExactRoots(row.a).inside(1, 1), row.decays) << row.name << " (exact placement)";
    }

    // A complex pair of modulus exactly 1 (determinant 1 and any trace below 2) beside a root
    // of 0.3 that it feeds.
    random::ChaCha8 gen(97);
    for (int k = 0; k < 400; ++k) {
        const double trace = 4.0 * random::uniform01(gen) - 2.0;
        const double a = random::standard_normal(gen), b = random::standard_normal(gen);
        ASSERT_FALSE(judged({trace, 0.5, 0.0, -2.0, 0.0, 0.0, a, b, 0.3})) << "trace " << trace;
    }
    // Rows that sum to exactly 1 (a root of 1 whose powers stay in range, where only the
    // error bound keeps rounding from pulling their norm below 1), beside a root of 0.5: x
    // and y multiples of 2^-30, so that 1 − x − y is exact (rows drawn as any doubles summed
    // to 1 − 2^-54 now and then, a root inside the circle).
    for (int k = 0; k < 400; ++k) {
        std::vector<double> a(16, 0.0);
        const auto dyadic = [](double v) { return std::ldexp(std::floor(std::ldexp(v, 30)), -30); };
        for (std::size_t i = 0; i < 3; ++i) {
            const double x = dyadic(random::uniform01(gen)), y = dyadic(random::uniform01(gen) * (1.0 - x));
            a[i * 4] = x;
            a[i * 4 + 1] = y;
            a[i * 4 + 2] = 1.0 - x - y;
        }
        a[15] = 0.5;
        ASSERT_FALSE(judged(a)) << "draw " << k;
    }
}

namespace {

// Blocks whose roots are known exactly, drawn in five forms: block upper triangular with
// a dense upper part (real roots and pairs [a, m − a²; −1, a] of modulus √m, m a multiple
// of 2^-52), Jordan blocks of one real root or of one pair, companions of products of
// (λ − j/64) and (λ² − (j/32)λ + k/4096) whose coefficients are exact, the same with every
// root of modulus 0.92 or more (clustered), the first two then permuted and scaled by
// powers of two, which keeps the roots; and dense blocks V D V^-1 (see similar), placed
// exactly. The largest modulus is drawn below 0.99, within a few ulps of 1 on either side,
// at 1, or up to 1.5.
struct DrawnBlock {
    std::vector<double> a;
    std::size_t c = 0;
    int form = 0;             // 0 triangular, 1 Jordan, 2 companion, 3 clustered companion, 4 dense
    bool inside_099 = false;  // every root below 0.99 in modulus
    bool outside = false;     // some root of modulus 1 or more
};

// A dense block V D V^-1 from the block-diagonal D of known roots, V = Q₁ Σ Q₂ of
// condition 1 to 1e6 (Q₁, Q₂ orthogonal from Gaussian draws, Σ spaced evenly in logarithm),
// in doubles: the rounding moves the roots by up to some 1e-10, so that those drawn on or
// within ulps of the circle land on either side of it, and the roots of the block as
// rounded are placed exactly against 0.99 and 1 (see ExactRoots).
template <class G>
DrawnBlock similar(DrawnBlock d, G& gen) {
    const auto c = static_cast<Eigen::Index>(d.c);
    const auto orthogonal = [&] {
        Eigen::MatrixXd x(c, c);
        for (Eigen::Index i = 0; i < c; ++i)
            for (Eigen::Index j = 0; j < c; ++j) x(i, j) = random::standard_normal(gen);
        return Eigen::MatrixXd(Eigen::HouseholderQR<Eigen::MatrixXd>(x).householderQ());
    };
    const double condition = std::pow(10.0, 6.0 * random::uniform01(gen));
    Eigen::VectorXd sigma(c);
    for (Eigen::Index i = 0; i < c; ++i)
        sigma(i) = std::pow(condition, -static_cast<double>(i) / static_cast<double>(c - 1));
    const Eigen::MatrixXd q1 = orthogonal(), q2 = orthogonal();
    const Eigen::MatrixXd v = q1 * sigma.asDiagonal() * q2;
    const Eigen::MatrixXd inverse = q2.transpose() * sigma.cwiseInverse().asDiagonal() * q1.transpose();
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> diagonal(
        d.a.data(), c, c);
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> a = v * diagonal * inverse;
    d.a.assign(a.data(), a.data() + a.size());
    const ExactRoots roots(d.a);
    d.inside_099 = roots.inside(99, 100);
    d.outside = !roots.inside(1, 1);
    return d;
}

template <class G>
DrawnBlock draw_block(G& gen) {
    DrawnBlock d;
    d.c = 3 + static_cast<std::size_t>(random::uniform01(gen) * 6.0);
    const std::size_t c = d.c;
    d.form = static_cast<int>(random::uniform01(gen) * 5.0);
    // The largest modulus squared, as a multiple of 2^-52 (a real root takes its root).
    const double kind = random::uniform01(gen);
    const double k_ulps = 1.0 + std::floor(random::uniform01(gen) * 8.0);
    double top;  // the largest modulus, or its square for a pair (see below)
    if (kind < 0.5) {
        top = 0.5 + 0.49 * random::uniform01(gen);
        d.inside_099 = true;
    } else if (kind < 0.6) {
        top = 1.0 - k_ulps * 0x1p-52;
    } else if (kind < 0.75) {
        top = 1.0;
        d.outside = true;
    } else if (kind < 0.9) {
        top = 1.0 + k_ulps * 0x1p-52;
        d.outside = true;
    } else {
        top = 1.0 + 0.5 * random::uniform01(gen);
        d.outside = true;
    }
    // Clustered companions: every root of modulus 0.92 to 0.98 or the top, whose powers'
    // transients pass 1e4 at orders 5 to 8.
    const bool clustered = d.form == 3;
    if (clustered && d.inside_099) top = 0.92 + 0.07 * random::uniform01(gen);
    const double least = clustered ? 0.92 : 0.2;
    const auto multiple = [](double m) { return std::ldexp(std::floor(std::ldexp(m, 52)), -52); };
    d.a.assign(c * c, 0.0);
    auto& a = d.a;
    const auto sign = [&] { return random::uniform01(gen) < 0.5 ? -1.0 : 1.0; };
    // A pair of modulus √m at (i, i + 1): [a, m − a²; −1, a], a = j/2^12 with a² < m.
    const auto put_pair = [&](std::size_t i, double m) {
        const double reach = std::floor(std::sqrt(m) * 4096.0 - 1e-9);
        const double x = std::ldexp(std::round((2.0 * random::uniform01(gen) - 1.0) * reach), -12);
        a[i * c + i] = a[(i + 1) * c + i + 1] = x;
        a[i * c + i + 1] = m - x * x;
        a[(i + 1) * c + i] = -1.0;
    };
    if (d.form == 2 || clustered) {
        // Integer coefficients over 2^(6c), highest power first.
        std::vector<__int128> poly{1};
        std::size_t degree = 0;
        bool top_placed = false;
        while (degree < c) {
            const bool pair = c - degree >= 2 && random::uniform01(gen) < 0.5;
            std::vector<__int128> factor;
            if (pair) {
                // k/4096 the modulus squared, from the drawn top for the first factor.
                // Between the squares' bounds: 0.2 to min(top, 0.98) (0.92² to its square clustered).
                const double low = clustered ? least * least : 0.2;
                const double most = clustered ? std::min(top, 0.98) * std::min(top, 0.98) : std::min(top, 0.98);
                double k = top_placed ? std::floor(4096.0 * low + random::uniform01(gen) * 4096.0 * (most - low))
                                      : std::floor(4096.0 * top * top);
                if (!top_placed && d.outside && k < 4096.0) k = 4096.0;
                if (!top_placed && !d.outside && !d.inside_099) k = 4095.0;
                const double j = std::round((2.0 * random::uniform01(gen) - 1.0) * std::floor(std::sqrt(k - 1.0)));
                factor = {4096, -128 * static_cast<__int128>(j), static_cast<__int128>(k)};
                degree += 2;
            } else {
                double j = top_placed ? std::round((2.0 * random::uniform01(gen) - 1.0) * 64.0 * std::min(top, 0.98))
                                      : sign() * std::ceil(64.0 * top);
                if (top_placed && clustered)
                    j = sign() * std::round(64.0 * (least + random::uniform01(gen) * (std::min(top, 0.98) - least)));
                if (!top_placed && d.inside_099) j = (j < 0 ? -1.0 : 1.0) * std::floor(64.0 * top);
                if (!top_placed && !d.outside && !d.inside_099) j = 63.0;
                factor = {64, -static_cast<__int128>(j)};
                degree += 1;
            }
            top_placed = true;
            std::vector<__int128> next(poly.size() + factor.size() - 1, 0);
            for (std::size_t p = 0; p < poly.size(); ++p)
                for (std::size_t f = 0; f < factor.size(); ++f) next[p + f] += poly[p] * factor[f];
            poly = next;
        }
        const double lead = std::ldexp(1.0, static_cast<int>(6 * c));
        for (std::size_t k = 0; k < c; ++k) {
            const __int128 coefficient = poly[k + 1];
            const double v = static_cast<double>(coefficient);
            if (static_cast<__int128>(v) != coefficient) return draw_block(gen);  // not exact: draw again
            a[k] = -v / lead;
        }
        for (std::size_t i = 1; i < c; ++i) a[i * c + i - 1] = 1.0;
        return d;
    }
    // Triangular and Jordan forms: the diagonal blocks, each real or a pair.
    const bool jordan = d.form == 1;
    const bool pair_root = random::uniform01(gen) < 0.5 && (!jordan || c % 2 == 0);
    const double pair_m = multiple(top * top);
    const double root = sign() * top;
    if (jordan) {
        if (pair_root) {
            put_pair(0, d.outside && top == 1.0 ? 1.0 : (d.inside_099 ? pair_m : multiple(top)));
            for (std::size_t i = 2; i < c; i += 2)
                for (std::size_t k = 0; k < 2; ++k)
                    for (std::size_t l = 0; l < 2; ++l) a[(i + k) * c + i + l] = a[k * c + l];
            for (std::size_t i = 0; i + 2 < c; ++i) a[i * c + i + 2] = 1.0;
        } else {
            const double feed = std::ldexp(1.0, static_cast<int>(random::uniform01(gen) * 7.0) - 3);
            for (std::size_t i = 0; i < c; ++i) a[i * c + i] = root;
            for (std::size_t i = 0; i + 1 < c; ++i) a[i * c + i + 1] = feed;
        }
    } else {
        const std::size_t at = static_cast<std::size_t>(random::uniform01(gen) * static_cast<double>(c - 1));
        bool placed = false;
        for (std::size_t i = 0; i < c;) {
            const bool at_top = !placed && i >= at;
            placed = placed || at_top;
            const bool pair = i + 1 < c && (at_top ? pair_root : random::uniform01(gen) < 0.5);
            const double modulus = at_top ? top : (0.1 + 0.88 * random::uniform01(gen)) * std::min(top, 1.0);
            if (pair) {
                // At the top: m is exact where it lies within a few ulps of 1 or at 1.
                put_pair(i, at_top ? (d.inside_099 || top > 1.0 + 0x1p-40 ? pair_m : multiple(top)) : multiple(modulus * modulus));
                i += 2;
            } else {
                a[i * c + i] = at_top ? root : sign() * modulus;
                i += 1;
            }
        }
        if (d.form == 4) return similar(d, gen);
        const double scale = std::ldexp(1.0, static_cast<int>(random::uniform01(gen) * 7.0) - 3);
        for (std::size_t i = 0; i < c; ++i)
            for (std::size_t j = i + 1; j < c; ++j)
                if (a[j * c + i] == 0.0 && !(j == i + 1 && a[(i + 1) * c + i] != 0.0))
                    a[i * c + j] += scale * random::standard_normal(gen);
    }
    // The largest pair's modulus may fall a little below the drawn top (m rounded down to a
    // multiple of 2^-52): still below 0.99 where it was drawn there, and exact elsewhere.
    std::vector<std::size_t> order(c);
    std::vector<int> shift(c);
    for (std::size_t i = 0; i < c; ++i) {
        order[i] = i;
        shift[i] = static_cast<int>(random::uniform01(gen) * 9.0) - 4;
    }
    for (std::size_t i = c - 1; i > 0; --i)
        std::swap(order[i], order[static_cast<std::size_t>(random::uniform01(gen) * static_cast<double>(i + 1))]);
    std::vector<double> b(c * c);
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < c; ++j)
            b[i * c + j] = std::ldexp(a[order[i] * c + order[j]], shift[i] - shift[j]);
    d.a = b;
    return d;
}

}  // namespace

// No block with a root of modulus 1 or more is judged to decay, whatever its form and
// however close to the circle; every one whose roots lie below 0.99 is, dense blocks of
// eigenvector condition up to 1e6 and clustered companions too (squared in doubles and
// pairs of doubles alone, 14 of the 197 dense blocks below 0.99 of the 2,000 drawn were
// judged able to grow, and 3 of the 207 clustered companions). VORNAK_DECAYS_DRAWS sets the
// number drawn (2,000; 10^6 were drawn once).
TEST(CarriedBlock, DrawnBlocksBelow099DecayAndNoneOnOrOutsideTheCircleDoes) {
    std::size_t draws = 2000;
    if (const char* asked = std::getenv("VORNAK_DECAYS_DRAWS")) draws = std::strtoull(asked, nullptr, 10);
    random::ChaCha8 gen(2026);
    std::size_t inside = 0, outside = 0, judged_inside = 0;
    const char* forms[] = {"triangular", "Jordan", "companion", "clustered companion", "dense"};
    std::size_t form_inside[5] = {}, form_judged[5] = {}, form_outside[5] = {};
    for (std::size_t k = 0; k < draws; ++k) {
        DrawnBlock d = draw_block(gen);
        const bool judged = decays_of(d.a);
        form_inside[d.form] += d.inside_099;
        form_judged[d.form] += d.inside_099 && judged;
        form_outside[d.form] += d.outside;
        // The exact placement agrees with the roots each known form was drawn with (those
        // drawn just inside the circle may lie below 0.99 too).
        if (d.form != 4 && k % 8 == 0) {
            const ExactRoots roots(d.a);
            if (d.inside_099) {
                ASSERT_TRUE(roots.inside(99, 100)) << "draw " << k;
            }
            ASSERT_EQ(roots.inside(1, 1), !d.outside) << "draw " << k;
        }
        std::string shown;
        for (double v : d.a) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "%a ", v);
            shown += hex;
        }
        if (d.outside) {
            ++outside;
            ASSERT_FALSE(judged) << forms[d.form] << " of " << d.c << ", draw " << k << ": " << shown;
        }
        if (d.inside_099) {
            ++inside;
            judged_inside += judged;
            EXPECT_TRUE(judged) << forms[d.form] << " of " << d.c << ", draw " << k << ": " << shown;
        }
    }
    std::printf("%zu drawn: %zu on or outside the circle, %zu of %zu below 0.99 judged to decay\n", draws, outside,
                judged_inside, inside);
    for (int f = 0; f < 5; ++f)
        std::printf("  %s: %zu on or outside, %zu of %zu below 0.99 judged to decay\n", forms[f], form_outside[f],
                    form_judged[f], form_inside[f]);
}
