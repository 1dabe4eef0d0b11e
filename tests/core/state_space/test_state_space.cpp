/*
 * Tests the input checks of LinearGaussianStateSpace and its helpers: which error kind and exact
 * message each failure reports, and in what order the checks fire when several inputs are wrong.
 * Most tests are tables in which each case edits a valid starting point, builds or validates it,
 * and then compares either the accepted fields or the reported error. The process covariance tests
 * build low-rank and nearly indefinite matrices in floating point. They require that only a
 * negative eigenvalue beyond rounding is refused, and they run each accepted model through the
 * filter, smoother, forecast and samplers against high-precision references. The last test fixes
 * the summation order of the dense matrix products.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "forecast/common.hpp"
#include "state_space/model.hpp"
#include "support/reference.hpp"

using namespace vornak::state_space;
using Kind = StateSpaceError::Kind;

namespace {

// Cases use both values to break the finiteness checks; in a series, NaN marks a missing value,
// while either infinity is refused.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The constructor's arguments, starting from a valid local linear trend.
struct Args {
    // The latent dimension: every matrix below is n x n row-major and every vector has n entries,
    // so a case that changes n must resize all of them, as the three-dimensional case does.
    std::uint64_t n = 2;
    // Row-major [[1, 1], [0, 1]]: the first state gains the second each step and the second
    // carries over; observation {1, 0} reads only the first.
    std::vector<double> transition = {1, 1, 0, 1};
    std::vector<double> observation = {1, 0};
    // Diagonal, so the unedited model is accepted with process_covariance_is_diagonal set, as the
    // "valid" case expects.
    std::vector<double> process_covariance = {0.5, 0, 0, 0.1};
    std::vector<double> initial_mean = {0, 0};
    // Unlike the process covariance, this one must be strictly positive definite; a singular {1,
    // 1, 1, 1} is refused.
    std::vector<double> initial_covariance = {1, 0, 0, 2};
    // Must be finite and strictly positive; 0, -0.0, NaN and infinity are all refused.
    double observation_variance = 1.0;

    // Passes the fields in the constructor's argument order; each case edits a fresh Args before
    // calling this, so it starts from the valid model.
    Expected<LinearGaussianStateSpace> build() const {
        return LinearGaussianStateSpace::try_new(n, transition, observation, process_covariance, initial_mean,
                                                 initial_covariance, observation_variance);
    }
};

// Dereferences without checking, relying on the defaults being accepted, which the "valid" case of
// ConstructorChecksInOrder asserts.
LinearGaussianStateSpace valid_model() { return *Args{}.build(); }

// Ragged rows as the spans the row checks take.
struct Rows {
    // Owns the rows; spans holds views into these inner vectors, so a Rows must outlive every view
    // it hands out.
    std::vector<std::vector<double>> data;
    std::vector<std::span<const double>> spans;
    // spans is filled only after data holds its final rows, so each span points into the stored
    // copy and not into the argument.
    explicit Rows(std::vector<std::vector<double>> rows) : data(std::move(rows)) {
        for (const auto& r : data) spans.emplace_back(r);
    }
    // Hands the stored spans to validate_rows and with_observation_rows in the form they take.
    RowSpans view() const { return spans; }
};

// ASSERT_FALSE returns from this helper only: if got unexpectedly holds a value, the kind and
// message checks are skipped and the calling test goes on to its next case.
void expect_error(const Expected<void>& got, Kind kind, const std::string& message) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, kind);
    EXPECT_EQ(got.error().message, message);
}

}  // namespace

TEST(StateSpaceError, DisplayIsThePrefixOfTheKindThenTheMessage) {
    // Listed in the enum's order; the loop below relies on that order.
    const std::pair<Kind, std::string> table[] = {
        {Kind::InvalidDimension, "invalid dimension: "},
        {Kind::InvalidParameter, "invalid parameter: "},
        {Kind::NonFiniteValue, "non-finite value: "},
        {Kind::NotSymmetric, "matrix is not symmetric: "},
        {Kind::NotPositiveSemidefinite, "matrix is not positive semidefinite: "},
        {Kind::NotPositiveDefinite, "matrix is not positive definite: "},
        {Kind::InvalidVariance, "invalid variance: "},
        {Kind::NumericalFailure, "numerical failure: "},
    };
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& [kind, prefix] = table[i];
        // Ties each kind's numeric value to its position in the table, so inserting or reordering
        // a kind fails here.
        EXPECT_EQ(static_cast<int>(kind), static_cast<int>(i));
        // display joins the prefix and the message with nothing between them: InvalidVariance with
        // "m" gives "invalid variance: m".
        EXPECT_EQ((StateSpaceError{kind, "m"}.display()), prefix + "m");
    }
}

// Every check of the constructor, in its order: each row breaks one or more things and
// names the failure that must be reported first.
TEST(LinearGaussianStateSpace, ConstructorChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Args&)> edit;
        // When empty, the edit must be accepted, and the fields of the built model are compared
        // instead of an error.
        std::optional<Kind> kind;  // nothing: accepted
        std::string message;
        // Compared only for accepted cases; it is true when every off-diagonal entry is zero,
        // negative zero included.
        bool diagonal = false;     // the flag of an accepted model
    };
    // Gives (1, 0) = 0.5 + 1e-12 against (0, 1) = 0.5: a gap about 1e-12 of the unit diagonal,
    // which is accepted; a gap of 0.1 is refused.
    const double over = 0.5 + 1e-12;
    const std::vector<Case> cases = {
        {"valid", [](Args&) {}, std::nullopt, "", true},
        {"dimension 0 before any list",
         [](Args& a) {
             // A dimension of 0 is reported even though the transition list has the wrong length
             // and holds NaN: the dimension is checked before any list.
             a.n = 0;
             a.transition = {kNaN};
         },
         Kind::InvalidDimension, "latent dimension must be positive"},
        {"dimension squared overflows", [](Args& a) { a.n = std::uint64_t{1} << 32; }, Kind::InvalidDimension,
         "latent dimension is too large"},
        {"transition length", [](Args& a) { a.transition = {1, 1, 0}; }, Kind::InvalidDimension,
         "transition has 3 entries; expected 4"},
        {"transition before observation",
         [](Args& a) {
             // Both lengths are wrong, and the transition, the earlier argument, is named.
             a.transition = {1, 1, 0};
             a.observation = {1};
         },
         Kind::InvalidDimension, "transition has 3 entries; expected 4"},
        {"observation length", [](Args& a) { a.observation = {1, 0, 0}; }, Kind::InvalidDimension,
         "observation has 3 entries; expected 2"},
        {"process covariance length", [](Args& a) { a.process_covariance = {1}; }, Kind::InvalidDimension,
         "process covariance has 1 entries; expected 4"},
        {"initial mean length", [](Args& a) { a.initial_mean = {}; }, Kind::InvalidDimension,
         "initial mean has 0 entries; expected 2"},
        {"every length before any finiteness",
         [](Args& a) {
             // The NaN is not reported: the length of the initial covariance, the last list, is
             // checked before the finiteness of any list.
             a.transition[0] = kNaN;
             a.initial_covariance = {1, 0, 0, 2, 0};
         },
         Kind::InvalidDimension, "initial covariance has 5 entries; expected 4"},
        {"transition finite", [](Args& a) { a.transition[3] = kInf; }, Kind::NonFiniteValue,
         "transition must contain only finite values"},
        {"observation finite", [](Args& a) { a.observation[1] = -kInf; }, Kind::NonFiniteValue,
         "observation must contain only finite values"},
        {"process covariance finite", [](Args& a) { a.process_covariance[1] = kNaN; }, Kind::NonFiniteValue,
         "process covariance must contain only finite values"},
        {"finiteness before symmetry",
         [](Args& a) {
             // The NaN mean is reported, not the asymmetric process covariance, although the
             // process covariance comes earlier in the argument list: all finiteness checks
             // precede symmetry.
             a.initial_mean[0] = kNaN;
             a.process_covariance = {1, 0.5, 0.6, 1};
         },
         Kind::NonFiniteValue, "initial mean must contain only finite values"},
        {"initial covariance finite", [](Args& a) { a.initial_covariance[2] = kNaN; }, Kind::NonFiniteValue,
         "initial covariance must contain only finite values"},
        {"observation variance 0", [](Args& a) { a.observation_variance = 0.0; }, Kind::InvalidVariance,
         "observation variance must be finite and strictly positive"},
        {"observation variance -0.0", [](Args& a) { a.observation_variance = -0.0; }, Kind::InvalidVariance,
         "observation variance must be finite and strictly positive"},
        {"observation variance NaN", [](Args& a) { a.observation_variance = kNaN; }, Kind::InvalidVariance,
         "observation variance must be finite and strictly positive"},
        {"observation variance infinite, before symmetry",
         [](Args& a) {
             // The observation variance check falls between the finiteness checks and the symmetry
             // checks.
             a.observation_variance = kInf;
             a.process_covariance = {1, 0.5, 0.6, 1};
         },
         Kind::InvalidVariance, "observation variance must be finite and strictly positive"},
        {"asymmetry of 1e-12 accepted", [&](Args& a) { a.process_covariance = {1, 0.5, over, 1}; }, std::nullopt, "",
         false},
        {"asymmetry of 0.1 refused", [](Args& a) { a.process_covariance = {1, 0.5, 0.6, 1}; }, Kind::NotSymmetric,
         "process covariance differs at (1, 0) and (0, 1)"},
        {"asymmetry measured against the diagonal", [](Args& a) { a.process_covariance = {1e6, 0, 1e-5, 1e6}; },
         std::nullopt, "", false},
        {"process covariance before initial covariance",
         [](Args& a) {
             // Both covariances are asymmetric, and the process covariance is named first.
             a.process_covariance = {1, 0.5, 0.6, 1};
             a.initial_covariance = {1, 0.5, 0.6, 1};
         },
         Kind::NotSymmetric, "process covariance differs at (1, 0) and (0, 1)"},
        {"initial covariance asymmetric", [](Args& a) { a.initial_covariance = {1, 0.5, 0.6, 1}; },
         Kind::NotSymmetric, "initial covariance differs at (1, 0) and (0, 1)"},
        {"first failing pair in row order",
         [](Args& a) {
             // A three-dimensional model whose process covariance has unequal pairs at (2, 0)/(0,
             // 2) and (2, 1)/(1, 2); the message names (2, 0) first. This fits a row-by-row scan
             // that names the lower-triangle entry first.
             a.n = 3;
             a.transition = {1, 0, 0, 0, 1, 0, 0, 0, 1};
             a.observation = {1, 0, 0};
             a.initial_mean = {0, 0, 0};
             a.initial_covariance = {1, 0, 0, 0, 1, 0, 0, 0, 1};
             a.process_covariance = {1, 0, 0.1, 0, 1, 0.2, 0.3, 0.4, 1};
         },
         Kind::NotSymmetric, "process covariance differs at (2, 0) and (0, 2)"},
        {"symmetry before definiteness",
         [](Args& a) {
             // The process covariance {1, 2, 2, 1} has eigenvalues 3 and -1, yet the asymmetric
             // initial covariance is reported: every symmetry check runs before any definiteness
             // check.
             a.process_covariance = {1, 2, 2, 1};
             a.initial_covariance = {1, 0.5, 0.6, 1};
         },
         Kind::NotSymmetric, "initial covariance differs at (1, 0) and (0, 1)"},
        {"indefinite process covariance", [](Args& a) { a.process_covariance = {1, 2, 2, 1}; },
         Kind::NotPositiveSemidefinite, "process covariance must be positive semidefinite"},
        {"process covariance before initial covariance definiteness",
         [](Args& a) {
             // Both covariances fail definiteness, and the process covariance is reported first.
             a.process_covariance = {1, 2, 2, 1};
             a.initial_covariance = {1, 1, 1, 1};
         },
         Kind::NotPositiveSemidefinite, "process covariance must be positive semidefinite"},
        {"zero process covariance is diagonal", [](Args& a) { a.process_covariance = {0, 0, 0, 0}; }, std::nullopt, "",
         true},
        {"negative zeros count as zero", [](Args& a) { a.process_covariance = {1, -0.0, -0.0, 0}; }, std::nullopt, "",
         true},
        {"singular process covariance accepted", [](Args& a) { a.process_covariance = {1, 1, 1, 1}; }, std::nullopt,
         "", false},
        {"singular initial covariance", [](Args& a) { a.initial_covariance = {1, 1, 1, 1}; },
         Kind::NotPositiveDefinite, "initial covariance must be strictly positive definite"},
    };
    // Each case starts from a fresh Args, so no edit leaks into the next case.
    for (const auto& c : cases) {
        // On failure, gtest prints the case name with the message.
        SCOPED_TRACE(c.name);
        Args a;
        c.edit(a);
        const auto got = a.build();
        if (!c.kind) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            // For example, {0.5, 0, 0, 0.1} and {1, -0.0, -0.0, 0} give true, while {1, 1, 1, 1}
            // and {1e6, 0, 1e-5, 1e6} give false.
            EXPECT_EQ(got->process_covariance_is_diagonal, c.diagonal);
            // The covariance is kept exactly as passed, so an accepted near-symmetric matrix such
            // as {1, 0.5, 0.5 + 1e-12, 1} keeps its unequal pair.
            EXPECT_EQ(got->process_covariance, a.process_covariance);
            EXPECT_EQ(got->dimension, a.n);
            // The constructor leaves both the per-time observation rows and the per-time variances
            // unset.
            EXPECT_FALSE(got->observation_rows || got->observation_variances);
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, *c.kind);
        EXPECT_EQ(got.error().message, c.message);
    }
}

// Process covariances of lower rank formed in floating point, whose eigenvalues scatter
// around zero at the rounding of their entries: ARMA models in state form (σ² R Rᵀ),
// common-factor forms L Lᵀ + diag(d) with some of d zero, products G Gᵀ at variances from
// 1e-12 to 1e16, ARMA forms again under an explosive root that amplifies whatever the
// factor leaves out, and one of full rank whose smallest eigenvalue, 1e-9 of a
// coordinate's variance, is the only noise an observation sees. The references
// (process_covariance.json, from make_process_covariance_fixtures.py) are the
// covariance-form filter in 60-digit arithmetic, which factors nothing. The constructor and the recursions factor Q by one
// rule, so each is accepted and then filtered, smoothed, forecast and sampled; among them
// are forms that the recursion's earlier stopping rule refused at every call.
TEST(LinearGaussianStateSpace, EveryAcceptedProcessCovarianceIsFilteredSmoothedForecastAndSampled) {
    using vornak_test::member;
    using vornak_test::numbers;
    // Each member of the fixture is one named model: its constructor arguments, a series y, its
    // exact log likelihood and a flag. Scalars are stored as one-element lists, hence the [0]
    // below.
    const auto doc = vornak_test::read_json_fixture("process_covariance.json");
    std::size_t earlier_refused = 0;
    for (const auto& [name, value] : doc.members) {
        SCOPED_TRACE(name);
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        const auto n = static_cast<std::size_t>(field("n")[0]);
        const auto model = LinearGaussianStateSpace::try_new(
            n, field("transition"), field("observation"), field("process_covariance"), field("initial_mean"),
            field("initial_covariance"), field("observation_variance")[0]);
        // Every fixture model must be accepted; the loop stops at the first refusal, and
        // SCOPED_TRACE names that model.
        ASSERT_TRUE(model.has_value()) << model.error().display();
        const auto y = field("y");
        const double exact = field("log_likelihood")[0];
        // Counts the fixtures flagged as refused by the earlier stopping rule; the flag is
        // compared with exactly 1.0.
        earlier_refused += field("earlier_rule_refused")[0] == 1.0;
        const auto filtered = model->filter(y);
        ASSERT_TRUE(filtered.has_value()) << filtered.error().display();
        // Relative tolerance with a floor of 1: an exact value of -250 allows 2.5e-10, while one
        // of 0.3 allows 1e-12.
        EXPECT_NEAR(filtered->log_likelihood, exact, 1e-12 * std::max(1.0, std::abs(exact)));
        const auto smoothed = model->smooth(y);
        ASSERT_TRUE(smoothed.has_value()) << smoothed.error().display();
        // Compared exactly, not with a tolerance, so the smoother's filtering pass must reproduce
        // the filter's arithmetic.
        EXPECT_EQ(smoothed->filter_result.log_likelihood, filtered->log_likelihood);
        // For the forecast and the two samplers, only success is checked, not the values they
        // produce.
        EXPECT_TRUE(model->forecast(y, 5).has_value());
        // A fixed seed makes the draws repeat from run to run.
        vornak::random::ChaCha8 gen(69);
        EXPECT_TRUE(model->sample_states_ffbs(y, gen).has_value());
        EXPECT_TRUE(model->simulate_transition(model->initial_mean, gen).has_value());
    }
    // Requires at least 13 such fixtures, so the test cannot pass on a set that avoids the forms
    // the earlier rule refused.
    EXPECT_GE(earlier_refused, 13u);
}

// Random semidefinite forms of lower rank (sizes 2 to 8, 20,000 of each kind, variances
// from about 1e-20 to 1e20) are all accepted, and R_Q R_Qᵀ gives Q back to its rounding;
// Q with a negative eigenvalue well above that rounding is refused however the variances
// of its coordinates differ.
TEST(LinearGaussianStateSpace, ProcessCovarianceIsRefusedOnlyBeyondRounding) {
    // A fixed seed makes all 60,000 draws, and so any failing draw number, repeatable.
    std::mt19937_64 rng(69);
    std::normal_distribution<double> normal;
    // The θ entries of the ARMA form are kept inside (-0.95, 0.95).
    std::uniform_real_distribution<double> uniform(-0.95, 0.95);
    // Identity transition and initial covariance, unit observation and variance, and a zero mean:
    // only q can make construction fail.
    const auto accepted = [](const std::vector<double>& q, std::size_t n) {
        std::vector<double> eye(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1.0;
        return LinearGaussianStateSpace::try_new(n, eye, std::vector<double>(n, 1.0), q, std::vector<double>(n, 0.0),
                                                 eye, 1.0)
            .has_value();
    };
    // The largest entry error of R Rᵀ against Q, divided by sqrt(q_ii q_jj) so that coordinates at
    // 1e-20 and 1e20 are judged on the same relative scale.
    double worst = 0.0;
    // Kind 0 is a one-column ARMA form, kind 1 a common factor with some specific variances added,
    // and kind 2 a factor whose rows have independent scales.
    for (int kind = 0; kind < 3; ++kind)
        for (int draw = 0; draw < 20000; ++draw) {
            // n runs from 2 to 8; k is 1 for kind 0, and otherwise from 1 to n - 1, so G Gᵀ has
            // rank below n until specific variances are added.
            const std::size_t n = 2 + rng() % 7;
            const std::size_t k = kind == 0 ? 1 : 1 + rng() % (n - 1);
            // Rows of G: (1, θ…) times σ for an ARMA form, else normal rows scaled apart.
            std::vector<double> g(n * k);
            for (double& v : g) v = kind == 0 ? uniform(rng) : normal(rng);
            // exp(3 N(0, 1)) spreads the common scale over many orders of magnitude.
            const double sigma = std::exp(3.0 * normal(rng));
            for (std::size_t i = 0; i < n; ++i) {
                // Kind 2 scales each row separately by exp(5 N(0, 1)), so the variances in one
                // matrix can differ by many orders.
                const double scale = kind == 2 ? std::exp(5.0 * normal(rng)) : sigma;
                // Set before scaling, so the first row of the ARMA column becomes σ, matching (1,
                // θ…) times σ.
                if (kind == 0 && i == 0) g[0] = 1.0;
                for (std::size_t c = 0; c < k; ++c) g[i * k + c] *= scale;
            }
            std::vector<double> q(n * n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) {
                    double sum = 0.0;
                    for (std::size_t c = 0; c < k; ++c) sum += g[i * k + c] * g[j * k + c];
                    // Each sum is computed once and written to both halves, so q is exactly
                    // symmetric and only definiteness is under test.
                    q[i * n + j] = q[j * n + i] = sum;
                }
            // A common factor with zero and positive specific variances.
            if (kind == 1)
                for (std::size_t i = 0; i < n; ++i)
                    if (rng() % 2) q[i * n + i] += std::exp(normal(rng));
            // Every draw must be accepted; the message gives the kind and draw number to reproduce
            // a failure.
            ASSERT_TRUE(accepted(q, n)) << "kind " << kind << ", draw " << draw;
            // process_root returns an n x n row-major factor; value() assumes it succeeds for a q
            // the constructor has just accepted.
            const auto root = process_root(q, n).value();
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double sum = 0.0;
                    for (std::size_t c = 0; c < n; ++c) sum += root[i * n + c] * root[j * n + c];
                    worst = std::max(worst, std::abs(sum - q[i * n + j]) / std::sqrt(q[i * n + i] * q[j * n + j]));
                }
        }
    // Across all draws, the reconstruction must match to within 1e-14 relative.
    EXPECT_LT(worst, 1e-14);

    // Q = D (C − λ v vᵀ) D: a correlation matrix C of rank n − 1 or n with one eigenvalue
    // moved to −λ, under variances D² from 1e-12 to 1e16. λ = 1e-9 is refused as surely
    // as 1e-3; the same C with +1e-9 is accepted.
    for (const std::size_t n : {2u, 3u, 5u})
        for (const double lambda : {1e-3, 1e-9, -1e-9}) {
            // The trace shows the eigenvalue that was actually placed, -λ.
            SCOPED_TRACE(testing::Message() << "n " << n << ", eigenvalue " << -lambda);
            // v = (1, -1, 0, …)/√2: C = I + (ρ − 1)(e₀e₁ᵀ + e₁e₀ᵀ) has eigenvalue 1 − ρ along v.
            const double rho = 1.0 + lambda;
            std::vector<double> q(n * n, 0.0);
            std::vector<double> sd(n);
            // sd runs from 1e8 at i = 0 down to 1e-6 at i = n - 1, so the variances span 1e16 to
            // 1e-12 whatever n is.
            for (std::size_t i = 0; i < n; ++i) sd[i] = std::pow(10.0, 8.0 - 14.0 * static_cast<double>(i) / (n - 1));
            for (std::size_t i = 0; i < n; ++i) q[i * n + i] = sd[i] * sd[i];
            // Row-major positions (0, 1) and (1, 0); with n = 2, q = {1e16, ρ·1e2, ρ·1e2, 1e-12}.
            q[1] = q[n] = rho * sd[0] * sd[1];
            // Accepted exactly when the moved eigenvalue is positive, that is, only the -1e-9 row.
            EXPECT_EQ(accepted(q, n), lambda < 0.0);
        }

    // Each of these 2 x 2 matrices is refused, even though its offending entries are as small as
    // 1e-300.
    const std::vector<std::pair<const char*, std::vector<double>>> refused = {
        {"a negative variance beside a positive one", {1.0, 0.0, 0.0, -1e-300}},
        {"a zero variance that covaries", {0.0, 1e-300, 1e-300, 1.0}},
        {"a correlation of 1 + 1e-9", {1e16, (1.0 + 1e-9) * 1e2, (1.0 + 1e-9) * 1e2, 1e-12}},
    };
    for (const auto& [name, q] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(accepted(q, 2));
        // process_root refuses the same matrices that the constructor refuses, so the two agree on
        // these cases.
        EXPECT_FALSE(process_root(q, 2).has_value());
    }
}

TEST(LinearGaussianStateSpace, ObservationRowsAreCheckedRowByRowThenFlattened) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        std::optional<Kind> kind;
        std::string message;
    };
    // Rows are checked one at a time, length and then values: a fault in an earlier row is
    // reported before a fault in a later one, whatever its kind.
    const std::vector<Case> cases = {
        {"accepted", {{1, 2}, {3, 4}, {5, 6}}, std::nullopt, ""},
        {"none", {}, std::nullopt, ""},
        {"row too long", {{1, 2}, {1, 2, 3}}, Kind::InvalidDimension, "observation row has 3 entries; expected 2"},
        {"finiteness of an earlier row first", {{1, kNaN}, {1}}, Kind::NonFiniteValue,
         "observation rows must contain only finite values"},
        {"length of an earlier row first", {{1}, {kInf, 1}}, Kind::InvalidDimension,
         "observation row has 1 entries; expected 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh model carrying three per-time variances, to show that attaching
        // rows keeps them.
        auto model = valid_model();
        ASSERT_TRUE(model.set_observation_variances({2.0, 3.0, 4.0}));
        const Rows rows(c.rows);
        // Takes the model by value, so the moved-from model is not used afterwards.
        const auto got = LinearGaussianStateSpace::with_observation_rows(std::move(model), rows.view());
        if (c.kind) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, *c.kind);
            EXPECT_EQ(got.error().message, c.message);
            continue;
        }
        ASSERT_TRUE(got);
        // Even with no rows, the rows field is set, holding a count of 0.
        ASSERT_TRUE(got->observation_rows);
        EXPECT_EQ(got->observation_rows->count, c.rows.size());
        for (std::size_t t = 0; t < c.rows.size(); ++t) {
            // Rows are stored flattened; row t is read back with width 2, the latent dimension.
            const auto row = got->observation_rows->row(t, 2);
            EXPECT_EQ(std::vector<double>(row.begin(), row.end()), c.rows[t]);
        }
        EXPECT_EQ(got->observation_variances, (std::vector<double>{2.0, 3.0, 4.0}));
    }
}

TEST(LinearGaussianStateSpace, ValidateRowsChecksTheCountFirst) {
    const Rows three({{1, 2}, {1, kNaN}, {1}});
    // The count mismatch is reported even though row 1 holds NaN and row 2 is short: the count
    // comes before any row.
    expect_error(LinearGaussianStateSpace::validate_rows(2, three.view(), 4), Kind::InvalidDimension,
                 "observation row count has 3 entries; expected 4");
    // With the count right, row 1's NaN is reported before row 2's short length.
    expect_error(LinearGaussianStateSpace::validate_rows(2, three.view(), 3), Kind::NonFiniteValue,
                 "observation rows must contain only finite values");
    // No rows with an expected count of 0 is accepted.
    EXPECT_TRUE(LinearGaussianStateSpace::validate_rows(2, Rows({}).view(), 0));
    EXPECT_TRUE(LinearGaussianStateSpace::validate_rows(2, Rows({{1, 2}}).view(), 1));
}

TEST(LinearGaussianStateSpace, ValidateSeries) {
    const Rows rows({{1, 0}, {1, 0}, {1, 0}});
    // The three-row model is taken without checking that it was accepted; these rows are valid for
    // dimension 2.
    auto with_rows = *LinearGaussianStateSpace::with_observation_rows(valid_model(), rows.view());
    auto with_variances = valid_model();
    ASSERT_TRUE(with_variances.set_observation_variances({1.0, 2.0}));
    const std::string infinity = "observations may contain finite values or NaN for missing values, but not infinity";

    struct Case {
        const char* name;
        // Points at locals of this test, which outlive the loop below.
        const LinearGaussianStateSpace* model;
        std::vector<double> series;
        std::optional<Kind> kind;
        std::string message;
    };
    const auto plain = valid_model();
    // An infinity is reported before the row count or variance count is compared; NaN is accepted
    // anywhere, and an empty series is accepted on the plain model.
    const std::vector<Case> cases = {
        {"NaN marks a missing value", &plain, {1, kNaN, 2}, std::nullopt, ""},
        {"empty series", &plain, {}, std::nullopt, ""},
        {"minus infinity", &plain, {1, -kInf}, Kind::NonFiniteValue, infinity},
        {"plus infinity before the row count", &with_rows, {kInf}, Kind::NonFiniteValue, infinity},
        {"three rows for four values", &with_rows, {1, 2, 3, 4}, Kind::InvalidDimension,
         "observation row count has 3 entries; expected 4"},
        {"one row per value", &with_rows, {1, kNaN, 3}, std::nullopt, ""},
        {"two variances for three values", &with_variances, {1, 2, 3}, Kind::InvalidDimension,
         "observation variance count has 2 entries; expected 3"},
        {"one variance per value", &with_variances, {1, 2}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = c.model->validate_series(c.series);
        if (c.kind)
            expect_error(got, *c.kind, c.message);
        else
            EXPECT_TRUE(got.has_value());
    }
}

TEST(LinearGaussianStateSpace, SetObservationVariancesKeepsThePreviousOnesOnFailure) {
    auto model = valid_model();
    // The smallest positive subnormal is accepted: strictly positive and finite is the whole rule.
    ASSERT_TRUE(model.set_observation_variances({0.5, 5e-324}));
    // Zero, negative zero, a negative value, NaN and infinity all give the same kind and message,
    // whatever the list's length.
    for (const auto& bad : std::vector<std::vector<double>>{{1.0, 0.0}, {1.0, -0.0}, {-1.0}, {kNaN}, {1.0, kInf}}) {
        expect_error(model.set_observation_variances(bad), Kind::InvalidVariance,
                     "observation variances must be finite and positive");
        // A refused call leaves the stored list as it was.
        EXPECT_EQ(model.observation_variances, (std::vector<double>{0.5, 5e-324}));
    }
    // An empty list is accepted and replaces the stored variances with an empty list.
    ASSERT_TRUE(model.set_observation_variances({}));
    EXPECT_EQ(model.observation_variances, std::vector<double>{});
}

TEST(ValidateGaussianPrior, ChecksInOrder) {
    struct Case {
        const char* name;
        std::vector<double> mean;
        std::vector<double> covariance;
        std::optional<Kind> kind;
        std::string message;
    };
    // The order is: empty, covariance length, mean finiteness, covariance finiteness, symmetry,
    // strict definiteness. Each case breaks a later check as well, to show that the earlier one
    // wins.
    const std::vector<Case> cases = {
        {"valid", {1, 2}, {2, 0.5, 0.5, 1}, std::nullopt, ""},
        {"empty", {}, {}, Kind::InvalidDimension, "coefficient prior must not be empty"},
        {"covariance length before the mean's values", {kNaN, 2}, {1, 0, 1}, Kind::InvalidDimension,
         "coefficient prior covariance has 3 entries; expected 4"},
        {"mean finite before the covariance", {kNaN, 2}, {kNaN, 0, 0, 1}, Kind::NonFiniteValue,
         "coefficient prior mean must contain only finite values"},
        {"covariance finite", {1, 2}, {1, 0, 0, kInf}, Kind::NonFiniteValue,
         "coefficient prior covariance must contain only finite values"},
        {"covariance symmetric before definite", {1, 2}, {1, 2, 3, 1}, Kind::NotSymmetric,
         "coefficient prior covariance differs at (1, 0) and (0, 1)"},
        {"covariance singular", {1, 2}, {1, 1, 1, 1}, Kind::NotPositiveDefinite,
         "coefficient prior covariance must be strictly positive definite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name passed in starts every message, as in "coefficient prior covariance has 3
        // entries".
        const auto got = validate_gaussian_prior("coefficient prior", c.mean, c.covariance);
        if (c.kind)
            expect_error(got, *c.kind, c.message);
        else
            EXPECT_TRUE(got.has_value());
    }
}

TEST(MatrixRoutines, ProductsInAscendingOrderAndTheIdentityExactly) {
    // The 1e-300 entry would show any rounding that a product with the identity introduced.
    const std::vector<double> a = {1.5, -2, 0.25, 3, 7, -0.5, 1e-300, 4, 9};
    const auto eye = identity(3);
    EXPECT_EQ(eye, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // EXPECT_EQ on doubles: a product with the identity must return a bit for bit, on either side.
    EXPECT_EQ(mat_mul(eye, a, 3), a);
    EXPECT_EQ(mat_mul(a, eye, 3), a);
    // mat_mul_transpose_right(a, b) is a·bᵀ, so with the identity as b it also returns a
    // unchanged.
    EXPECT_EQ(mat_mul_transpose_right(a, eye, 3), a);

    // Small products by hand.
    EXPECT_EQ(mat_mul(std::vector<double>{1, 2, 3, 4}, std::vector<double>{5, 6, 7, 8}, 2),
              (std::vector<double>{19, 22, 43, 50}));
    // Against bᵀ = [[5, 7], [6, 8]]: the first row is 1·5 + 2·6 = 17 and 1·7 + 2·8 = 23, the
    // second row 39 and 53.
    EXPECT_EQ(mat_mul_transpose_right(std::vector<double>{1, 2, 3, 4}, std::vector<double>{5, 6, 7, 8}, 2),
              (std::vector<double>{17, 23, 39, 53}));

    // 1 + 1e16 rounds to 1e16 before the -1e16 arrives: only the ascending sum gives 0.
    const std::vector<double> row = {1, 1e16, -1e16, 0, 0, 0, 0, 0, 0};
    const std::vector<double> ones(9, 1.0);
    // Summing in another order, for instance 1e16 - 1e16 first, would give 1 here.
    EXPECT_EQ(mat_mul(row, ones, 3)[0], 0.0);
    // Against onesᵀ, row 0 is again the plain sum of row's entries, so the same ascending order
    // applies.
    EXPECT_EQ(mat_mul_transpose_right(row, ones, 3)[0], 0.0);
    // identity(0) returns an empty matrix.
    EXPECT_TRUE(identity(0).empty());
}
