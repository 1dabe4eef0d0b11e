// The dynamic GLM's family log likelihoods against SciPy and 50-digit references, the
// per-group cache, and the elliptical slice step: its draw order replayed by hand,
// its refusals and restores, and no allocation per proposal.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "dynamic_glm/config.hpp"
#include "dynamic_glm/elliptical_slice.hpp"
#include "dynamic_glm/likelihood.hpp"
#include "support/reference.hpp"

#include "allocation_counter.hpp"

namespace {

using namespace vornak;
using namespace vornak::dynamic_glm;
using Error = BayesianForecastError;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills n standard normals from a ChaCha8 seeded with seed, each multiplied by scale, so the same
// seed rebuilds the same vector wherever a test needs it twice.
std::vector<double> normals(std::size_t n, std::uint64_t seed, double scale = 1.0) {
    random::ChaCha8 g(seed);
    std::vector<double> v(n);
    for (double& x : v) x = scale * random::standard_normal(g);
    return v;
}

// ---------------------------------------------------------------- family log likelihoods

TEST(DynamicGlmLikelihood, CellsAgainstReferences) {
    // Each fixture row holds the family code, y, the predictor, the occurrence predictor, the
    // exposure, the dispersion, the observation sd and the expected log likelihood, in that column
    // order.
    const auto rows = vornak_test::read_csv_fixture("dglm_loglik.csv");
    ASSERT_GT(rows.size(), 300u);
    for (const auto& row : rows) {
        const auto family = static_cast<Family>(static_cast<int>(row[0]));
        const double y = row[1], eta = row[2], o = row[3], exposure = row[4], expected = row[7];
        DynamicGlmConfig config;
        config.family = family;
        config.dispersion = row[5];
        config.observation_sd = row[6];
        const std::size_t C = component_count(family);
        const auto layout = *Layout::checked(1, 1, 1, C);
        const std::vector<double> ys{y}, es{exposure};
        std::optional<Panel> exposure_panel;
        // A NaN in the exposure column means the cell has no exposure panel at all, not a NaN
        // exposure.
        if (!std::isnan(exposure)) exposure_panel = Panel{es, 1, 1};
        const PanelLikelihood likelihood(Panel{ys, 1, 1}, config, layout, std::nullopt, exposure_panel);
        const std::vector<double> predictor{eta}, occurrence{o};
        // Only two-component families get the occurrence predictor; the others receive an empty
        // span.
        const double got = likelihood.group_log_likelihood(0, predictor, C == 2 ? std::span<const double>(occurrence)
                                                                                 : std::span<const double>());
        // The tolerance is absolute 1e-12 while |expected| is at most 1 and relative above it,
        // e.g. expected -250 allows 2.5e-10.
        EXPECT_NEAR(got, expected, 1e-12 * std::max(1.0, std::fabs(expected)))
            << "family " << row[0] << " y " << y << " eta " << eta << " o " << o << " exposure " << exposure
            << " r " << row[5] << " sigma " << row[6];
    }
}

TEST(DynamicGlmLikelihood, EdgesOfTheCountFamilies) {
    for (const Family family : {Family::Poisson, Family::NegativeBinomial}) {
        DynamicGlmConfig config;
        config.family = family;
        const auto layout = *Layout::checked(1, 4, 1, 1);
        // Exposure 0 and -0.0: a zero count adds exactly 0, whatever the predictor.
        const std::vector<double> y{0.0, 0.0, 2.0, kNaN}, exposure{0.0, -0.0, 1.0, 0.0};
        const PanelLikelihood with_zero(Panel{y, 1, 4}, config, layout, std::nullopt, Panel{exposure, 1, 4});
        const std::vector<double> eta{50.0, -3.0, 0.5, 1.0};
        // The four-cell group must equal the third cell alone: both zero counts at zero exposure
        // add exactly 0 and the NaN fourth cell adds nothing, so EXPECT_EQ can compare bits.
        const std::vector<double> third_only{y[2]};
        const PanelLikelihood alone(Panel{third_only, 1, 1}, config, *Layout::checked(1, 1, 1, 1), std::nullopt,
                                    std::nullopt);
        const std::vector<double> eta_third{0.5};
        EXPECT_EQ(with_zero.group_log_likelihood(0, eta), alone.group_log_likelihood(0, eta_third));
        // A positive count at exposure 0 is impossible.
        const std::vector<double> y_bad{3.0}, e_zero{0.0}, eta0{0.0};
        const PanelLikelihood impossible(Panel{y_bad, 1, 1}, config, *Layout::checked(1, 1, 1, 1), std::nullopt,
                                         Panel{e_zero, 1, 1});
        EXPECT_EQ(impossible.group_log_likelihood(0, eta0), -kInf);
    }
    // Poisson: a non-finite log rate or an overflowing rate has no mass; a rate that
    // underflows to 0 keeps its log-scale mass.
    DynamicGlmConfig config;
    const auto layout = *Layout::checked(1, 1, 1, 1);
    const std::vector<double> one{1.0}, zero{0.0};
    const PanelLikelihood count_one(Panel{one, 1, 1}, config, layout, std::nullopt, std::nullopt);
    const PanelLikelihood count_zero(Panel{zero, 1, 1}, config, layout, std::nullopt, std::nullopt);
    // exp(710) overflows a double, so 710 joins the infinities and NaN as a predictor with no mass
    // for a count of one.
    for (const double eta : {kInf, -kInf, kNaN, 710.0}) {
        const std::vector<double> p{eta};
        EXPECT_EQ(count_one.group_log_likelihood(0, p), -kInf) << eta;
    }
    const std::vector<double> tiny{-800.0};
    // With y = 1 and eta = -800, y*eta - exp(eta) - lnΓ(y+1) keeps -800 - lnΓ(2) even though
    // exp(-800) underflows to 0.
    EXPECT_EQ(count_one.group_log_likelihood(0, tiny), -800.0 - numerics::ln_gamma(2.0));
    // With y = 0 the same sum is 0 - 0 - lnΓ(1).
    EXPECT_EQ(count_zero.group_log_likelihood(0, tiny), 0.0 - numerics::ln_gamma(1.0));
}

TEST(DynamicGlmLikelihood, GroupSumsItsObservedCellsInTimeOrder) {
    for (const Family family : {Family::Poisson, Family::NegativeBinomial, Family::HurdleLogNormal, Family::Gaussian}) {
        DynamicGlmConfig config;
        config.family = family;
        config.observation_sd = 0.7;
        // y is group-major: the first T entries are group 0 with two missing cells, and the last T
        // are all of group 1, all missing.
        const std::size_t G = 2, T = 5, C = component_count(family);
        const auto layout = *Layout::checked(G, T, 1, C);
        const std::vector<double> y{3.0, kNaN, 0.0, 1.0, 7.0, kNaN, kNaN, kNaN, kNaN, kNaN};
        const PanelLikelihood likelihood(Panel{y, G, T}, config, layout, std::nullopt, std::nullopt);
        const auto eta = normals(T, 5), occ = normals(T, 6);
        std::span<const double> occurrence;
        if (C == 2) occurrence = occ;
        double expected = 0.0;
        for (std::size_t t = 0; t < T; ++t) {
            if (std::isnan(y[t])) continue;
            const std::vector<double> cell{y[t]}, e{eta[t]}, o{occ[t]};
            // Each observed cell is scored by a one-cell likelihood and summed from 0.0 in time
            // order, so exact equality checks the order in which the group adds its cells.
            const PanelLikelihood single(Panel{cell, 1, 1}, config, *Layout::checked(1, 1, 1, C), std::nullopt,
                                         std::nullopt);
            expected += single.group_log_likelihood(0, e, C == 2 ? std::span<const double>(o) : std::span<const double>());
        }
        EXPECT_EQ(likelihood.group_log_likelihood(0, eta, occurrence), expected);
        // An all-missing group contributes exactly 0.
        EXPECT_EQ(likelihood.group_log_likelihood(1, eta, occurrence), 0.0);
    }
}

// ---------------------------------------------------------------- the slice step

struct Counted {
    // Counts its calls and always returns value, so a test can show the likelihood was never
    // called or give a fixed acceptance.
    int calls = 0;
    double value;
    double operator()() {
        ++calls;
        return value;
    }
};

TEST(EllipticalSlice, ExhaustedBracketRestoresTheBlockAfterTheLastProposal) {
    // z has six entries and the block is [2, 5), so saved and direction are sized to the
    // three-entry block.
    std::vector<double> z = normals(6, 1), saved(3), direction(3);
    const std::vector<double> before = z;
    random::ChaCha8 gen(9), replay(9);
    int calls = 0;
    // With the likelihood always -inf, nothing reaches the threshold and every proposal is
    // rejected until the cap is hit.
    auto out = elliptical_slice::update(gen, z, 2, 5, -3.0, saved, direction, [&] {
        ++calls;
        return -kInf;
    });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::numerical_failure("ESS bracket exhausted; no sample was returned"));
    // The cap is 100000 proposals.
    EXPECT_EQ(calls, 100'000);
    EXPECT_EQ(z, before);
    // Three normals, the threshold and angle uniforms, then one shrink uniform per rejection.
    for (int i = 0; i < 3; ++i) random::standard_normal(replay);
    for (int i = 0; i < 2 + 100'000; ++i) random::uniform01(replay);
    // Replaying the documented draws and matching gen's next output proves the update consumed
    // exactly that many draws, no more and no fewer.
    EXPECT_EQ(gen.next_u64(), replay.next_u64());
}

TEST(EllipticalSlice, BrokenLikelihoodFailsAndRestores) {
    for (const double broken : {kNaN, kInf}) {
        std::vector<double> z = normals(4, 2), saved(4), direction(4);
        const std::vector<double> before = z;
        random::ChaCha8 gen(3);
        int calls = 0;
        // Two ordinary rejections, then the broken value.
        auto out = elliptical_slice::update(gen, z, 0, 4, 1.5, saved, direction, [&] {
            // Calls 1 and 2 return -inf, call 3 the broken value; calls == 3 afterwards shows the
            // update stops at the first broken value.
            return ++calls < 3 ? -kInf : broken;
        });
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), "numerical failure: ESS likelihood returned NaN or positive infinity");
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(z, before);
    }
}

TEST(EllipticalSlice, Preconditions) {
    const std::string text =
        "numerical failure: ESS needs finite states, a nonempty valid block and finite current log likelihood";
    struct Case { const char* what; std::size_t start, end; double current; double poke; };
    const Case cases[] = {
        {"NaN current", 0, 2, kNaN, 0.0},
        {"-inf current", 0, 2, -kInf, 0.0},
        {"empty block", 2, 2, 0.0, 0.0},
        {"block past z", 3, 6, 0.0, 0.0},
        {"non-finite block entry", 1, 3, 0.0, kInf},
    };
    for (const auto& c : cases) {
        // In the block-past-z case the block is [3, 6) on a z of size 5; the poke at z[2] falls
        // inside the block [1, 3).
        std::vector<double> z = normals(5, 4), saved(5), direction(5);
        z[2] += c.poke;
        const std::vector<double> before = z;
        random::ChaCha8 gen(1);
        Counted never{0, 0.0};
        auto out = elliptical_slice::update(gen, z, c.start, c.end, c.current, saved, direction, never);
        ASSERT_FALSE(out.has_value()) << c.what;
        EXPECT_EQ(out.error().message(), text) << c.what;
        EXPECT_EQ(never.calls, 0);
        // Comparing gen's next output with a fresh generator of the same seed shows no draw was
        // taken before refusing.
        EXPECT_EQ(gen.next_u64(), random::ChaCha8(1).next_u64()) << c.what << ": nothing is drawn";
        // Comparing bits rather than values also catches a change of sign on zero.
        for (std::size_t i = 0; i < z.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(z[i]), std::bit_cast<std::uint64_t>(before[i]));
    }
    // A non-finite entry outside the block is the caller's invariant, not checked here.
    std::vector<double> z = normals(5, 4), saved(5), direction(5);
    z[4] = kNaN;
    random::ChaCha8 gen(1);
    // Counted returns 0.0, and the threshold 0 + log(1 - u1) is at most 0, so the first proposal
    // is accepted despite the NaN outside the block.
    EXPECT_TRUE(elliptical_slice::update(gen, z, 0, 2, 0.0, saved, direction, Counted{0, 0.0}).has_value());
}

// A hurdle panel with exog and exposure-free cells, missing values included.
struct HurdlePanel {
    static constexpr std::size_t G = 3, T = 6, F = 2;
    DynamicGlmConfig config;
    std::vector<double> y, x;
    // Each group has F + 1 coefficients in each of the hurdle family's two components.
    Layout layout = *Layout::checked(G, T, F + 1, 2);
    HurdlePanel() : y(G * T), x(normals(G * T * F, 12)) {
        config.family = Family::HurdleLogNormal;
        config.group_sd = 0.4;
        config.process_sd = 0.3;
        config.shared_process_sd = 0.2;
        config.observation_sd = 0.8;
        random::ChaCha8 g(13);
        for (double& v : y) {
            const double u = random::uniform01(g);
            // About 30% of cells are zeros, 10% missing and the rest log-normal; the normal is
            // drawn only in the last case, so the draw count per cell varies.
            v = u < 0.3 ? 0.0 : u < 0.4 ? kNaN : std::exp(random::standard_normal(g));
        }
    }
    PanelLikelihood likelihood() const { return PanelLikelihood(Panel{y, G, T}, config, layout, FeaturePanel{x, G, T, F}, std::nullopt); }
};

// The update written out from its description: the oracle the cache's update must match bit for bit.
std::uint64_t replay_update(const PanelLikelihood& likelihood, std::vector<double>& z, const Block& block,
                            random::ChaCha8& gen, std::vector<double>& group_ll) {
    const Layout& layout = likelihood.layout();
    const std::size_t G = layout.groups(), T = layout.time_count(), K = layout.coefficient_count();
    // A block tied to one group touches only [g, g + 1); otherwise it spans all groups [0, G).
    const std::size_t first = block.group.value_or(0), last = block.group ? *block.group + 1 : G;
    double current = 0.0;
    for (std::size_t g = first; g < last; ++g) current += group_ll[g];
    const std::size_t n = block.size();
    // saved keeps the block's starting values, the fixed point of the ellipse that every proposal
    // mixes with nu.
    std::vector<double> nu(n), saved(z.begin() + block.start, z.begin() + block.end);
    for (auto& v : nu) v = random::standard_normal(gen);
    const double u1 = random::uniform01(gen), u2 = random::uniform01(gen);
    // Draw order is n normals, then the threshold uniform, then the angle uniform; 1 - u1 keeps
    // the log finite when u1 is 0.
    const double threshold = current + std::log(1.0 - u1);
    // The angle starts in [0, 2π) with bracket [theta - 2π, theta], so 0 is always inside it.
    double theta = 6.283185307179586 * u2, lo = theta - 6.283185307179586, hi = theta;
    std::vector<double> beta(K), row(T), other(T), proposal_ll(G);
    for (std::uint64_t k = 1;; ++k) {
        for (std::size_t i = 0; i < n; ++i) z[block.start + i] = std::cos(theta) * saved[i] + std::sin(theta) * nu[i];
        double total = 0.0;
        for (std::size_t g = first; g < last; ++g) {
            likelihood.fill_predictor(z, block.component, g, beta, row);
            // The block's component fills row and the other component fills other; the arguments
            // are then swapped so that component 0 always comes first.
            likelihood.fill_predictor(z, 1 - block.component, g, beta, other);
            const double v = block.component == 0 ? likelihood.group_log_likelihood(g, row, other)
                                                  : likelihood.group_log_likelihood(g, other, row);
            proposal_ll[g] = v;
            total += v;
        }
        // On acceptance only the touched groups' cached values are replaced, and k, the number of
        // proposals made, is returned.
        if (total >= threshold) {
            for (std::size_t g = first; g < last; ++g) group_ll[g] = proposal_ll[g];
            return k;
        }
        const double u = random::uniform01(gen);
        (theta < 0.0 ? lo : hi) = theta;
        theta = lo + (hi - lo) * u;
    }
}

TEST(PanelCache, UpdatesReplayedByHand) {
    const HurdlePanel panel;
    const auto likelihood = panel.likelihood();
    // A small scale of 0.1 keeps proposals near typical values; zr is the replay's own copy of z.
    std::vector<double> z = normals(panel.layout.dimension(), 21, 0.1), zr = z;
    auto cache = PanelCache::create(likelihood, z);
    // The replay's per-group values start from the cache's, and both must then evolve identically.
    std::vector<double> group_ll(cache.group_log_likelihoods().begin(), cache.group_log_likelihoods().end());
    random::ChaCha8 gen(77), replay(77);
    std::uint64_t proposals = 0;
    for (int sweep = 0; sweep < 3; ++sweep)
        for (const Block& block : panel.layout.blocks()) {
            const auto made = cache.update(likelihood, z, block, gen);
            ASSERT_TRUE(made.has_value()) << made.error().message();
            // Both generators start at 77 and consume draws in lockstep, so any difference in draw
            // order shows up as a different count or z.
            ASSERT_EQ(*made, replay_update(likelihood, zr, block, replay, group_ll));
            proposals += *made;
            ASSERT_EQ(z, zr);
            ASSERT_EQ(std::vector<double>(cache.group_log_likelihoods().begin(), cache.group_log_likelihoods().end()),
                      group_ll);
        }
    // More proposals than updates means at least one rejection, so the shrink path was exercised.
    EXPECT_GT(proposals, 3 * panel.layout.blocks().size()) << "some proposal should have been rejected";
    // The cached predictors are those of the final z.
    std::vector<double> beta(HurdlePanel::F + 1), row(HurdlePanel::T);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t g = 0; g < HurdlePanel::G; ++g) {
            likelihood.fill_predictor(z, c, g, beta, row);
            // After the sweeps the cache's predictor rows must match rows recomputed from the
            // final z for both components and every group.
            const auto cached = cache.predictor_row(c, g);
            EXPECT_EQ(row, std::vector<double>(cached.begin(), cached.end()));
        }
}

TEST(PanelCache, CreateFillsEveryRowAndGroup) {
    const HurdlePanel panel;
    const auto likelihood = panel.likelihood();
    const auto z = normals(panel.layout.dimension(), 5);
    const auto cache = PanelCache::create(likelihood, z);
    std::vector<double> beta(HurdlePanel::F + 1), severity(HurdlePanel::T), occurrence(HurdlePanel::T);
    double total = 0.0;
    for (std::size_t g = 0; g < HurdlePanel::G; ++g) {
        likelihood.fill_predictor(z, 0, g, beta, severity);
        likelihood.fill_predictor(z, 1, g, beta, occurrence);
        const double v = likelihood.group_log_likelihood(g, severity, occurrence);
        EXPECT_EQ(cache.group_log_likelihoods()[g], v);
        total += v;
    }
    // The total must equal the per-group values summed in group order, bit for bit.
    EXPECT_EQ(cache.total_log_likelihood(), total);
}

TEST(PanelCache, ProposalsAllocateNothing) {
    for (const Family family : {Family::Poisson, Family::NegativeBinomial, Family::HurdleLogNormal, Family::Gaussian}) {
        HurdlePanel panel;
        panel.config.family = family;
        // The layout is rebuilt with the family's component count, since HurdlePanel's layout
        // assumes two components.
        panel.layout = *Layout::checked(HurdlePanel::G, HurdlePanel::T, HurdlePanel::F + 1, component_count(family));
        for (double& v : panel.y)
            if (!std::isnan(v)) v = std::round(v * 3.0);
        const auto likelihood = panel.likelihood();
        std::vector<double> z = normals(panel.layout.dimension(), 8, 0.1);
        auto cache = PanelCache::create(likelihood, z);
        const auto blocks = panel.layout.blocks();
        random::ChaCha8 gen(4);
        // The counter is read after the cache and block list are built, so only allocations made
        // by the updates count.
        const long before = vornak_test::t_allocations;
        std::uint64_t proposals = 0;
        for (int sweep = 0; sweep < 20; ++sweep)
            for (const Block& block : blocks) proposals += cache.update(likelihood, z, block, gen).value();
        EXPECT_EQ(vornak_test::t_allocations - before, 0) << "over " << proposals << " proposals";
    }
}

}  // namespace
