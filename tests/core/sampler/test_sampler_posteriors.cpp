// Posterior moments from both kernels and both adapted metrics against analytic
// values and a reference posterior computed by quadrature (make_sampler_fixtures.py):
// each mean and variance within 4 Monte Carlo standard errors, estimated here by
// batch means, and the mean acceptance statistic near its target.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sampler_models.hpp"

using namespace vornak;
using namespace vornak::test_models;

namespace {

struct Moments {
    std::string name;
    double mean = 0.0;
    double variance = 0.0;
};

std::vector<Moments> eight_schools_reference() {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/eight_schools_reference.csv");
    EXPECT_TRUE(in.good());
    std::vector<Moments> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Moments m;
        std::string mean, variance;
        std::getline(fields, m.name, ',');
        std::getline(fields, mean, ',');
        std::getline(fields, variance, ',');
        m.mean = std::stod(mean);
        m.variance = std::stod(variance);
        rows.push_back(m);
    }
    return rows;
}

// Mean of f(draw[j]) over every draw of every chain, and its Monte Carlo standard
// error from the spread of the means of 10 consecutive batches per chain.
struct Estimate {
    double value = 0.0;
    double mcse = 0.0;
};
template <class F>
Estimate batch_means(const ChainDraws& draws, std::size_t j, F f) {
    constexpr std::size_t per_chain = 10;
    std::vector<double> means;
    for (const auto& chain : draws) {
        const std::size_t size = chain.size() / per_chain;
        for (std::size_t b = 0; b < per_chain; ++b) {
            double sum = 0.0;
            for (std::size_t i = b * size; i < (b + 1) * size; ++i) sum += f(chain[i][j]);
            means.push_back(sum / static_cast<double>(size));
        }
    }
    const double n = static_cast<double>(means.size());
    double mean = 0.0;
    for (const double m : means) mean += m / n;
    double ss = 0.0;
    for (const double m : means) ss += (m - mean) * (m - mean);
    return {mean, std::sqrt(ss / (n - 1.0) / n)};
}

struct Setting {
    bool hmc;
    MetricKind metric;
};
std::string setting_name(const testing::TestParamInfo<Setting>& info) {
    return std::string(info.param.hmc ? "Hmc" : "Nuts") + (info.param.metric == MetricKind::Dense ? "Dense" : "Diag");
}

class Posterior : public testing::TestWithParam<Setting> {
protected:
    // 4 chains of 500 warm-up and 1000 draw transitions; unconstrained draws.
    ChainDraws run(const Graph& g, std::uint64_t seed) {
        SamplerConfig c;
        c.chains = 4;
        c.warmup = 500;
        c.draws = 1000;
        c.seed = seed;
        c.static_hmc = GetParam().hmc;
        c.metric = GetParam().metric;
        auto r = sample(g, c);
        EXPECT_TRUE(r) << r.error();
        if (!r) return {};
        double accept = 0.0, count = 0.0;
        for (const auto& chain : r->transitions)
            for (const TransitionStats& t : chain)
                if (!t.is_warmup) {
                    accept += t.accept_prob;
                    count += 1.0;
                }
        // Warm-up tunes the step so that transitions accept target_accept on average;
        // draws then run at the averaged step exp(log ε̄), which sits below the
        // fluctuating warm-up steps, so they accept somewhat more often, never less.
        EXPECT_GT(accept / count, c.target_accept - 0.05);
        EXPECT_LT(accept / count, 0.99);
        return r->unconstrained_samples ? *r->unconstrained_samples : r->samples;
    }

    static void expect_moments(const ChainDraws& draws, std::size_t j, const Moments& truth) {
        const Estimate mean = batch_means(draws, j, [](double x) { return x; });
        const Estimate var = batch_means(draws, j, [&](double x) { return (x - truth.mean) * (x - truth.mean); });
        EXPECT_LT(std::abs(mean.value - truth.mean), 4.0 * mean.mcse)
            << truth.name << " mean " << mean.value << " vs " << truth.mean << " (MCSE " << mean.mcse << ")";
        EXPECT_LT(std::abs(var.value - truth.variance), 4.0 * var.mcse)
            << truth.name << " variance " << var.value << " vs " << truth.variance << " (MCSE " << var.mcse << ")";
    }
};

// Static HMC on a Gaussian target is left out: a fixed trajectory length can match a
// period of the whitened target's oscillation, and a chain then stops mixing in that
// direction for some seeds (the Monte Carlo error is then no longer measurable). The
// eight-schools posterior below has no such period and runs under both kernels.
class GaussianPosterior : public Posterior {};

TEST_P(GaussianPosterior, CorrelatedGaussian) {
    const CorrelatedGaussian m = correlated_gaussian();
    const ChainDraws draws = run(m.graph, 101);
    for (std::size_t j = 0; j < 10; ++j)
        expect_moments(draws, j, {m.graph.param_names[j], 0.0, m.covariance[j * 10 + j]});
}

TEST_P(GaussianPosterior, ConjugateNormal) {
    const ConjugateNormal m = conjugate_normal();
    expect_moments(run(m.graph, 202), 0, {"mu", m.posterior_mean, m.posterior_var});
}

TEST_P(Posterior, EightSchoolsNonCentred) {
    const std::vector<Moments> reference = eight_schools_reference();
    ASSERT_EQ(reference.size(), 10u);
    const ChainDraws draws = run(eight_schools(), 303);
    for (std::size_t j = 0; j < reference.size(); ++j) expect_moments(draws, j, reference[j]);
}

INSTANTIATE_TEST_SUITE_P(NutsMetrics, GaussianPosterior,
                         testing::Values(Setting{false, MetricKind::Diag}, Setting{false, MetricKind::Dense}),
                         setting_name);
INSTANTIATE_TEST_SUITE_P(KernelsAndMetrics, Posterior,
                         testing::Values(Setting{false, MetricKind::Diag}, Setting{false, MetricKind::Dense},
                                         Setting{true, MetricKind::Diag}, Setting{true, MetricKind::Dense}),
                         setting_name);

}  // namespace
