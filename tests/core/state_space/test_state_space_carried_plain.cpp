// A block carried beside the factor (state_space/carried.hpp) is a fast path: with carrying
// switched off every pass runs the plain recursion, and the two must give the same answer
// to rounding on every form a block of the transition takes: diagonal, rotation, AR
// companions, chains, Jordan and dense blocks that decay; blocks that grow or lie on the
// unit circle, which are never carried; blocks seen far below the noise, seen at first and
// decaying out of sight, or never seen; per-time rows, missing values, a block whose
// transient growth brings it back into view (the pass then runs again without carrying);
// and states large enough for the pipeline. Each system also says what the carrying pass
// does with it (carries nothing, carries a block, or goes back), read from the pass's
// record: most faults of the choice of a block show there first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "state_space/model.hpp"
#include "support/quad_reference.hpp"
#include "support/state_space_fixture.hpp"

using namespace vornak;
using namespace vornak::state_space;
using vornak_test::worst_at_own_scale;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the carrying pass does with a system.
enum class Carrying { None, Carries, Returns };

// A diagonal block of the transition: its entries (c × c), what z sees of it, the
// diagonal of its process covariance and of P₀, and its initial mean.
struct Block {
    std::vector<double> t, z, q, p0, m0;
};

std::vector<double> diagonal_of(std::size_t c, double v) { return std::vector<double>(c, v); }

Block level(double q = 0.1) { return {{1.0}, {1.0}, {q}, {1.0}, {0.0}}; }

Block noisy_root(double root, double q = 0.2) { return {{root}, {1.0}, {q}, {1.0}, {0.0}}; }

// A block without noise, seen through `z`, started at P₀ = p0·I.
Block quiet(std::vector<double> t, std::vector<double> z, double p0 = 1.0) {
    const std::size_t c = z.size();
    return {std::move(t), std::move(z), diagonal_of(c, 0.0), diagonal_of(c, p0), diagonal_of(c, 0.0)};
}

std::vector<double> rotation(double modulus, double angle) {
    const double c = modulus * std::cos(angle), s = modulus * std::sin(angle);
    return {c, -s, s, c};
}

// The companion of the polynomial whose roots are the real `roots` and the pairs
// r·exp(±iθ) of `pairs`.
std::vector<double> companion(const std::vector<double>& roots, const std::vector<std::pair<double, double>>& pairs) {
    std::vector<double> poly = {1.0};  // coefficients of λ^p, λ^(p-1), …
    const auto times = [&](std::vector<double> factor) {
        std::vector<double> out(poly.size() + factor.size() - 1, 0.0);
        for (std::size_t i = 0; i < poly.size(); ++i)
            for (std::size_t j = 0; j < factor.size(); ++j) out[i + j] += poly[i] * factor[j];
        poly = out;
    };
    for (const double r : roots) times({1.0, -r});
    for (const auto& [r, theta] : pairs) times({1.0, -2.0 * r * std::cos(theta), r * r});
    const std::size_t p = poly.size() - 1;
    std::vector<double> t(p * p, 0.0);
    for (std::size_t j = 0; j < p; ++j) t[j] = -poly[j + 1];
    for (std::size_t i = 1; i < p; ++i) t[i * p + i - 1] = 1.0;
    return t;
}

std::vector<double> jordan(double root, std::size_t c) {
    std::vector<double> t(c * c, 0.0);
    for (std::size_t i = 0; i < c; ++i) {
        t[i * c + i] = root;
        if (i + 1 < c) t[i * c + i + 1] = 1.0;
    }
    return t;
}

// V diag(roots) V⁻¹ for an upper-triangular V with unit diagonal whose entries above it are
// `skew`: its eigenvector condition grows like skew^(c-1).
std::vector<double> dense(const std::vector<double>& roots, double skew) {
    const std::size_t c = roots.size();
    std::vector<double> v(c * c, 0.0), inverse(c * c, 0.0), t(c * c, 0.0);
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = i; j < c; ++j) v[i * c + j] = i == j ? 1.0 : skew;
    // V⁻¹ by back substitution, column by column.
    for (std::size_t k = 0; k < c; ++k)
        for (std::size_t i = c; i-- > 0;) {
            double sum = i == k ? 1.0 : 0.0;
            for (std::size_t j = i + 1; j < c; ++j) sum -= v[i * c + j] * inverse[j * c + k];
            inverse[i * c + k] = sum;
        }
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t k = 0; k < c; ++k) t[i * c + j] += v[i * c + k] * roots[k] * inverse[k * c + j];
    return t;
}

struct System {
    std::string name;
    std::size_t n = 0;
    std::vector<double> t, z, q, m0, p0;
    std::vector<double> rows;  // per-time rows, N × n, or none
    std::vector<double> y;
    Carrying expect = Carrying::None;
    bool from_start = false;  // whether it carries the block from the first value
    std::size_t blocks = 0;   // how many blocks it carries at the end, where that is checked
    // Of a generated system: why the guide bounds none of its answers (empty where it bounds
    // them), and the coordinates of its blocks without noise of two coordinates or more,
    // whose smoothed moments over the first kEarlyValues values no bound covers.
    std::string unbounded;
    std::vector<std::size_t> early;

    LinearGaussianStateSpace model() const {
        auto m = *LinearGaussianStateSpace::try_new(n, t, z, q, m0, p0, 1.0);
        if (rows.empty()) return m;
        std::vector<std::span<const double>> spans;
        for (std::size_t k = 0; k < y.size(); ++k) spans.emplace_back(rows.data() + k * n, n);
        return *LinearGaussianStateSpace::with_observation_rows(std::move(m), spans);
    }
};

std::vector<double> gaussian_series(std::size_t steps, std::uint64_t seed) {
    random::ChaCha8 gen(seed);
    std::vector<double> y(steps);
    for (double& v : y) v = random::standard_normal(gen);
    return y;
}

System assemble(std::string name, const std::vector<Block>& blocks, std::size_t steps, std::uint64_t seed,
                Carrying expect) {
    System s;
    s.name = std::move(name);
    for (const auto& b : blocks) s.n += b.z.size();
    const std::size_t n = s.n;
    s.t.assign(n * n, 0.0);
    s.q.assign(n * n, 0.0);
    s.p0.assign(n * n, 0.0);
    std::size_t at = 0;
    for (const auto& b : blocks) {
        const std::size_t c = b.z.size();
        for (std::size_t i = 0; i < c; ++i) {
            for (std::size_t j = 0; j < c; ++j) s.t[(at + i) * n + at + j] = b.t[i * c + j];
            s.q[(at + i) * n + at + i] = b.q[i];
            s.p0[(at + i) * n + at + i] = b.p0[i];
            s.z.push_back(b.z[i]);
            s.m0.push_back(b.m0[i]);
        }
        at += c;
    }
    s.y = gaussian_series(steps, seed);
    s.expect = expect;
    return s;
}

// A root no observation sees leaves the factor at once, and a rotation seen at first
// leaves once it has decayed out of sight: two blocks, the second beside the first, and a
// noisy root beside them whose conditional spread holds columns the blocks take later.
System two_blocks_apart() {
    auto s = assemble("two blocks that leave apart",
                      {level(), noisy_root(0.5), quiet({0.7}, {0.0}), quiet(rotation(0.6, 1.0), {1.0, 0.0})}, 700, 32,
                      Carrying::Carries);
    s.from_start = true;
    s.blocks = 2;
    return s;
}

// The systems of every form, with what the carrying pass does with each.
std::vector<System> systems() {
    const double far = 0x1p-300;
    std::vector<System> out;
    out.push_back(assemble("diagonal roots seen at 2^-100",
                           {level(), quiet({0.5}, {0x1p-100}), quiet({-0.3}, {0x1p-100})}, 800, 1, Carrying::Carries));
    out.push_back(assemble("diagonal root unseen", {level(), quiet({0.8}, {0.0})}, 600, 2, Carrying::Carries));
    out.push_back(assemble("rotation seen at 2^-300", {level(), quiet(rotation(0.6, 1.1), {far, far})}, 500, 3,
                           Carrying::Carries));
    out.push_back(assemble("rotation seen, decaying out of sight", {level(), quiet(rotation(0.3, 0.9), {1.0, 0.0})},
                           600, 4, Carrying::Carries));
    out.push_back(assemble("AR(2) seen", {level(), quiet(companion({}, {{0.6, 1.0}}), {1.0, 0.0})}, 700, 5,
                           Carrying::Carries));
    out.push_back(assemble("AR(3) seen", {level(), quiet(companion({-0.55}, {{0.6, 0.9}}), {1.0, 0, 0})}, 700, 6,
                           Carrying::Carries));
    out.push_back(assemble("AR(4) seen under a start of 1e6",
                           {level(), quiet(companion({}, {{0.6, 0.7}, {0.62, 2.0}}), {1.0, 0, 0, 0}, 1e6)}, 700, 7,
                           Carrying::Carries));
    out.push_back(assemble("AR(5) seen", {level(), quiet(companion({0.6}, {{0.6, 0.4}, {0.6, 2.5}}), {1.0, 0, 0, 0, 0})},
                           800, 8, Carrying::Carries));
    out.push_back(assemble("AR(6) seen at 2^-200",
                           {level(), quiet(companion({0.4, -0.6}, {{0.55, 1.2}, {0.7, 0.3}}),
                                           {0x1p-200, 0, 0, 0, 0, 0})},
                           700, 9, Carrying::Carries));
    out.push_back(assemble("AR(3) seen at 2^-800", {level(), quiet(companion({0.5}, {{0.55, 2.0}}), {0x1p-800, 0, 0x1p-800})},
                           500, 33, Carrying::Carries));
    out.push_back(assemble("lower chain seen at 2^-300", {level(), quiet({0.85, 0.0, 0.5, -0.2}, {far, far})}, 400, 10,
                           Carrying::Carries));
    out.push_back(assemble("upper chain seen", {level(), quiet({0.6, 3.0, 0.0, -0.4}, {1.0, 0.0})}, 600, 11,
                           Carrying::Carries));
    out.push_back(assemble("Jordan block seen", {level(), quiet(jordan(0.7, 3), {1.0, 0, 0})}, 900, 12,
                           Carrying::Carries));
    out.push_back(assemble("dense block of eigenvector condition 1e6",
                           {level(), quiet(dense({0.6, -0.5, 0.3}, 1e3), {1.0, 0.5, 0.25})}, 900, 13,
                           Carrying::Carries));
    out.push_back(assemble("growing root seen at 2^-300", {level(), quiet({1.05}, {far})}, 400, 14, Carrying::None));
    out.push_back(assemble("quarter turn seen at 2^-300", {level(), quiet({0.0, -1.0, 1.0, 0.0}, {far, far})}, 300, 15,
                           Carrying::None));
    out.push_back(assemble("two unit roots unseen", {level(), quiet({1.0, 0.0, 0.0, 1.0}, {0.0, 0.0})}, 300, 16,
                           Carrying::None));
    out.push_back(assemble("a growing and a decaying root in one block",
                           {level(), quiet(dense({1.2, 0.5}, 2.0), {far, far})}, 300, 17, Carrying::None));
    out.push_back(assemble("three coordinates on the unit circle, unseen",
                           {level(), quiet({0.5, -std::sqrt(0.75), 0.0, std::sqrt(0.75), 0.5, 0.0, 1e-3, 0.0, -1.0},
                                           {0.0, 0.0, 0.0})},
                           300, 18, Carrying::None));
    out.push_back(assemble("three coordinates, one growing, unseen",
                           {level(), quiet({1.01, 0.2, 0.0, 0.0, 0.5, 0.3, 0.1, 0.0, 0.3}, {0.0, 0.0, 0.0})}, 300, 19,
                           Carrying::None));
    // Each coordinate of the chain feeds the next 2^80-fold: out of sight when it leaves,
    // the block's first row grows back into view two values later.
    const double feed = 0x1p80;
    out.push_back(assemble("chain whose transient brings it back",
                           {level(), quiet({0.5, feed, 0.0, 0.0, 0.5, feed, 0.0, 0.0, 0.5}, {1.0, 0.0, 0.0}, 0x1p-590)},
                           200, 20, Carrying::Returns));
    {
        // The same through per-time rows that see the chain at some values only, with the
        // values around its return missing.
        auto s = assemble("chain back into view through per-time rows, values missing",
                          {level(), quiet({0.5, feed, 0.0, 0.0, 0.5, feed, 0.0, 0.0, 0.5}, {1.0, 0.0, 0.0}, 0x1p-590)},
                          200, 21, Carrying::Returns);
        for (std::size_t k = 0; k < s.y.size(); ++k) {
            const double seen = k % 3 == 0 ? 0.0 : k % 3 == 1 ? 0.5 : 1.0;
            s.rows.insert(s.rows.end(), {1.0, seen, 0.0, 0.0});
        }
        std::fill(s.y.begin() + 1, s.y.begin() + 6, kNaN);
        out.push_back(std::move(s));
    }
    // The same chain whose rows start out of sight while its prediction is not: taken on
    // its rows, it would come back at its first value.
    out.push_back(assemble("chain whose prediction is in sight", {level(), quiet({0.5, feed, 0.0, 0.5}, {1.0, 0.0}, 0x1p-430)},
                           300, 29, Carrying::None));
    // A chain whose last coordinate, which no observation sees, holds its spread: it reaches
    // the seen one two values on, so the block is judged by what the observations see of
    // any of its coordinates. (Taken on its seen coordinate alone, it would go back.)
    out.push_back(assemble("chain fed from a coordinate no observation sees",
                           {level(), {{0.5, 1.0, 0.0, 0.0, 0.5, 1.0, 0.0, 0.0, 0.5}, {1.0, 0.0, 0.0}, {0, 0, 0},
                                      {0x1p-500, 0x1p-500, 0x1p-100}, {0, 0, 0}}},
                           600, 30, Carrying::None));
    {
        // A block that only rows of missing values see: nothing sees it.
        auto s = assemble("block seen only where values are missing", {level(), quiet({0.9}, {1.0})}, 300, 31,
                          Carrying::Carries);
        for (std::size_t k = 0; k < s.y.size(); ++k) {
            const bool missing = k % 5 == 2;
            s.rows.insert(s.rows.end(), {1.0, missing ? 1.0 : 0.0});
            if (missing) s.y[k] = kNaN;
        }
        s.from_start = true;
        out.push_back(std::move(s));
    }
    {
        // The rotation's seen coordinate starts known (1e-300), fed by the unseen one: the
        // step's own observation sees the block. (The spread the rank cut-offs leave out
        // beside a start of 1e-300 keeps it in the factor.)
        auto s = assemble("rotation whose seen coordinate starts at 1e-300",
                          {level(), quiet(rotation(0.5, 0.7), {1.0, 0.0})}, 600, 22, Carrying::None);
        s.z[2] = 0.0;
        s.z[1] = 1.0;
        s.p0[1 * 3 + 1] = 1e-300;
        out.push_back(std::move(s));
    }
    {
        // Correlated with the level by P₀: what the level's observations tell the root goes
        // through that correlation until it has decayed away.
        auto s = assemble("root unseen, correlated with the level", {level(), quiet({0.5}, {0.0})}, 400, 23,
                          Carrying::Carries);
        s.p0 = {1.0, 0.9, 0.9, 1.0};
        out.push_back(std::move(s));
    }
    {
        auto s = assemble("AR(2) seen, runs of missing values",
                          {level(), quiet(companion({}, {{0.65, 1.3}}), {1.0, 0.0})}, 600, 24, Carrying::Carries);
        std::fill(s.y.begin() + 20, s.y.begin() + 80, kNaN);
        std::fill(s.y.begin() + 300, s.y.begin() + 320, kNaN);
        std::fill(s.y.end() - 15, s.y.end(), kNaN);
        out.push_back(std::move(s));
    }
    {
        // A level, a root and five static coefficients on per-time rows: the observations
        // keep the root correlated with the coefficients.
        auto s = assemble("regression rows beside a root",
                          {level(), quiet({0.5}, {1.0}), quiet({1.0}, {1.0}), quiet({1.0}, {1.0}), quiet({1.0}, {1.0}),
                           quiet({1.0}, {1.0}), quiet({1.0}, {1.0})},
                          600, 25, Carrying::None);
        random::ChaCha8 gen(125);
        for (std::size_t k = 0; k < s.y.size(); ++k) {
            s.rows.insert(s.rows.end(), {1.0, 1.0});
            for (int j = 0; j < 5; ++j) s.rows.push_back(random::standard_normal(gen));
        }
        out.push_back(std::move(s));
    }
    {
        // Two static coefficients, the first on a regressor absent from the data.
        auto s = assemble("regression on an absent regressor", {quiet({1.0}, {0.0}, 1e4), quiet({1.0}, {1.0}, 1e4)}, 40,
                          26, Carrying::None);
        random::ChaCha8 gen(126);
        for (std::size_t k = 0; k < s.y.size(); ++k) s.rows.insert(s.rows.end(), {0.0, random::standard_normal(gen)});
        out.push_back(std::move(s));
    }
    // Blocks out of sight that an innovation still moves: its update moves a block by the
    // standardised innovation times what the observation sees of it, and times the
    // correlation it left behind, in the block's own standard deviations.
    {
        // Seen at 2^-266 beside a level whose data sit near 1e100: the first innovation, some
        // 2^330 standard deviations, moves the root by 2^64 of its own.
        auto s = assemble("root seen at 2^-266 under an innovation of 2^330", {level(0.3), quiet({0.5}, {0x1p-266})},
                          300, 33, Carrying::Returns);
        s.m0[1] = 1.0;
        std::fill(s.y.begin(), s.y.end(), 0x1.249ad2594c37dp+332);
        out.push_back(std::move(s));
    }
    {
        // Seen by no observation, correlated with the level at 1e-21 through P₀ alone: a first
        // value of 1e100 moves it by 1e76 of its standard deviation.
        auto s = assemble("unseen root correlated at 1e-21 under a value of 1e100", {level(1.0), quiet({0.5}, {0.0})},
                          10, 34, Carrying::Returns);
        s.p0 = {1e6, 1e-158, 1e-158, 1e-280};
        std::fill(s.y.begin(), s.y.end(), 0.0);
        s.y[0] = 1e100;
        out.push_back(std::move(s));
    }
    {
        // The level's steps repeat long before a value of 2^250 at step 400, whose innovation
        // moves the root seen at 2^-210 by 2^40 of its spread: a step that repeats the last
        // checks it too.
        auto s = assemble("root seen at 2^-210 under an innovation of 2^250 at a steady step",
                          {level(0.3), quiet({0.999}, {0x1p-210})}, 600, 35, Carrying::Returns);
        s.y[400] = 0x1p250;
        out.push_back(std::move(s));
    }
    {
        // Uncorrelated with the level when it leaves at the first value, seen at 2^-250: each
        // value's update correlates the two by what it sees of the root, and that correlation
        // outlasts the root's own sight by far (1e-115 after 750 values, where the root is
        // seen at 1e-291). An outlier of 2^400 at step 400 moves it by 2^-225 of its spread
        // through what the value sees of it, and by some 2^88 through that correlation.
        auto s = assemble("root seen at 2^-250, correlated since by the values, an outlier of 2^400",
                          {level(0.47), quiet({-0.509}, {0x1p-250}, 0x1p25)}, 600, 37, Carrying::Returns);
        s.y[400] = 0x1p400;
        out.push_back(std::move(s));
    }
    {
        // Innovations of 2^30 standard deviations move the same root by 2^-180 of its spread:
        // it stays carried.
        auto s = assemble("root seen at 2^-210 under innovations of 2^30", {level(0.3), quiet({0.999}, {0x1p-210})},
                          600, 36, Carrying::Carries);
        s.y[100] = 0x1p30;
        s.y[400] = -0x1p30;
        s.from_start = true;
        out.push_back(std::move(s));
    }
    out.push_back(two_blocks_apart());
    {
        // Forty coordinates: the pipeline runs the steps until the blocks leave, inline
        // steps after.
        std::vector<Block> blocks = {level()};
        for (int k = 0; k < 20; ++k) blocks.push_back(noisy_root(0.2 + 0.035 * k));
        blocks.push_back(quiet(companion({-0.5}, {{0.6, 1.0}}), {0x1p-200, 0, 0}));
        blocks.push_back(quiet(rotation(0.4, 0.8), {1.0, 0.0}));
        blocks.push_back(quiet({0.6}, {0.0}));
        blocks.push_back(quiet({0.7, 0.0, 0.3, 0.5}, {far, 0.0}));
        for (int k = 0; k < 9; ++k) blocks.push_back(noisy_root(-0.3 + 0.05 * k, 0.05));
        out.push_back(assemble("forty coordinates through the pipeline", blocks, 400, 27, Carrying::Carries));
    }
    {
        std::vector<Block> blocks = {level()};
        for (int k = 0; k < 8; ++k) blocks.push_back(noisy_root(0.3 + 0.05 * k));
        blocks.push_back(quiet({0.5, feed, 0.0, 0.0, 0.5, feed, 0.0, 0.0, 0.5}, {1.0, 0.0, 0.0}, 0x1p-590));
        out.push_back(assemble("twelve coordinates through the pipeline, back into view", blocks, 300, 28,
                               Carrying::Returns));
    }
    return out;
}

// How far the carrying pass's answer lies from the plain one's: the log likelihood against
// max(1, |ll|), the filtered, forecast and smoothed moments at each coordinate's own scale
// (see worst_at_own_scale); and how far a drawn path of the carried block departs from
// x_{t+1} = T x_t, against the size of T x_t, from the step it left the factor.
struct Comparison {
    double log_likelihood = 0.0, filtered = 0.0, forecast = 0.0, smoothed = 0.0, draws = 0.0;
    Carrying carrying = Carrying::None;
    std::size_t carried_from = SquareRootPass::kNoStep, blocks = 0;
    bool refused = false;  // refused alike, with the same message, carrying or not
};

// Whether an operation answered both ways; where it refused either way, it must have
// refused both ways, for the same reason.
template <class R>
bool both_answered(const Expected<R>& carrying, const Expected<R>& plain, const char* what) {
    if (carrying.has_value() != plain.has_value()) {
        ADD_FAILURE() << what << ": carrying " << (carrying ? "answers" : carrying.error().message) << ", plain "
                      << (plain ? "answers" : plain.error().message);
        return false;
    }
    if (!carrying) {
        EXPECT_EQ(carrying.error().message, plain.error().message) << what;
    }
    return carrying.has_value();
}

// `draws_floor`: see departure_from_transition; `mean_floor`: see worst_at_own_scale.
Comparison compare(const System& s, double draws_floor = 0.0, double mean_floor = 0.0) {
    const auto model = s.model();
    const std::size_t n = s.n;
    const bool constant_rows = s.rows.empty();
    const auto run = [&] {
        struct {
            Expected<SquareRootPass> pass, sample;
            Expected<KalmanSmootherResult> smoothed;
            Expected<ForecastResult> forecast;
            Expected<std::vector<std::vector<double>>> drawn;
        } got{model.square_root_pass(s.y, PassMode::Smooth), model.square_root_pass(s.y, PassMode::Sample),
              model.smooth(s.y), constant_rows ? model.forecast(s.y, 6) : Expected<ForecastResult>{}, {}};
        random::ChaCha8 gen(7);
        got.drawn = model.sample_states_ffbs(s.y, gen);
        return got;
    };
    const auto carrying = run();
    const auto plain = [&] {
        const vornak_test::WithoutCarrying off;
        return run();
    }();
    Comparison out;
    // A bare pass has no other route: it may refuse a series the smoother answers on another.
    if (both_answered(carrying.pass, plain.pass, "pass")) {
        out.carrying = carrying.pass->returned                                 ? Carrying::Returns
                       : carrying.pass->carried_from != SquareRootPass::kNoStep ? Carrying::Carries
                                                                                : Carrying::None;
        out.carried_from = carrying.pass->carried_from;
        out.blocks = carrying.pass->carried_blocks.size();
    }
    const bool drawn = both_answered(carrying.drawn, plain.drawn, "draws");
    const bool forecast = both_answered(carrying.forecast, plain.forecast, "forecast");
    if (!both_answered(carrying.smoothed, plain.smoothed, "smoother")) {
        out.refused = true;
        return out;
    }
    const auto& f = carrying.smoothed->filter_result;
    const auto& pf = plain.smoothed->filter_result;
    out.log_likelihood = std::abs(f.log_likelihood - pf.log_likelihood) / std::max(1.0, std::abs(pf.log_likelihood));
    out.filtered = worst_at_own_scale(f.filtered_means, f.filtered_covariances, pf.filtered_means,
                                      pf.filtered_covariances, n, {}, mean_floor);
    out.filtered = std::max(out.filtered, worst_at_own_scale(f.predicted_means, f.predicted_covariances,
                                                             pf.predicted_means, pf.predicted_covariances, n, {},
                                                             mean_floor));
    out.smoothed = worst_at_own_scale(carrying.smoothed->smoothed_means, carrying.smoothed->smoothed_covariances,
                                      plain.smoothed->smoothed_means, plain.smoothed->smoothed_covariances, n, {},
                                      mean_floor);
    if (constant_rows && forecast) {
        const auto& got = *carrying.forecast;
        const auto& want = *plain.forecast;
        out.forecast = worst_at_own_scale(got.state_means, got.state_covariances, want.state_means,
                                          want.state_covariances, n, {}, mean_floor);
        for (std::size_t k = 0; k < got.observation_means.size(); ++k) {
            const double v = want.observation_variances[k];
            const double spread = std::max(std::sqrt(v), mean_floor * std::numeric_limits<double>::epsilon() *
                                                             std::abs(want.observation_means[k]));
            out.forecast = std::max({out.forecast, std::abs(got.observation_means[k] - want.observation_means[k]) / spread,
                                     std::abs(got.observation_variances[k] - v) / v});
        }
    }
    if (drawn && carrying.sample)
        out.draws = vornak_test::departure_from_transition(*carrying.sample, s.t, *carrying.drawn, draws_floor);
    return out;
}

const char* said(Carrying c) {
    return c == Carrying::None ? "carries nothing" : c == Carrying::Carries ? "carries a block" : "goes back";
}

}  // namespace

// Filter, smoother, forecast and draws of every system, carrying against plain: the log
// likelihood and the filtered and forecast moments to 1e-12, the smoothed moments to 1e-9
// at their own scale, and a drawn path of the carried block following T to 1e-12.
TEST(CarriedBlockAgainstPlain, EveryFormGivesThePlainAnswer) {
    for (const auto& s : systems()) {
        SCOPED_TRACE(s.name);
        const auto got = compare(s);
        EXPECT_FALSE(got.refused);
        EXPECT_STREQ(said(got.carrying), said(s.expect));
        if (s.from_start) {
            EXPECT_EQ(got.carried_from, 0u);
        }
        if (s.blocks != 0) {
            EXPECT_EQ(got.blocks, s.blocks);
        }
        EXPECT_LE(got.log_likelihood, 1e-12);
        EXPECT_LE(got.filtered, 1e-12);
        EXPECT_LE(got.forecast, 1e-12);
        EXPECT_LE(got.smoothed, 1e-9);
        EXPECT_LE(got.draws, 1e-12);
    }
}

// A quiet innovation judged by the rows' lowered bounds alone gives the answers of every
// step judged in full, bit for bit: every form, the outliers that send a pass back and those
// that leave a block carried among them.
TEST(CarriedBlockAgainstPlain, QuietStepsGiveTheFullJudgementsAnswer) {
    const auto bits = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    for (const auto& s : systems()) {
        SCOPED_TRACE(s.name);
        const auto model = s.model();
        const auto quiet = model.smooth(s.y);
        random::ChaCha8 gen_quiet(3), gen_full(3);
        const auto drawn_quiet = model.sample_states_ffbs(s.y, gen_quiet);
        detail::set_quiet_steps(false);
        const auto full = model.smooth(s.y);
        const auto drawn_full = model.sample_states_ffbs(s.y, gen_full);
        detail::set_quiet_steps(true);
        ASSERT_EQ(quiet.has_value(), full.has_value());
        if (!quiet) continue;
        EXPECT_TRUE(bits(quiet->smoothed_means, full->smoothed_means));
        EXPECT_TRUE(bits(quiet->smoothed_covariances, full->smoothed_covariances));
        EXPECT_TRUE(bits(quiet->filter_result.filtered_means, full->filter_result.filtered_means));
        ASSERT_TRUE(drawn_quiet && drawn_full);
        for (std::size_t t = 0; t < drawn_quiet->size(); ++t) EXPECT_TRUE(bits((*drawn_quiet)[t], (*drawn_full)[t]));
    }
}

namespace {

// κ₂ of the c × c complex matrix re + i·im after its columns are brought to unit length:
// the largest over the smallest singular value of its real form [re −im; im re], which has
// the same ones twice, by one-sided Jacobi rotations.
double condition_of(const std::vector<double>& re, const std::vector<double>& im, std::size_t c) {
    const std::size_t m = 2 * c;
    std::vector<double> a(m * m, 0.0);
    for (std::size_t j = 0; j < c; ++j) {
        double norm = 0.0;
        for (std::size_t i = 0; i < c; ++i) norm += re[i * c + j] * re[i * c + j] + im[i * c + j] * im[i * c + j];
        norm = std::sqrt(norm);
        for (std::size_t i = 0; i < c; ++i) {
            const double x = re[i * c + j] / norm, y = im[i * c + j] / norm;
            a[i * m + j] = x;
            a[i * m + c + j] = -y;
            a[(c + i) * m + j] = y;
            a[(c + i) * m + c + j] = x;
        }
    }
    for (int sweep = 0; sweep < 100; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = p + 1; q < m; ++q) {
                double alpha = 0.0, beta = 0.0, gamma = 0.0;
                for (std::size_t i = 0; i < m; ++i) {
                    alpha += a[i * m + p] * a[i * m + p];
                    beta += a[i * m + q] * a[i * m + q];
                    gamma += a[i * m + p] * a[i * m + q];
                }
                if (std::abs(gamma) <= 1e-15 * std::sqrt(alpha * beta)) continue;
                rotated = true;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::abs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double cs = 1.0 / std::sqrt(1.0 + t * t), sn = cs * t;
                for (std::size_t i = 0; i < m; ++i) {
                    const double x = a[i * m + p], y = a[i * m + q];
                    a[i * m + p] = cs * x - sn * y;
                    a[i * m + q] = sn * x + cs * y;
                }
            }
        if (!rotated) break;
    }
    double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m; ++j) {
        double norm = 0.0;
        for (std::size_t i = 0; i < m; ++i) norm += a[i * m + j] * a[i * m + j];
        largest = std::max(largest, std::sqrt(norm));
        smallest = std::min(smallest, std::sqrt(norm));
    }
    return largest / smallest;
}

// The eigenvector condition of a real block whose eigenvectors are the columns of `v`.
double real_condition(const std::vector<double>& v, std::size_t c) {
    return condition_of(v, std::vector<double>(c * c, 0.0), c);
}

// A random noise-free block of one of the forms, its roots inside the unit circle unless
// the form says otherwise (growing, on the circle, or both kinds in one block), and its
// eigenvector condition into `condition` (infinity for a Jordan block).
std::vector<double> random_block(random::ChaCha8& gen, int form, double& condition) {
    const auto u = [&](double a, double b) { return a + (b - a) * random::uniform01(gen); };
    const auto sign = [&] { return random::coin(gen) ? 1.0 : -1.0; };
    condition = 1.0;
    switch (form) {
        case 0: return {sign() * u(0.05, 0.97)};
        case 1: return rotation(u(0.1, 0.95), u(0.1, 3.0));
        case 2: {
            // An AR(p) companion, p = 2 … 6, its roots at one modulus or two.
            const int p = 2 + static_cast<int>(random::uniform01(gen) * 5);
            const double r = u(0.2, 0.9), other = random::coin(gen) ? r : u(0.2, 0.9);
            std::vector<double> real;
            std::vector<std::pair<double, double>> pairs;
            for (int k = 0; k + 1 < p; k += 2) pairs.emplace_back(k == 0 ? r : other, u(0.2, 2.9));
            if (p % 2 == 1) real.push_back(sign() * r);
            // The eigenvector of root λ is (λ^(p−1), …, λ, 1).
            std::vector<std::complex<double>> roots(real.begin(), real.end());
            for (const auto& [modulus, angle] : pairs) {
                roots.push_back(std::polar(modulus, angle));
                roots.push_back(std::polar(modulus, -angle));
            }
            const std::size_t c = roots.size();
            std::vector<double> re(c * c), im(c * c);
            for (std::size_t j = 0; j < c; ++j)
                for (std::size_t i = 0; i < c; ++i) {
                    const auto power = std::pow(roots[j], static_cast<int>(c - 1 - i));
                    re[i * c + j] = power.real();
                    im[i * c + j] = power.imag();
                }
            condition = condition_of(re, im, c);
            return companion(real, pairs);
        }
        case 3: {
            const double a = sign() * u(0.1, 0.9), b = sign() * u(0.1, 0.9);
            const bool lower = random::coin(gen);
            const double x = u(-4.0, 4.0);
            // Eigenvectors (a − b, x) and (0, 1), or (1, 0) and (x, b − a).
            condition = lower ? real_condition({a - b, 0.0, x, 1.0}, 2) : real_condition({1.0, x, 0.0, b - a}, 2);
            return lower ? std::vector<double>{a, 0.0, x, b} : std::vector<double>{a, x, 0.0, b};
        }
        case 4:
            condition = std::numeric_limits<double>::infinity();
            return jordan(sign() * u(0.3, 0.9), 2 + static_cast<std::size_t>(random::coin(gen)));
        case 5: {
            const std::size_t c = 2 + static_cast<std::size_t>(random::uniform01(gen) * 3);
            std::vector<double> roots(c);
            for (double& r : roots) r = sign() * u(0.1, 0.9);
            const double skew = std::pow(10.0, u(0.0, 6.0 / static_cast<double>(c - 1)));
            std::vector<double> v(c * c, 0.0);
            for (std::size_t i = 0; i < c; ++i)
                for (std::size_t j = i; j < c; ++j) v[i * c + j] = i == j ? 1.0 : skew;
            condition = real_condition(v, c);
            return dense(roots, skew);
        }
        case 6: return {sign() * u(1.0, 1.1)};
        case 7: return rotation(1.0, u(0.1, 3.0));
        case 8: return dense({u(1.01, 1.1), sign() * u(0.1, 0.8), sign() * u(0.1, 0.8)}, u(0.5, 3.0));
        default: {
            // A chain whose coordinates feed the next 2^30 to 2^90-fold: its transient can
            // bring it back into view after it left the factor.
            condition = std::numeric_limits<double>::infinity();
            const double feed = std::ldexp(1.0, 30 + static_cast<int>(u(0, 60)));
            return {u(0.3, 0.7), feed, 0.0, 0.0, u(0.3, 0.7), feed, 0.0, 0.0, u(0.3, 0.7)};
        }
    }
}

System generated(std::uint64_t seed) {
    random::ChaCha8 gen(seed * 7919 + 17);
    const auto u = [&](double a, double b) { return a + (b - a) * random::uniform01(gen); };
    std::vector<Block> blocks;
    if (random::uniform01(gen) < 0.8) blocks.push_back(level(u(0.01, 1.0)));
    const int noisy = static_cast<int>(random::uniform01(gen) * 3);
    for (int k = 0; k < noisy; ++k) blocks.push_back(noisy_root(u(-0.9, 0.9), u(0.05, 0.5)));
    const int quiet_blocks = 1 + static_cast<int>(random::coin(gen));
    // Where the guide bounds no answer of the system (its list "No bound holds" and the
    // table's heading), and the coordinates of the quiet blocks of two or more.
    std::string unbounded;
    std::vector<std::size_t> early;
    std::size_t at = blocks.size();
    double largest_start = 0.0;
    bool other_t = false;  // a block beyond levels, autoregressions, rotations and single roots
    for (int k = 0; k < quiet_blocks; ++k) {
        const int form = static_cast<int>(random::uniform01(gen) * 10);
        double condition = 1.0;
        auto t = random_block(gen, form, condition);
        const std::size_t c = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(t.size()))));
        if (form == 6 || form == 8) unbounded = "an explosive root";
        else if (form == 4 || form == 9) unbounded = "strong non-normality";
        else if (condition > 1e4) unbounded = "an eigenvector condition above 1e4";
        other_t = other_t || form == 3 || form == 5;
        if (c >= 2)
            for (std::size_t i = 0; i < c; ++i) early.push_back(at + i);
        at += c;
        // Seen at 1 (out of sight once it has decayed), far below the noise, or not at all;
        // through its first coordinate or all of them. A block that may grow is seen far
        // enough below that it stays below the noise: seen, it would be explosive, a class
        // no path answers to a bound.
        const bool grows = form >= 6 && form <= 8;
        const double draw = random::uniform01(gen);
        const double seen = draw < (grows ? 0.0 : 0.35) ? 1.0
                            : draw < 0.8 ? std::ldexp(1.0, -(grows ? 400 : 100) - 50 * static_cast<int>(u(0, 8)))
                                         : 0.0;
        std::vector<double> z(c, 0.0);
        for (std::size_t i = 0; i < c; ++i) z[i] = i == 0 || random::coin(gen) ? seen * u(0.5, 2.0) : 0.0;
        const int start = form == 9 ? static_cast<int>(u(-700, 0)) : static_cast<int>(u(-60, 60));
        largest_start = std::max(largest_start, std::ldexp(1.0, start));
        blocks.push_back(quiet(std::move(t), std::move(z), std::ldexp(1.0, start)));
    }
    // The rows' initial variances: 1e14·h for block-diagonal forms of the second and third
    // rows, 1e13·h for any other T.
    if (unbounded.empty() && largest_start > (other_t ? 1e13 : 1e14)) unbounded = "an initial variance beyond its row's";
    const std::size_t steps = 50 + static_cast<std::size_t>(u(0, 1200));
    System s = assemble("generated " + std::to_string(seed), blocks, steps, seed, Carrying::None);
    s.unbounded = std::move(unbounded);
    s.early = std::move(early);
    if (random::uniform01(gen) < 0.2) {
        // Per-time rows: each coordinate's entry times a factor of 0 to 2 at each value.
        for (std::size_t k = 0; k < steps; ++k)
            for (std::size_t i = 0; i < s.n; ++i) s.rows.push_back(s.z[i] * (random::uniform01(gen) < 0.2 ? 0.0 : u(0.5, 2.0)));
    }
    if (random::uniform01(gen) < 0.3) {
        const std::size_t from = static_cast<std::size_t>(u(0, static_cast<double>(steps))), length = 1 + steps / 10;
        std::fill(s.y.begin() + static_cast<std::ptrdiff_t>(from),
                  s.y.begin() + static_cast<std::ptrdiff_t>(std::min(steps, from + length)), kNaN);
    }
    return s;
}

// The larger systems run the pipeline on the pool's threads until a block leaves, and the
// one that goes back runs it again: the same bits on one thread as on three.
TEST(CarriedBlockAgainstPlain, ThePipelinesBlocksGiveTheSameBitsOnAnyThreadCount) {
    for (const auto& s : systems()) {
        if (s.n <= 4) continue;
        SCOPED_TRACE(s.name);
        vornak_test::expect_same_bits_on_any_thread_count(s.model(), s.y);
    }
}

// Where two blocks left apart, each block's draws share the variates of its columns only
// from the step it left on: a thousand draws of the two blocks' coordinates have the
// smoothed means and variances at every step, before the second left, between and after.
TEST(CarriedBlockAgainstPlain, TwoBlocksThatLeaveApartAreDrawnFromTheSmoothedLaw) {
    const auto s = two_blocks_apart();
    const auto model = s.model();
    const auto smoothed = model.smooth(s.y);
    ASSERT_TRUE(smoothed) << smoothed.error().message;
    const auto pass = model.square_root_pass(s.y, PassMode::Sample);
    ASSERT_TRUE(pass) << pass.error().message;
    ASSERT_EQ(pass->carried_blocks.size(), 2u);
    const std::size_t n = s.n, second = pass->carried_blocks[1].first, draws = 1000;
    std::vector<std::size_t> steps = {0, 1, second / 2, second - 2, second - 1, second, second + 1, second + 40};
    std::vector<double> sum(steps.size() * n, 0.0), squares(steps.size() * n, 0.0);
    PassWorkspace ws;
    SquareRootPass kept;
    std::vector<double> path;
    random::ChaCha8 gen(32);
    for (std::size_t d = 0; d < draws; ++d) {
        ASSERT_TRUE(model.sample_states_ffbs_into(s.y, gen, ws, kept, path));
        for (std::size_t k = 0; k < steps.size(); ++k)
            for (std::size_t i = 0; i < n; ++i) {
                // path entry t + 1 is the state the smoother's entry t holds.
                const double v = path[(steps[k] + 1) * n + i];
                sum[k * n + i] += v;
                squares[k * n + i] += v * v;
            }
    }
    const double count = static_cast<double>(draws);
    for (std::size_t k = 0; k < steps.size(); ++k)
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "step " << steps[k] << ", coordinate " << i);
            const double mean = sum[k * n + i] / count, variance = squares[k * n + i] / count - mean * mean;
            const double want_mean = smoothed->smoothed_means[steps[k] * n + i];
            const double want_variance = smoothed->smoothed_covariances[steps[k] * n * n + i * n + i];
            EXPECT_NEAR(mean, want_mean, 5.0 * std::sqrt(want_variance / count));
            EXPECT_NEAR(variance / want_variance, 1.0, 5.0 * std::sqrt(2.0 / count));
        }
}

// How far the carrying pass and the plain one lie from the 113-bit reference, in units of
// the bounds above, where the two disagree beyond them: the plain recursion is itself
// rounded, at its own precision for the class of the system (an explosive block, a
// non-normal one carried back through T⁻¹), and taking a block out of the factor rounds the
// other rows anew. Carrying must not turn an answer within the bounds into one beyond
// them, nor fall further from the reference than ten times the plain answer does.
// `moved`: how far a one-ulp change of every input moves the reference itself, in the same
// units (the largest over three random patterns of signs): the bounds hold only for systems
// it moves by less than a hundredth of them, as the guide's do.
struct AgainstReference {
    double carrying = 0.0, plain = 0.0, moved = 0.0;
};

// How many first values' smoothed moments of a block without noise of two coordinates or
// more no bound covers ("up to about the thirtieth", the guide says).
constexpr std::size_t kEarlyValues = 30;

// Every non-zero entry one ulp up or down at random; the covariances' symmetric pairs alike.
std::vector<double> one_ulp(std::vector<double> v, random::ChaCha8& gen, std::size_t symmetric = 0) {
    const auto nudge = [&](double x) { return x == 0.0 || std::isnan(x) ? x : std::nextafter(x, random::coin(gen) ? 0.0 : 2.0 * x); };
    if (symmetric == 0) {
        for (double& x : v) x = nudge(x);
        return v;
    }
    for (std::size_t i = 0; i < symmetric; ++i)
        for (std::size_t j = 0; j <= i; ++j) v[i * symmetric + j] = v[j * symmetric + i] = nudge(v[i * symmetric + j]);
    return v;
}

AgainstReference against_reference(const System& s, double mean_floor = 0.0) {
    const auto model = s.model();
    const auto reference = vornak_test::quad_reference(s.n, s.t, s.z, s.q, s.m0, s.p0, 1.0, s.rows, s.y);
    const auto distance = [&](const vornak_test::QuadReference& want, double log_likelihood,
                              const std::vector<double>& filtered_means, const std::vector<double>& filtered_covariances,
                              const std::vector<double>& smoothed_means, const std::vector<double>& smoothed_covariances) {
        return std::max({std::abs(log_likelihood - want.log_likelihood) / std::max(1.0, std::abs(want.log_likelihood)) /
                             1e-12,
                         worst_at_own_scale(filtered_means, filtered_covariances, want.filtered_means,
                                            want.filtered_covariances, s.n, {}, mean_floor) /
                             1e-12,
                         worst_at_own_scale(smoothed_means, smoothed_covariances, want.smoothed_means,
                                            want.smoothed_covariances, s.n, {}, mean_floor) /
                             1e-9});
    };
    // The smoothed moments no bound covers (see System::early) are taken as the reference's.
    const auto bounded_part = [&](std::vector<double> means, std::vector<double> covariances) {
        const std::size_t n = s.n, steps = std::min(kEarlyValues, s.y.size());
        for (std::size_t t = 0; t < steps; ++t)
            for (const std::size_t i : s.early) {
                means[t * n + i] = reference.smoothed_means[t * n + i];
                for (std::size_t j = 0; j < n; ++j) {
                    const std::size_t ij = t * n * n + i * n + j, ji = t * n * n + j * n + i;
                    covariances[ij] = reference.smoothed_covariances[ij];
                    covariances[ji] = reference.smoothed_covariances[ji];
                }
            }
        return std::pair{std::move(means), std::move(covariances)};
    };
    const auto answer = [&](const KalmanSmootherResult& got) {
        const auto& f = got.filter_result;
        const auto [means, covariances] = bounded_part(got.smoothed_means, got.smoothed_covariances);
        return distance(reference, f.log_likelihood, f.filtered_means, f.filtered_covariances, means, covariances);
    };
    AgainstReference out;
    const auto carrying = model.smooth(s.y);
    const auto plain = [&] {
        const vornak_test::WithoutCarrying off;
        return model.smooth(s.y);
    }();
    if (!carrying || !plain) return {std::numeric_limits<double>::infinity(), 0.0, 0.0};
    out.carrying = answer(*carrying);
    out.plain = answer(*plain);
    random::ChaCha8 gen(s.y.size() * 31 + s.n);
    for (int pattern = 0; pattern < 3; ++pattern) {
        const auto moved = vornak_test::quad_reference(s.n, one_ulp(s.t, gen), one_ulp(s.z, gen), one_ulp(s.q, gen, s.n),
                                                       one_ulp(s.m0, gen), one_ulp(s.p0, gen, s.n), 1.0,
                                                       one_ulp(s.rows, gen), one_ulp(s.y, gen));
        const auto [means, covariances] = bounded_part(moved.smoothed_means, moved.smoothed_covariances);
        out.moved = std::max(out.moved, distance(reference, moved.log_likelihood, moved.filtered_means,
                                                 moved.filtered_covariances, means, covariances));
    }
    return out;
}

}  // namespace

// Whether carrying gave the plain answer to rounding: the log likelihood and the filtered
// and forecast moments to 1e-12, the smoothed ones to 1e-9.
bool agrees(const Comparison& got) {
    return got.log_likelihood <= 1e-12 && got.filtered <= 1e-12 && got.forecast <= 1e-12 && got.smoothed <= 1e-9;
}

// Where the two part, on a system whose class the guide bounds: carrying within the bounds
// of the reference, or no further from it than ten times the plain answer. Where a one-ulp
// change of the inputs moves the reference by a hundredth of the bounds or more, the bounds
// do not reach the system, and carrying must then stay within ten times the plain distance
// or the bounds. A system of a class the guide leaves without a bound (`unbounded` says
// which: an explosive root, strong non-normality, an eigenvector condition above 1e4, an
// initial variance beyond its row's) is not judged: neither pass's rounding has a bound
// there, and a change of the order of the same operations, which carrying is, moves each
// pass's error by any factor (carrying 11 times the bound beside a plain 0.69, where a
// one-ulp change moves the reference by 63 times it).
bool expect_no_worse(const AgainstReference& distance, const std::string& unbounded) {
    if (!unbounded.empty()) return false;
    const bool conditioned = distance.moved < 0.01;
    EXPECT_TRUE((conditioned && distance.carrying <= 1.0) ||
                (distance.plain > 1.0 && distance.carrying <= 10.0 * distance.plain) ||
                (!conditioned && distance.carrying <= 10.0 * std::max(1.0, distance.plain)))
        << "carrying " << distance.carrying << ", plain " << distance.plain << ", one-ulp movement "
        << distance.moved << " (1: the bound)";
    return true;
}

// The same comparison over generated systems of every form (VORNAK_CARRIED_SYSTEMS of
// them, 300 unless set): how many carry a block and how many go back; where carrying and
// plain disagree beyond rounding, which lies nearer the reference, judged against it where
// the guide bounds the system's class (see expect_no_worse; the first values' smoothed
// moments of a block without noise of two coordinates or more are left out, see
// System::early); and the worst figures of those that agree. A drawn path follows T to the
// rounding of the block's own state, in the guide's units: against the largest of its
// step's size, the terms the block's own state is drawn from (its means and factor rows at
// unit variates, through T and at the next state; see departure_from_transition) and 1024·ε
// times the largest the coordinate reaches. A non-normal block decayed by some 2^-425 over
// 540 values had departed by 1.9e-12 of its step's size, 1e-134; a Jordan block of −0.3158
// over three coordinates started at 1.76e13 (generated 900004846) by 7.1e-12 of it, 0.77
// units of rounding of those terms, where its draw, 1e-79, is mean and factor terms of
// 2.3e-75 cancelling.
constexpr double kGuideFloor = 1024.0;
TEST(CarriedBlockAgainstPlain, GeneratedSystemsGiveThePlainAnswerOrABetterOne) {
    const char* asked = std::getenv("VORNAK_CARRIED_SYSTEMS");
    const std::size_t count = asked ? static_cast<std::size_t>(std::strtoull(asked, nullptr, 10)) : 300;
    // VORNAK_CARRIED_FIRST: the first system's number, to run one again alone.
    const char* first_asked = std::getenv("VORNAK_CARRIED_FIRST");
    const std::size_t first = first_asked ? static_cast<std::size_t>(std::strtoull(first_asked, nullptr, 10)) : 0;
    Comparison worst;
    std::size_t carried = 0, returned = 0, refused = 0, nearer = 0, alike = 0, judged = 0;
    double worst_ratio = 0.0;
    for (std::size_t k = first; k < first + count; ++k) {
        const auto s = generated(k);
        SCOPED_TRACE(s.name);
        const auto got = compare(s, kGuideFloor);
        carried += got.carrying == Carrying::Carries;
        returned += got.carrying == Carrying::Returns;
        refused += got.refused;
        EXPECT_LE(got.draws, 1e-12);
        worst.draws = std::max(worst.draws, got.draws);
        if (agrees(got)) {
            worst.log_likelihood = std::max(worst.log_likelihood, got.log_likelihood);
            worst.filtered = std::max(worst.filtered, got.filtered);
            worst.forecast = std::max(worst.forecast, got.forecast);
            worst.smoothed = std::max(worst.smoothed, got.smoothed);
            continue;
        }
        const auto distance = against_reference(s);
        if (expect_no_worse(distance, s.unbounded)) {
            ++judged;
            worst_ratio = std::max(worst_ratio, distance.carrying / std::max(1.0, distance.plain));
        }
        (distance.carrying < 0.5 * distance.plain ? nearer : alike) += 1;
    }
    std::printf("%zu systems: %zu carry a block, %zu go back, %zu refused alike. Agreeing with the plain answer (%zu): worst log "
                "likelihood %.2g, filtered %.2g, forecast %.2g, smoothed %.2g; drawn paths follow T to %.2g. "
                "Apart (%zu): carrying nearer the reference in %zu, alike in %zu; of the %zu in classes the guide "
                "bounds, at worst %.2g times the plain distance\n",
                count, carried, returned, refused, count - refused - nearer - alike, worst.log_likelihood, worst.filtered,
                worst.forecast, worst.smoothed, worst.draws, nearer + alike, nearer, alike, judged, worst_ratio);
}

// The generated systems under one outlier each, of 2^20 to 2^500 standard deviations at a
// random value (VORNAK_OUTLIER_SYSTEMS of them, 100 unless set): where its innovation would
// move a carried block the pass goes back, and where it does not the answer is the plain one
// to rounding or no further from the reference, means measured against the larger of their
// spread and 1024 ulps of their coordinate's largest (a level the outlier throws to 2^400
// keeps its mean to its rounding there; a one-ulp change of the inputs moves most such
// answers by more than the bounds, and both answers part from the reference alike).
TEST(CarriedBlockAgainstPlain, GeneratedSystemsUnderAnOutlierGiveThePlainAnswer) {
    const char* asked = std::getenv("VORNAK_OUTLIER_SYSTEMS");
    const std::size_t count = asked ? static_cast<std::size_t>(std::strtoull(asked, nullptr, 10)) : 100;
    // VORNAK_OUTLIER_FIRST: the first system's number, to run one again alone.
    const char* first_asked = std::getenv("VORNAK_OUTLIER_FIRST");
    const std::size_t first = first_asked ? static_cast<std::size_t>(std::strtoull(first_asked, nullptr, 10)) : 0;
    std::size_t carried = 0, returned = 0, refused = 0;
    for (std::size_t k = first; k < first + count; ++k) {
        auto s = generated(50'000 + k);
        random::ChaCha8 gen(k + 1);
        const auto at = static_cast<std::size_t>(random::uniform01(gen) * static_cast<double>(s.y.size()));
        const int size = 20 + static_cast<int>(random::uniform01(gen) * 481);
        s.y[at] = std::ldexp(random::coin(gen) ? 1.0 : -1.0, size);
        SCOPED_TRACE(testing::Message() << s.name << ", an outlier of 2^" << size << " at " << at);
        // A refusal (a log likelihood that overflows, a spread the rounding left out that the
        // outlier brings into view) is the plain one, message and all (see compare).
        const auto got = compare(s, kGuideFloor, kGuideFloor);
        carried += got.carrying == Carrying::Carries;
        returned += got.carrying == Carrying::Returns;
        refused += got.refused;
        if (got.refused) continue;
        EXPECT_LE(got.draws, 1e-12);
        if (!agrees(got)) expect_no_worse(against_reference(s, kGuideFloor), s.unbounded);
    }
    std::printf("%zu systems under an outlier: %zu carry a block, %zu go back, %zu refused alike\n", count, carried,
                returned, refused);
}
