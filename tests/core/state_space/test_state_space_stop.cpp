// The engine's long passes give up once the run they work for is asked to stop: the
// filter and smoother at their next time step, the forecast at its next step, and the
// factorisations and products of a large state between their pivots and blocks of rows,
// as do the stretches of the transition's Schur route that run between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/random.hpp"
#include "base/stop.hpp"
#include "forecast/common.hpp"
#include "state_space/backward.hpp"
#include "state_space/detail.hpp"
#include "state_space/kernels.hpp"
#include "state_space/left_out.hpp"
#include "state_space/model.hpp"
#include "state_space/recursion.hpp"
#include "state_space/schur.hpp"
#include "state_space/smoother.hpp"
#include "state_space/step_buffers.hpp"

using namespace vornak;
using state_space::LinearGaussianStateSpace;
using state_space::StateSpaceError;

namespace {

// What a kernel has not written yet: a NaN whose payload no arithmetic makes.
const double kUntouched = std::bit_cast<double>(std::uint64_t{0x7ff8'dead'beef'0001});
bool untouched(double x) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(kUntouched); }

// How much of its work a kernel does between two reads of its flag, without a clock: it
// runs under a flag raised at its k-th read (see stop::Flag) for k = 1, 2, … until a run
// never meets the raised flag, and `made()` counts after each run the rows (or pivots) of
// its output that run had made. A run that meets the flag gives up there and then, with
// false. The most rows made from one read to the next, before the first or after the last.
template <class Run, class Made>
std::size_t most_made_between_reads(const Run& run, const Made& made) {
    std::size_t before = 0;
    std::size_t most = 0;
    for (std::uint64_t k = 1; k < 100'000; ++k) {
        const stop::Flag flag(k);
        const bool finished = run(&flag);
        const std::size_t now = made();
        EXPECT_GE(now, before) << "read " << k;
        most = std::max(most, now - std::min(now, before));
        before = now;
        if (flag.reads() < k) {
            EXPECT_TRUE(finished);
            return most;
        }
        EXPECT_FALSE(finished) << "read " << k;
        EXPECT_EQ(flag.reads(), k);
    }
    ADD_FAILURE() << "the run never finished";
    return most;
}

template <class Pred>
std::size_t count_where(std::size_t count, const Pred& pred) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < count; ++i) c += pred(i) ? 1 : 0;
    return c;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A kernel run without a flag, and then under flags raised at each of its reads in turn:
// at most `most` rows made from one read to the next, all `whole` rows once it runs to
// the end, and then the bits of its `outputs` as without a flag.
template <class Run, class Made>
void expect_reads_between_rows(const Run& run, const Made& made, std::size_t most, std::size_t whole,
                               std::initializer_list<std::vector<double>*> outputs) {
    ASSERT_TRUE(run(nullptr));
    std::vector<std::vector<double>> plain;
    for (const auto* output : outputs) plain.push_back(*output);
    EXPECT_LE(most_made_between_reads(run, made), most);
    EXPECT_EQ(made(), whole);
    std::size_t i = 0;
    for (const auto* output : outputs) EXPECT_TRUE(same_bits(*output, plain[i++])) << "output " << i;
}

// A workspace for the steps of n coordinates whose R_Q keeps every column.
void reserve_steps(state_space::PassWorkspace& ws, std::size_t n) {
    ws.reserve(n);
    ws.process_kept = n;
    for (std::size_t j = 0; j < n; ++j) ws.process_columns[j] = j;
}

// A factor S (n × n, lower triangular), a dense T and a diagonal R_Q of no special form.
struct Step {
    std::size_t n;
    std::vector<double> s, t, rq;

    explicit Step(std::size_t size, std::uint64_t seed) : n(size), s(n * n, 0.0), t(n * n), rq(n * n, 0.0) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> normal;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j <= i; ++j) s[i * n + j] = normal(rng) + (i == j ? 3.0 : 0.0);
            rq[i * n + i] = 0.3;
        }
        for (double& x : t) x = normal(rng) * 0.7 / std::sqrt(static_cast<double>(n));
    }
};

}  // namespace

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

// Beside a carried block most of a large factor's rows are left out at the rank cut-off,
// and the sums of the spread they leave, like the covariance of a large factor, take the
// better part of a second at 1,000 coordinates: both read the flag between rows. A request
// made before they start leaves their output as it was; without one, the flag changes no
// bit. The left-out sums, made a tile of entries at a time, are those of one entry at a
// time, bit for bit, over tiles on and off the diagonal.
TEST(StateSpaceStop, LeftOutSpreadAndCovarianceRowsGiveUpBetweenRows) {
    const std::size_t n = 100;
    const double untouched = std::numeric_limits<double>::quiet_NaN();
    // Rows 50 … 99 repeat rows 0 … 49 but for a part in 2^60: they fall below the cut-off
    // and leave out residuals that are not zero.
    std::vector<double> m(n * 2 * n), r(n * n), b(n * 2 * n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n / 2; ++i)
        for (std::size_t j = 0; j < 2 * n; ++j) {
            const double v = std::cos(static_cast<double>(5 * i + 11 * j));
            m[i * 2 * n + j] = v;
            m[(i + n / 2) * 2 * n + j] = v * (1.0 + 0x1p-60 * static_cast<double>(j % 3));
        }
    state_space::FactorScratch scratch;
    scratch.reserve(n, 2 * n);
    const auto buffers = scratch.buffers();
    const auto rank = state_space::detail::orthogonalise(m.data(), n, 2 * n, buffers, r.data(), b.data(), order.data());
    ASSERT_TRUE(rank);
    ASSERT_LT(*rank, n);
    stop::Flag flag;
    std::vector<double> plain(n * n, 0.0), flagged(n * n, 0.0), stopped(n * n, untouched);
    ASSERT_TRUE(state_space::detail::add_left_out(buffers, n, 2 * n, *rank, plain.data(), n));
    ASSERT_TRUE(state_space::detail::add_left_out(buffers, n, 2 * n, *rank, flagged.data(), n, &flag));
    EXPECT_EQ(std::memcmp(plain.data(), flagged.data(), plain.size() * sizeof(double)), 0);
    ASSERT_GT(n - *rank, 32u);
    std::vector<double> one_at_a_time(n * n, 0.0);
    const std::size_t ld = state_space::detail::lane_stride(n);
    for (std::size_t a = 0; a < n - *rank; ++a)
        for (std::size_t c = 0; c <= a; ++c) {
            double sum = -0.0;
            for (std::size_t j = 0; j < 2 * n; ++j) sum += buffers.work[j * ld + a] * buffers.work[j * ld + c];
            sum *= buffers.scales[buffers.slots[a]] * buffers.scales[buffers.slots[c]];
            one_at_a_time[buffers.slots[a] * n + buffers.slots[c]] += sum;
            if (a != c) one_at_a_time[buffers.slots[c] * n + buffers.slots[a]] += sum;
        }
    EXPECT_EQ(std::memcmp(plain.data(), one_at_a_time.data(), plain.size() * sizeof(double)), 0);

    // The covariance of r, a factor of full rank here.
    std::vector<double> rt(n * n + 2), lanes(n + 2), p(n * n), p_flagged(n * n), p_stopped(n * n, untouched);
    for (std::size_t i = 0; i < n * n; ++i) r[i] = std::sin(static_cast<double>(3 * i + 1));
    state_space::detail::transpose_square(r.data(), n, rt.data());
    state_space::detail::covariance_of_root(r.data(), rt.data(), n, lanes.data(), p.data());
    ASSERT_TRUE(state_space::detail::covariance_of_root(r.data(), rt.data(), n, lanes.data(), p_flagged.data(), &flag));
    EXPECT_EQ(std::memcmp(p.data(), p_flagged.data(), p.size() * sizeof(double)), 0);

    flag.request();
    EXPECT_FALSE(state_space::detail::add_left_out(buffers, n, 2 * n, *rank, stopped.data(), n, &flag));
    EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [](double v) { return std::isnan(v); }));
    EXPECT_FALSE(state_space::detail::covariance_of_root(r.data(), rt.data(), n, lanes.data(), p_stopped.data(), &flag));
    EXPECT_TRUE(std::all_of(p_stopped.begin(), p_stopped.end(), [](double v) { return std::isnan(v); }));
}

// Δ ← T Δ Tᵀ beside a carried block runs over most of a large state's rows: with the run's
// flag (a large state's) it reads it between blocks of rows and gives up with Δ as it was
// when asked to stop first; never asked, it gives the bits of the loops without a flag,
// which a small state's steps run.
TEST(StateSpaceStop, TheLeftOutTransitionGivesUpBetweenRows) {
    const std::size_t n = 40;
    const std::size_t ld = state_space::detail::lane_stride(n);
    // T row by row over its non-zero entries: a level, then roots fed by the next coordinate.
    std::vector<double> values;
    std::vector<std::size_t> columns, starts{0};
    for (std::size_t i = 0; i < n; ++i) {
        values.push_back(i == 0 ? 1.0 : 0.5 + 0.01 * static_cast<double>(i));
        columns.push_back(i);
        if (i > 0 && i + 1 < n) {
            values.push_back(0.25);
            columns.push_back(i + 1);
        }
        starts.push_back(values.size());
    }
    std::vector<double> initial(n * ld, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) initial[i * ld + j] = 1.0 / static_cast<double>(1 + i + j);
    const auto run = [&](const stop::Flag* flag) {
        std::vector<double> delta = initial, product(n * ld), seen(ld);
        std::vector<std::size_t> indices(2 * n);
        state_space::detail::LeftOut left{delta.data(), product.data(), seen.data(), indices.data(), ld, false};
        left.any = true;
        left.flag = flag;
        // Rank n: nothing new is left out, only Δ moves.
        EXPECT_FALSE(left.after_prediction(n, values.data(), columns.data(), starts.data(), {}, 2 * n, n, nullptr,
                                           1.0));
        return delta;
    };
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    stop::Flag flag;
    const auto plain = run(nullptr);
    EXPECT_FALSE(same(plain, initial));
    EXPECT_TRUE(same(run(&flag), plain));
    flag.request();
    EXPECT_TRUE(same(run(&flag), initial));
}

// A large state's kernels read the flag between blocks of rows (the prediction's stack, the
// spread left out, a carried block's lists, the backward conditional, J S_s and the
// covariances): a run whose flag is never raised gives the bits of one without a flag, in
// every operation, beside a carried block, after a pass went back, and with a dense T.
TEST(StateSpaceStop, AFlagNeverRaisedChangesNoBitOfALargeState) {
    const std::size_t n = 70;
    const auto large = [&](bool carried) {
        std::mt19937_64 rng(3);
        std::normal_distribution<double> normal;
        std::vector<double> t(n * n, 0.0), z(n, 0.0), q(n * n, 0.0), p0(n * n, 0.0), m0(n, 1.0);
        t[0] = 1.0;
        q[0] = 0.3;
        z[0] = 1.0;
        for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = 1.0 + 0.1 * static_cast<double>(i);
        for (std::size_t i = 1; i < n; ++i) {
            if (carried) {
                // Roots seen at 1e-80 of the noise: carried out of the factor.
                t[i * n + i] = 0.5 + 0.4 * std::sin(static_cast<double>(i));
                z[i] = 1e-80;
            } else {
                for (std::size_t j = 1; j < n; ++j) t[i * n + j] = normal(rng) * 0.7 / std::sqrt(double(n));
                z[i] = 0.2;
                q[i * n + i] = i % 2 ? 0.1 : 0.0;
            }
        }
        return LinearGaussianStateSpace::try_new(n, t, z, q, m0, p0, 1.0);
    };
    const auto bits = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    for (const bool carried : {true, false})
        for (const bool outlier : {false, true}) {
            SCOPED_TRACE(testing::Message() << "carried " << carried << ", outlier " << outlier);
            const auto model = large(carried);
            ASSERT_TRUE(model.has_value());
            std::vector<double> y(30);
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::cos(static_cast<double>(7 * i));
            if (outlier) y[15] = 1e150;
            const auto run = [&](const stop::Flag* flag) {
                const stop::Scope scope(flag);
                random::ChaCha8 gen(17);
                return std::tuple{model->filter(y), model->smooth(y), model->sample_states_ffbs(y, gen),
                                  model->forecast(y, 4)};
            };
            stop::Flag flag;
            const auto [f, s, d, p] = run(nullptr);
            const auto [f_flag, s_flag, d_flag, p_flag] = run(&flag);
            ASSERT_TRUE(f && s && d && p && f_flag && s_flag && d_flag && p_flag);
            EXPECT_TRUE(bits(f->filtered_means, f_flag->filtered_means));
            EXPECT_TRUE(bits(f->predicted_covariances, f_flag->predicted_covariances));
            EXPECT_TRUE(bits(f->filtered_covariances, f_flag->filtered_covariances));
            EXPECT_TRUE(bits(s->smoothed_means, s_flag->smoothed_means));
            EXPECT_TRUE(bits(s->smoothed_covariances, s_flag->smoothed_covariances));
            ASSERT_EQ(d->size(), d_flag->size());
            for (std::size_t i = 0; i < d->size(); ++i) EXPECT_TRUE(bits((*d)[i], (*d_flag)[i])) << i;
            EXPECT_TRUE(bits(p->state_covariances, p_flag->state_covariances));
        }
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

// A large state's backward conditional reads its flag before each block of 16 rows of its
// products, G = S Bᵀ and L = [S | 0] - G B, and of the back-substitution's columns of J: at
// 1,000 coordinates each takes a good part of a second. Run to the end, the flag changes
// no bit.
TEST(StateSpaceStop, TheBackwardConditionalReadsItsFlagBetweenBlocksOfRows) {
    const Step step(70, 5);
    const std::size_t n = step.n;
    // The prediction's stack [T S | R_Q] and its pivots, as a step makes them.
    std::vector<double> m(n * 2 * n), s_hat(n * n), b(n * 2 * n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t e = 0; e < n; ++e) sum += step.t[i * n + e] * step.s[e * n + j];
            m[i * 2 * n + j] = sum;
            m[i * 2 * n + n + j] = step.rq[i * n + j];
        }
    state_space::FactorScratch scratch;
    scratch.reserve(n, 2 * n);
    const auto rank = state_space::detail::orthogonalise(m.data(), n, 2 * n, scratch.buffers(), s_hat.data(), b.data(),
                                                         order.data());
    ASSERT_EQ(rank, std::optional<std::size_t>(n));
    state_space::PassWorkspace ws;
    reserve_steps(ws, n);
    const state_space::detail::ProcessColumns process(ws, n);
    const state_space::detail::StepBuffers buf = state_space::detail::workspace_buffers(ws);
    std::vector<double> j_gain(n * n), l_root(2 * n * n);
    const auto conditional = [&](const stop::Flag* flag) {
        std::fill_n(buf.projection, n * n, kUntouched);
        std::fill_n(buf.gain_transposed, n * n, kUntouched);
        std::fill(l_root.begin(), l_root.end(), kUntouched);
        return state_space::detail::conditional_from_basis_pairs(n, step.s.data(), s_hat.data(), b.data(),
                                                                 order.data(), n, 2 * n, process, buf, j_gain.data(),
                                                                 l_root.data(), flag);
    };
    // Rows of Gᵀ and of L, then columns of J (rows of Jᵀ, zero until solved for).
    const auto made = [&] {
        return count_where(n, [&](std::size_t k) { return !untouched(buf.projection[k * n]); }) +
               count_where(n, [&](std::size_t i) { return !untouched(l_root[i * 2 * n]); }) +
               count_where(n, [&](std::size_t j) {
                   const double x = buf.gain_transposed[j * n];
                   return !untouched(x) && x != 0.0;
               });
    };
    // Two blocks at most: the last of L's and the columns down to the first block's start.
    expect_reads_between_rows(conditional, made, 32, 3 * n, {&j_gain, &l_root});
}

// Where the prediction is ill-conditioned the backward conditional deflates the joint stack
// of 2n rows instead (a sixth of a second at 300 coordinates): it reads the flag before
// each row of T S it forms, each pivot and each row of J it solves for.
TEST(StateSpaceStop, TheDeflatedBackwardConditionalReadsItsFlagBetweenRowsAndPivots) {
    const Step step(40, 6);
    const std::size_t n = step.n;
    std::vector<double> values(6 * n * n + 4 * n), j_gain(n * n), l_root(2 * n * n);
    std::vector<std::size_t> indices(3 * n);
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    const auto deflated = [&](const stop::Flag* flag) {
        std::fill(values.begin(), values.end(), kUntouched);
        std::fill(indices.begin(), indices.end(), kNone);
        std::fill(j_gain.begin(), j_gain.end(), kUntouched);
        const state_space::detail::Augmented augmented{step.t.data(), step.rq.data(), 1.0,    values.data(),
                                                       indices.data(), nullptr,       nullptr, flag};
        return state_space::detail::augmented_backward(n, step.s.data(), augmented, j_gain.data(), l_root.data());
    };
    // Rows of T S formed, pivots taken (the pivot order follows the n rows still to pivot
    // on), rows of J solved for (zero until then).
    const auto made = [&] {
        return count_where(n, [&](std::size_t i) { return !untouched(values[i * 2 * n]); }) +
               count_where(n, [&](std::size_t k) { return indices[n + k] != kNone; }) +
               count_where(n, [&](std::size_t i) {
                   return std::any_of(j_gain.begin() + i * n, j_gain.begin() + (i + 1) * n,
                                      [](double x) { return !untouched(x) && x != 0.0; });
               });
    };
    expect_reads_between_rows(deflated, made, 1, 3 * n, {&j_gain, &l_root});
}

// The prediction's stack [T S | R_Q] of a large state reads the flag before each block of
// 16 rows of T S, over T's non-zero entries where S is finite and over its dense rows
// where it is not: a dense T of 1,000 coordinates takes seconds there.
TEST(StateSpaceStop, ThePredictionsStackReadsItsFlagBetweenBlocksOfRows) {
    const Step step(70, 7);
    const std::size_t n = step.n;
    state_space::PassWorkspace ws;
    reserve_steps(ws, n);
    const state_space::detail::ProcessColumns process(ws, n);
    const state_space::detail::StepBuffers buf = state_space::detail::workspace_buffers(ws);
    state_space::detail::nonzero_entries(step.t.data(), n, buf.transition_values, buf.transition_columns,
                                         buf.transition_starts);
    for (const bool finite : {true, false}) {
        SCOPED_TRACE(finite ? "finite S" : "S with an infinite entry");
        std::vector<double> s = step.s, m(n * 2 * n);
        if (!finite) s[5 * n + 2] = std::numeric_limits<double>::infinity();
        const auto stack = [&](const stop::Flag* flag) {
            std::fill_n(buf.product, n * n, kUntouched);
            return state_space::detail::prediction_stack<simd::f64x2>(s.data(), step.t.data(), n, buf,
                                                                       step.rq.data(), process, 2 * n, m.data(), flag);
        };
        const auto made = [&] { return count_where(n, [&](std::size_t i) { return !untouched(buf.product[i * n]); }); };
        expect_reads_between_rows(stack, made, 16, n, {&m});
    }
}

// P₀'s Cholesky factor reads the flag before each block of 16 rows (a quarter of a second
// at 1,000 coordinates), with the bits of the factor made without one; a pass of a large
// state makes it with the run's flag, at its start and again where it goes back.
TEST(StateSpaceStop, TheInitialFactorReadsItsFlagBetweenBlocksOfRows) {
    const Step step(70, 8);
    const std::size_t n = step.n;
    // P₀ = S Sᵀ.
    std::vector<double> p0(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t e = 0; e < n; ++e) sum += step.s[i * n + e] * step.s[j * n + e];
            p0[i * n + j] = sum;
        }
    std::vector<double> factor(n * n), plain(n * n, kUntouched);
    ASSERT_TRUE(forecast_common::cholesky_into(p0, n, plain));
    const auto cholesky = [&](const stop::Flag* flag) {
        std::fill(factor.begin(), factor.end(), kUntouched);
        return forecast_common::cholesky_into(p0, n, factor, flag);
    };
    const auto rows_made = [&] { return count_where(n, [&](std::size_t i) { return !untouched(factor[i * n]); }); };
    expect_reads_between_rows(cholesky, rows_made, 16, n, {&factor});
    EXPECT_TRUE(same_bits(factor, plain));

    // In a pass: stopped at each of the reads before the factor is whole, the pass leaves
    // as many of its rows made in S.
    std::vector<double> z(n, 0.0), q(n * n, 0.0);
    z[0] = 1.0;
    for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 0.1;
    const auto model = LinearGaussianStateSpace::try_new(n, step.t, z, q, std::vector<double>(n, 0.0), p0, 1.0);
    ASSERT_TRUE(model) << model.error().display();
    const std::vector<double> y = {0.5, -1.0, 2.0};
    state_space::PassWorkspace ws;
    state_space::SquareRootPass out;
    std::size_t before = 0;
    for (std::uint64_t k = 1; before < n; ++k) {
        ASSERT_LE(k, n);
        const stop::Flag flag(k);
        const stop::Scope scope(&flag);
        const auto ran = model->square_root_pass_into(y, state_space::PassMode::Filter, ws, out);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), StateSpaceError::stopped());
        const std::size_t now = count_where(n, [&](std::size_t i) { return ws.root[i * n + i] != 0.0; });
        EXPECT_LE(now - before, 16u) << "read " << k;
        before = now;
    }
}

// Every operation of a large state reports a stop that comes while P₀ is factored as the
// layer's stop, and so does the making of a large model inside a run (a structural
// model's forecast makes its model and each component's, three factorisations of a few
// hundred coordinates).
TEST(StateSpaceStop, AStopWhileALargeModelIsFactoredIsReportedAsAStop) {
    const Step step(70, 9);
    const std::size_t n = step.n;
    std::vector<double> z(n, 1.0), q(n * n, 0.0), p0(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        q[i * n + i] = 0.1;
        p0[i * n + i] = 2.0;
    }
    const auto make = [&] { return LinearGaussianStateSpace::try_new(n, step.t, z, q, std::vector<double>(n, 0.0), p0, 1.0); };
    const auto model = make();
    ASSERT_TRUE(model) << model.error().display();
    const std::vector<double> y = {0.5, -1.0, 2.0};
    random::ChaCha8 gen(3);
    const stop::Flag flag(1);
    const stop::Scope scope(&flag);
    const auto expect_stopped = [](const auto& result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), StateSpaceError::stopped());
    };
    expect_stopped(model->filter(y));
    expect_stopped(model->smooth(y));
    expect_stopped(model->forecast(y, 3));
    expect_stopped(model->sample_states_ffbs(y, gen));
    expect_stopped(make());
    std::uint64_t reads = 0;
    {
        const stop::Flag never(std::numeric_limits<std::uint64_t>::max());
        const stop::Scope unraised(&never);
        EXPECT_TRUE(make());
        reads = never.reads();
    }
    // The last read comes before the last block of P₀'s rows.
    const stop::Flag last(reads);
    const stop::Scope at_last(&last);
    expect_stopped(make());
}

// Beside a carried block the spread the rank cut-offs left out, Δ, is carried through T
// too: T Δ over the rows of T that move it, n³ products for a dense T, read the flag
// before each block of 16 rows.
TEST(StateSpaceStop, TheLeftOutSpreadsTransitionReadsItsFlagBetweenBlocksOfRows) {
    const Step step(70, 10);
    const std::size_t n = step.n;
    const std::size_t ld = state_space::detail::lane_stride(n);
    std::vector<double> values(n * n), delta(n * ld), product(n * ld + 2 * ld), seen(ld);
    std::vector<std::size_t> columns(n * n), starts(n + 1), indices(2 * n);
    state_space::detail::nonzero_entries(step.t.data(), n, values.data(), columns.data(), starts.data());
    std::vector<double> whole;  // Δ after a run without a flag
    const auto transition = [&](const stop::Flag* flag) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) delta[i * ld + j] = step.s[std::max(i, j) * n + std::min(i, j)];
        std::fill(product.begin(), product.end(), kUntouched);
        state_space::detail::LeftOut left{delta.data(), product.data(), seen.data(), indices.data(), ld, false};
        left.any = true;
        left.flag = flag;
        // Nothing left out at this step (rank n) and no value seen: Δ ← T Δ Tᵀ alone.
        left.after_prediction(n, values.data(), columns.data(), starts.data(), {}, 2 * n, n, nullptr, 1.0);
        if (!flag) whole = delta;
        return same_bits(delta, whole);
    };
    const auto made = [&] { return count_where(n, [&](std::size_t a) { return !untouched(product[a * ld]); }); };
    expect_reads_between_rows(transition, made, 16, n, {&delta});
}
