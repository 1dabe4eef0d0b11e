// The fitted graph model: pointwise log-likelihoods against SciPy, draw order over
// parallel chunks, deterministics, posterior predictive selection and simulation,
// the request-size rule, and sampling through the graph model.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "base/stop.hpp"
#include "fit/graph_model.hpp"
#include "fit/model_fit.hpp"
#include "fit/pointwise.hpp"
#include "graph/observation.hpp"
#include "model/compile.hpp"

using namespace vornak;

namespace {

// Wraps a number as a constant hyperparameter, so each prior below has fixed parameters and adds
// no model parameters of its own.
HyperParam K(double v) { return HyperParam::constant(v); }

// Only these families get the prior on s and a third value in each draw in the tests below; every
// other family's draws hold just a and b.
bool has_dispersion(LikelihoodFamily f) {
    return f == LikelihoodFamily::Normal || f == LikelihoodFamily::LogNormal || f == LikelihoodFamily::NegativeBinomialLog;
}

// y ~ family(a + b * x, s), s only where the family has a dispersion; optional
// deterministics.
spec::ModelSpec linear(LikelihoodFamily family) {
    // Priors are pushed in the order a, b, then s, and the draw vectors built in the tests list
    // their values in that same order.
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    s.priors.push_back(PriorSpec::Normal{"b", K(0), K(1)});
    // Stays empty for families without a dispersion, so their likelihood is built with no scale
    // term.
    std::optional<SigmaSpec> sigma;
    if (has_dispersion(family)) {
        s.priors.push_back(PriorSpec::HalfNormal{"s", K(1)});
        sigma = SigmaSpec::param("s");
    }
    // The predictor is b * x + a for each observation, with the observed vector named "y".
    s.likelihoods.push_back(LikelihoodSpec{
        family, "y_obs", MuExpr::add(MuExpr::param_times_data("b", "x"), MuExpr::param("a")), sigma, "y"});
    return s;
}

// A compile failure is reported through EXPECT_TRUE with its message; the compiled result is then
// moved into a GraphModel built for the same spec.
GraphModel compile_model(const spec::ModelSpec& s, const spec::VectorDataMap& data) {
    auto compiled = compile::compile(s, data, {});
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error().message());
    return std::move(*compiled).into_model(s);
}

// Each named vector is wrapped with make_payload and bound to the compiled graph's schema under
// the name "train", so lengths can differ from the data used at compile time.
DataBinding bind(const GraphModel& model, const spec::VectorDataMap& vectors) {
    DataInputs in;
    for (const auto& [k, v] : vectors) in.vectors.emplace(k, make_payload(v));
    auto b = DataBinding::bind(model.graph->schema, std::move(in), "train", true, true);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return std::move(*b);
}

// A posterior of the given constrained draws, with the model's parameter names.
SampleResult posterior(const GraphModel& model, ChainDraws draws) {
    // Every per-chain diagnostic vector gets one entry per chain. The chain count is read before
    // draws is moved into the result, because the moved-from vector can no longer be relied on for
    // its size.
    SampleResult r;
    const std::size_t chains = draws.size();
    r.samples = std::move(draws);
    r.param_names = model.graph->param_names.to_vector();
    r.accept_rates.assign(chains, 0.8);
    r.step_sizes.assign(chains, 0.5);
    r.divergences.assign(chains, 0);
    r.transitions.resize(chains);
    return r;
}

// chains x draws of one parameter, value(j) at global draw j.
template <class F>
ChainDraws scalar_draws(std::uint64_t chains, std::uint64_t draws, F value) {
    // Global draw j = c * draws + d counts chain-major; with 3 chains of 43 draws, chain 2, draw 0
    // gets value(86). Each draw is a one-element vector because the models used here have a single
    // parameter.
    ChainDraws out(chains);
    for (std::uint64_t c = 0; c < chains; ++c)
        for (std::uint64_t d = 0; d < draws; ++d) out[c].push_back({value(c * draws + d)});
    return out;
}

// y ~ Normal(a, 1) on dimension "rows", with a scalar and a vector deterministic.
struct InterceptFit {
    // The compiled model and the data bound to it, kept together so every test builds its fit from
    // a matching pair.
    GraphModel model;
    DataBinding data;
};

// The model compiles against one-element y and z, then binds three rows of y and five values of z.
// The "rows" and "k" dimensions are what allow those bound lengths to differ from the compile-time
// ones. This gives the scalar deterministic log(a) and the length-5 deterministic z + a.
InterceptFit intercept_model(std::vector<double> y = {0.5, -1.0, 2.0}) {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    s.likelihoods.push_back(
        LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("a"), SigmaSpec::constant(1.0), "y"});
    s.dimensions["y"] = "rows";
    s.deterministics.emplace_back("log_a", MuExpr::unary(ElementwiseOp::Log, MuExpr::param("a")));
    s.deterministics.emplace_back("shifted", MuExpr::add(MuExpr::data("z"), MuExpr::param("a")));
    s.dimensions["z"] = "k";
    GraphModel model = compile_model(s, {{"y", {1.0}}, {"z", {0.0}}});
    DataBinding data = bind(model, {{"y", y}, {"z", {1, 2, 3, 4, 5}}});
    return {std::move(model), std::move(data)};
}

// Builds a fit from the intercept model, its bound data and the given constrained draws, reporting
// a refusal with its message.
ModelFit make_fit(const InterceptFit& m, ChainDraws draws) {
    auto fit = ModelFit::create(m.model, m.data, posterior(m.model, std::move(draws)));
    EXPECT_TRUE(fit) << (fit ? "" : fit.error().message());
    return std::move(*fit);
}

// Folds a result into one string, either "ok" or the error message, so that a success and each
// refusal can be compared in a single expectation.
template <class T>
std::string outcome(const std::expected<T, ModelError>& r) {
    return r ? std::string("ok") : r.error().message();
}

}  // namespace

// Family codes 0 to 5 are cast to LikelihoodFamily. For each family the test takes 2 chains of 2
// draws over 3 observations, giving 12 pointwise values, and compares them with the reference CSV
// to a relative 1e-12.
TEST(ModelFitLogLikelihood, MatchesSciPyForEveryFamily) {
    const std::vector<double> x{-1.0, 0.5, 2.0};
    // Observed values per family code, chosen to lie in each family's support.
    const std::map<int, std::vector<double>> ys{{0, {-0.7, 1.1, 2.5}}, {1, {0.0, 1.0, 1.0}}, {2, {0.0, 3.0, 1.0}},
                                                {3, {0.4, 2.2, 0.9}},  {4, {0.3, 1.7, 4.0}}, {5, {0.0, 4.0, 2.0}}};
    // Indexed [chain][draw] as {a, b, s}; the s value is only used for families with a dispersion.
    const double draws[2][2][3] = {{{0.2, 0.5, 0.8}, {-0.1, 0.3, 1.3}}, {{0.4, -0.2, 0.5}, {0.0, 0.1, 2.0}}};
    std::map<int, std::vector<double>> expected;
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/fit_log_likelihood.csv");
    ASSERT_TRUE(in) << "fit_log_likelihood.csv";
    std::string line;
    // Skips the header row.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string cell;
        std::vector<std::string> cells;
        while (std::getline(row, cell, ',')) cells.push_back(cell);
        // Column 0 is the family code and column 4 the value. Rows are appended in file order, so
        // the file must list each family's values in the draw-major order that log_likelihood
        // returns.
        expected[std::stoi(cells[0])].push_back(std::stod(cells[4]));
    }
    for (const auto& [code, y] : ys) {
        const auto family = static_cast<LikelihoodFamily>(code);
        const GraphModel model = compile_model(linear(family), {{"x", x}, {"y", y}});
        ChainDraws posterior_draws(2);
        for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 2; ++d) {
                std::vector<double> v{draws[c][d][0], draws[c][d][1]};
                if (has_dispersion(family)) v.push_back(draws[c][d][2]);
                posterior_draws[c].push_back(v);
            }
        auto fit = ModelFit::create(model, bind(model, {{"x", x}, {"y", y}}), posterior(model, posterior_draws));
        ASSERT_TRUE(fit) << fit.error().message();
        const auto ll = fit->log_likelihood();
        ASSERT_TRUE(ll) << ll.error().message();
        // One likelihood in the model gives one row of pointwise values.
        ASSERT_EQ(ll->size(), 1u);
        const std::vector<double>& want = expected.at(code);
        ASSERT_EQ((*ll)[0].size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR((*ll)[0][i], want[i], 1e-12 * std::abs(want[i])) << "family " << code << " value " << i;
    }
}

// The pointwise values two at a time: the SSE2 and the plain lane pair give the same
// bits; Normal and LogNormal are observation::log_density's bits, the families whose
// exponentials and log1p come from simd_math.hpp agree with it to the rounding of
// their terms; a
// predictor that is not finite refuses the whole head, at any position.
TEST(ModelFitLogLikelihood, PointwiseValuesTwinsAndTheCheckedValues) {
    using F = LikelihoodFamily;
    // A fixed seed keeps the random predictors and observations reproducible.
    random::ChaCha8 g(29);
    for (const F family : {F::Normal, F::LogNormal, F::BernoulliLogit, F::ExponentialLog, F::PoissonLog}) {
        // The sizes cover a single value, exactly one pair, an odd tail after whole pairs, and
        // long runs of even and odd length.
        for (const std::size_t n : {1u, 2u, 7u, 300u, 601u}) {
            SCOPED_TRACE(fmt::format("family {} n {}", static_cast<int>(family), n));
            std::vector<double> y(n), eta(n), fixed;
            for (std::size_t i = 0; i < n; ++i) {
                // Occasional shifts of +700 (i % 97 == 5) and -740 (i % 89 == 3) push the
                // exponential terms toward overflow and underflow, which is where the lane paths
                // and the checked path could drift apart.
                eta[i] = 3.0 * random::standard_normal(g) + (i % 97 == 5 ? 700.0 : 0.0) - (i % 89 == 3 ? 740.0 : 0.0);
                const double u = random::uniform01(g);
                // Each family gets observations in its support: 0 or 1 for BernoulliLogit,
                // integers 0 to 5 for PoissonLog, values in (-2, 2) for Normal, and positive
                // values otherwise.
                y[i] = family == F::BernoulliLogit ? (u < 0.5 ? 1.0 : 0.0)
                       : family == F::PoissonLog   ? std::floor(6.0 * u)
                       : family == F::Normal       ? 4.0 * u - 2.0
                                                   : 0.01 + 5.0 * u;
            }
            // The per-observation terms that do not depend on the predictor are computed ahead:
            // log y for LogNormal, ln Gamma(y + 1) for PoissonLog, and flip(y) for BernoulliLogit.
            // The other families pass a null pointer.
            if (family == F::LogNormal)
                for (const double v : y) fixed.push_back(std::log(v));
            if (family == F::PoissonLog)
                for (const double v : y) fixed.push_back(numerics::ln_gamma(v + 1.0));
            if (family == F::BernoulliLogit)
                for (const double v : y) fixed.push_back(fit::pointwise::flip(v));
            fit::pointwise::HeadTerms t{family, y.data(), fixed.empty() ? nullptr : fixed.data(), eta.data(), 1};
            t.sigma = 0.8;
            // The constant part of a Normal log density with sigma 0.8: -1/2 log(2 pi) - log(0.8).
            t.head = numerics::kNegHalfLog2Pi - std::log(0.8);
            std::vector<double> plain(n), sse2(n);
            // The same terms go through the plain lane pair and the SSE2 pair, so the bit
            // comparison below tests only the lane type.
            const bool ok_plain = fit::pointwise::head_values<simd::PlainPair>(t, n, plain.data());
            const bool ok_sse2 = fit::pointwise::head_values<simd::f64x2>(t, n, sse2.data());
            ASSERT_TRUE(ok_plain && ok_sse2);
            // Values written from an odd position (a draw's row of an odd-length head)
            // are the same bits, and the neighbours stay untouched.
            std::vector<double> shifted(n + 2, 7.0);
            ASSERT_TRUE(fit::pointwise::head_values<simd::f64x2>(t, n, shifted.data() + 1));
            EXPECT_EQ(shifted.front(), 7.0);
            EXPECT_EQ(shifted.back(), 7.0);
            EXPECT_EQ(0, std::memcmp(shifted.data() + 1, sse2.data(), n * sizeof(double)));
            // The checked density gets a dispersion only for the families whose terms above carry
            // sigma.
            const std::optional<double> dispersion =
                family == F::Normal || family == F::LogNormal ? std::optional<double>(0.8) : std::nullopt;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(plain[i]), std::bit_cast<std::uint64_t>(sse2[i])) << i;
                const double checked = observation::log_density(family, y[i], eta[i], dispersion).value();
                if (family == F::Normal || family == F::LogNormal) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(plain[i]), std::bit_cast<std::uint64_t>(checked)) << i;
                } else if (std::isinf(checked)) {
                    EXPECT_EQ(plain[i], checked) << i;
                } else {
                    // Terms of the size of eta that cancel: the values agree to their ulps.
                    const double scale = 1.0 + std::fabs(eta[i]) + std::fabs(checked);
                    EXPECT_NEAR(plain[i], checked, 4e-16 * scale) << i << ": " << plain[i] << " and " << checked;
                }
            }
            // A predictor that is not finite, first, last or inside.
            for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
                for (const std::size_t at : {std::size_t{0}, n - 1, n / 2}) {
                    std::vector<double> e = eta;
                    e[at] = bad;
                    fit::pointwise::HeadTerms u = t;
                    u.eta = e.data();
                    EXPECT_FALSE(fit::pointwise::head_values<simd::PlainPair>(u, n, plain.data())) << at;
                    EXPECT_FALSE(fit::pointwise::head_values<simd::f64x2>(u, n, sse2.data())) << at;
                }
        }
    }
}

// A draw whose predictor overflows takes the checked path, which names the failure;
// the draws before it were served two at a time.
TEST(ModelFitLogLikelihood, OverflowingPredictorKeepsTheCheckedMessage) {
    // The second observation has x = 1e308. With b = 0.5 the predictor is 5e307, which is finite,
    // but with b = 10 it is 1e309, which overflows to infinity. So only the second draw fails.
    const std::vector<double> x{1.0, 1e308, 2.0}, y{0.1, 0.2, 0.3};
    for (const LikelihoodFamily family : {LikelihoodFamily::Normal, LikelihoodFamily::ExponentialLog}) {
        const GraphModel model = compile_model(linear(family), {{"x", x}, {"y", y}});
        ChainDraws draws(1);
        for (const double b : {0.5, 10.0}) {
            std::vector<double> v{0.1, b};
            if (has_dispersion(family)) v.push_back(0.7);
            draws[0].push_back(v);
        }
        auto fit = ModelFit::create(model, bind(model, {{"x", x}, {"y", y}}), posterior(model, draws));
        ASSERT_TRUE(fit) << fit.error().message();
        // The message must be the checked path's wording, even though the first draw went through
        // the paired path.
        EXPECT_EQ(outcome(fit->log_likelihood()), "observation and linear predictor must be finite");
    }
}

// An array past the size whose pages are backed ahead of the values (4 MiB), with
// rows of odd length, so that every other draw's row starts off the pair alignment:
// the same bits on one thread and on four, each value the checked one.
TEST(ModelFitLogLikelihood, LargeArrayWithOddRowsOnAnyPool) {
    // 500 draws times 1101 values times 8 bytes is 4,404,000 bytes, just over 4 MiB. Since 1101 is
    // odd, draw j's row starts at j * 1101, which is an odd offset for every odd j.
    const std::size_t n = 1101;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.01 * double(i) - 5.0;
        // y is 1 where i is divisible by 3 and 0 elsewhere.
        y[i] = (i * 7) % 3 == 0 ? 1.0 : 0.0;
    }
    const GraphModel model = compile_model(linear(LikelihoodFamily::BernoulliLogit), {{"x", x}, {"y", y}});
    ChainDraws draws(2);
    for (int c = 0; c < 2; ++c)
        for (int d = 0; d < 250; ++d) draws[c].push_back({0.001 * d - 0.1, 0.3 - 0.4 * c + 0.002 * d});
    auto fit = ModelFit::create(model, bind(model, {{"x", x}, {"y", y}}), posterior(model, draws));
    ASSERT_TRUE(fit) << fit.error().message();
    std::vector<std::vector<double>> runs;
    for (const int threads : {1, 4}) {
        // An arena capped at the given thread count, so the same call runs on one worker and then
        // on four.
        tbb::task_arena arena(threads);
        auto ll = arena.execute([&] { return fit->log_likelihood(); });
        ASSERT_TRUE(ll) << ll.error().message();
        ASSERT_EQ((*ll)[0].size(), 500 * n);
        runs.push_back(std::move((*ll)[0]));
    }
    // The memcmp requires bit-identical output, not just near values, whatever the thread count.
    EXPECT_EQ(0, std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(double)));
    for (const std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{263}, std::size_t{499}})
        for (const std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
            // Global draw j maps to chain j / 250 and draw j % 250; j = 263 is chain 1, draw 13.
            // Its value for observation i sits at j * n + i.
            const std::vector<double>& v = draws[j / 250][j % 250];
            const double checked =
                observation::log_density(LikelihoodFamily::BernoulliLogit, y[i], v[1] * x[i] + v[0], std::nullopt).value();
            EXPECT_NEAR(runs[0][j * n + i], checked, 1e-15 * (1.0 + std::fabs(checked))) << j << ", " << i;
        }
}

TEST(ModelFitEvaluation, ChunksComeBackInGlobalDrawOrderOnAnyPool) {
    const InterceptFit m = intercept_model();
    // 3 chains x 43 draws: chunks of 64, 64 and 1 draws.
    const ModelFit fit = make_fit(m, scalar_draws(3, 43, [](std::uint64_t j) { return 1.0 + 0.01 * double(j); }));
    // With no new data and no sizes, the prediction graph is the training graph the deterministics
    // are evaluated on.
    const Graph graph = fit.prediction_graph(std::nullopt, std::nullopt).value();
    std::vector<std::vector<DeterministicDraws>> runs;
    for (const int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        auto det = arena.execute([&] { return fit.deterministics(graph); });
        ASSERT_TRUE(det) << det.error().message();
        runs.push_back(*det);
        auto ll = arena.execute([&] { return fit.log_likelihood(); });
        ASSERT_TRUE(ll);
        // 129 draws times 3 observations, laid out draw-major.
        ASSERT_EQ((*ll)[0].size(), 129u * 3);
        for (std::uint64_t j = 0; j < 129; ++j) {
            const double a = 1.0 + 0.01 * double(j);
            // Only the first observation, y = 0.5, is checked; it sits at 3j, the start of draw
            // j's row.
            EXPECT_EQ((*ll)[0][3 * j], observation::log_density(LikelihoodFamily::Normal, 0.5, a, 1.0).value());
        }
    }
    const auto& det = runs[0];
    ASSERT_EQ(det.size(), 2u);
    EXPECT_EQ(det[0].name, "log_a");
    // The scalar deterministic reports length 0. The vector one takes length 5 from the bound z,
    // not 1 from the compile-time data.
    EXPECT_EQ(det[0].length, 0u);
    EXPECT_EQ(det[1].name, "shifted");
    EXPECT_EQ(det[1].length, 5u);
    ASSERT_EQ(det[0].values.size(), 129u);
    ASSERT_EQ(det[1].values.size(), 129u * 5);
    for (std::uint64_t j = 0; j < 129; ++j) {
        const double a = 1.0 + 0.01 * double(j);
        EXPECT_EQ(det[0].values[j], std::log(a));
        // z is 1..5, so element k of draw j is (k + 1) + a, stored at 5j + k.
        for (std::uint64_t k = 0; k < 5; ++k) EXPECT_EQ(det[1].values[5 * j + k], double(k + 1) + a);
    }
    // The four-thread run must give exactly the values of the one-thread run.
    EXPECT_EQ(runs[1][0].values, runs[0][0].values);
    EXPECT_EQ(runs[1][1].values, runs[0][1].values);
}

TEST(ModelFitEvaluation, NonFiniteDeterministicNamesItsChainAndDraw) {
    const InterceptFit m = intercept_model();
    // The 70th value (global draw 69) with 50 draws per chain: chain 1, draw 19.
    const ModelFit fit = make_fit(m, scalar_draws(2, 50, [](std::uint64_t j) { return j == 69 ? -1.0 : 2.0; }));
    // The message gives the chain and the draw within that chain, not the global draw index.
    EXPECT_EQ(outcome(fit.deterministics(fit.graph())), "deterministic 'log_a' is nonfinite at chain 1, draw 19");
}

TEST(ModelFitEvaluation, EmptyPosterior) {
    const InterceptFit m = intercept_model();
    // Two chains with no draws in them: the fit is still created.
    const ModelFit fit = make_fit(m, ChainDraws(2));
    EXPECT_EQ(fit.num_draws(), 0u);
    const auto ll = fit.log_likelihood();
    ASSERT_TRUE(ll);
    // An empty posterior still gives one row per likelihood, left empty.
    EXPECT_EQ(*ll, std::vector<std::vector<double>>(1));
    const auto pp = fit.posterior_predictive(fit.graph(), std::nullopt, 1, false);
    ASSERT_TRUE(pp);
    EXPECT_TRUE(pp->draws.empty());
    EXPECT_EQ(pp->values, std::vector<std::vector<double>>(1));
    // Zero chains is accepted as well, with zero draws.
    EXPECT_EQ(make_fit(m, ChainDraws{}).num_draws(), 0u);
}

TEST(ModelFitConstruction, Refusals) {
    const InterceptFit m = intercept_model();
    SampleResult renamed = posterior(m.model, scalar_draws(1, 3, [](std::uint64_t) { return 1.0; }));
    // A name the model does not have is refused before any draw is read.
    renamed.param_names = {"b"};
    EXPECT_EQ(outcome(ModelFit::create(m.model, m.data, renamed)), "posterior parameter names/order differ from the model");

    // Same names, another order.
    const GraphModel two = compile_model(linear(LikelihoodFamily::PoissonLog), {{"x", {1.0}}, {"y", {1.0}}});
    SampleResult swapped = posterior(two, ChainDraws{{{0.1, 0.2}}});
    std::swap(swapped.param_names[0], swapped.param_names[1]);
    EXPECT_EQ(outcome(ModelFit::create(two, bind(two, {{"x", {1.0}}, {"y", {1.0}}}), swapped)),
              "posterior parameter names/order differ from the model");

    // Chains of 2 draws and 1 draw are refused together with the wrong-width case under one
    // message.
    SampleResult ragged = posterior(m.model, ChainDraws{{{1.0}, {1.0}}, {{1.0}}});
    EXPECT_EQ(outcome(ModelFit::create(m.model, m.data, ragged)),
              "posterior chains must hold the same number of draws, each with one value per parameter");

    // Data bound to the other model: the fit passes on the exact error that validate_for gives for
    // this model's graph.
    const DataBinding foreign = bind(two, {{"x", {1.0}}, {"y", {1.0}}});
    const auto r = ModelFit::create(m.model, foreign, posterior(m.model, ChainDraws{{{1.0}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), foreign.validate_for(*m.model.graph).error().message());
}

TEST(ModelFitPrediction, SelectionGridAndSeeds) {
    const InterceptFit m = intercept_model();
    // 4 chains of 5 draws, with value 0.1 * j at global draw j.
    const ModelFit fit = make_fit(m, scalar_draws(4, 5, [](std::uint64_t j) { return 0.1 * double(j); }));

    const struct {
        std::optional<std::uint64_t> n;
        std::size_t per_chain;
    } grid_cases[] = {{10, 2}, {3, 1}, {std::nullopt, 5}, {1000, 5}};
    for (const auto& c : grid_cases) {
        const auto grid = fit.posterior_predictive_grid(c.n, 7);
        ASSERT_TRUE(grid) << grid.error().message();
        ASSERT_EQ(grid->positions.size(), c.per_chain);
        EXPECT_TRUE(std::is_sorted(grid->positions.begin(), grid->positions.end()));
        ASSERT_EQ(grid->draws.draws.size(), 4 * c.per_chain);
        for (std::size_t p = 0; p < grid->draws.draws.size(); ++p)
            EXPECT_EQ(grid->draws.draws[p], (DrawPair{p / c.per_chain, grid->positions[p % c.per_chain]}));
        // One observed head of 3 observations, so each picked draw adds 3 values.
        EXPECT_EQ(grid->draws.lengths, std::vector<std::uint64_t>{3});
        EXPECT_EQ(grid->draws.values[0].size(), 4 * c.per_chain * 3);
    }

    // Means do not depend on the seed when every draw is used; draws depend only on the seed.
    const auto mean1 = fit.posterior_predictive(fit.graph(), std::nullopt, 1, true).value();
    const auto mean2 = fit.posterior_predictive(fit.graph(), std::nullopt, 2, true).value();
    EXPECT_EQ(mean1.values, mean2.values);
    // With every draw used, global draw 7 (chain 1, draw 2) starts at 3 * 7. Observation 2 there
    // equals a = 0.7.
    EXPECT_EQ(mean1.values[0][3 * 7 + 2], 0.1 * 7.0);  // the mean of a Normal is its predictor
    // Six draws picked with seed 11: the same seed must repeat both the picks and the simulated
    // values, and seed 12 must change the values.
    const auto sim1 = fit.posterior_predictive(fit.graph(), 6, 11, false).value();
    const auto sim2 = fit.posterior_predictive(fit.graph(), 6, 11, false).value();
    const auto sim3 = fit.posterior_predictive(fit.graph(), 6, 12, false).value();
    EXPECT_EQ(sim1.draws, sim2.draws);
    EXPECT_EQ(sim1.values, sim2.values);
    EXPECT_NE(sim1.values, sim3.values);
    ASSERT_EQ(sim1.draws.size(), 6u);
    EXPECT_TRUE(std::is_sorted(sim1.draws.begin(), sim1.draws.end()));
    // Asking for zero draws gives an empty selection and is not a refusal.
    EXPECT_EQ(fit.posterior_predictive(fit.graph(), 0, 11, false).value().draws.size(), 0u);
}

TEST(ModelFitPrediction, SelectionUsesTheGeneratorOnlyWhenSubsetting) {
    random::ChaCha8 gen(5), fresh(5);
    // With no count, or a count of at least the total (9 of 4), all indices come back in order and
    // the generator is not advanced, as the next comparison checks.
    EXPECT_EQ(fit::select_posterior_draw_indices(4, std::nullopt, gen), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(fit::select_posterior_draw_indices(4, 9, gen), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(gen.next_u64(), fresh.next_u64());
    random::ChaCha8 used(5), untouched(5);
    // A count of 0 returns nothing but still advances the generator.
    EXPECT_TRUE(fit::select_posterior_draw_indices(4, 0, used).empty());
    EXPECT_NE(used.next_u64(), untouched.next_u64());

    // The bounded integer: one 32-bit output below 2^32, one 64-bit output from 2^32 on,
    // the high half of the widening product. Ranges just below a power of two accept
    // almost every output, so the first one decides here.
    const std::uint64_t r32 = 0xFFFFFFF0ULL;
    random::ChaCha8 a(9), ref_a(9);
    // Below 2^32 the index is the high 32 bits of one 32-bit output times the range. The next
    // 32-bit outputs then agree, which shows exactly one output was used.
    EXPECT_EQ(fit::bounded_index(r32, a), (std::uint64_t{ref_a.next_u32()} * r32) >> 32);
    EXPECT_EQ(a.next_u32(), ref_a.next_u32());
    const std::uint64_t r64 = 0xFFFFFFFFFFFFFFF0ULL;
    random::ChaCha8 b(9), ref_b(9);
    // From 2^32 on, one 64-bit output is widened to 128 bits, multiplied by the range, and its
    // high 64 bits are kept.
    EXPECT_EQ(fit::bounded_index(r64, b),
              static_cast<std::uint64_t>((static_cast<unsigned __int128>(ref_b.next_u64()) * r64) >> 64));
    EXPECT_EQ(b.next_u32(), ref_b.next_u32());
    // Every index of a small range comes up.
    random::ChaCha8 c(3);
    std::vector<int> seen(7, 0);
    // 700 draws over 7 indices average 100 each, so a floor of 60 catches an index that is missing
    // or rarely hit.
    for (int k = 0; k < 700; ++k) ++seen[fit::bounded_index(7, c)];
    for (const int count : seen) EXPECT_GT(count, 60);
}

// Seeded results are pinned: one generator on the "PRED_GEN" stream picks the subset
// (Fisher-Yates from the last position down, the first k kept and sorted) and then,
// continuing, simulates the picked draws; the grid picks its positions the same way.
TEST(ModelFitPrediction, OneStreamSelectsThenSimulates) {
    // The stream constant is pinned, because any change would alter every seeded prediction.
    EXPECT_EQ(fit::kPredictiveStream, 0x505245445f47454eULL);
    const InterceptFit m = intercept_model();
    const ModelFit fit = make_fit(m, scalar_draws(3, 7, [](std::uint64_t j) { return 0.1 * double(j); }));
    const std::uint64_t seed = 2024;
    // Each call starts a fresh generator on the predictive stream for this seed, the same one the
    // fit is expected to build.
    const auto stream = [&] { return random::ChaCha8(seeding::stream_seed(seed, 0x505245445f47454eULL)); };
    // Fisher-Yates from the last position down to 1: each slot p swaps with an index drawn from
    // [0, p]. The first k entries are kept and sorted.
    const auto shuffled_prefix = [](std::uint64_t total, std::uint64_t k, random::ChaCha8& gen) {
        std::vector<std::uint64_t> order(total);
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        for (std::uint64_t p = total - 1; p >= 1; --p) std::swap(order[p], order[fit::bounded_index(p + 1, gen)]);
        order.resize(k);
        std::sort(order.begin(), order.end());
        return order;
    };

    random::ChaCha8 gen = stream();
    std::vector<DrawPair> pairs;
    // 21 global draws, 7 per chain. A global index i maps to (i / 7, i % 7), so 15 becomes chain
    // 2, draw 1.
    for (const std::uint64_t i : shuffled_prefix(21, 5, gen)) pairs.emplace_back(i / 7, i % 7);
    const auto got = fit.posterior_predictive(fit.graph(), 5, seed, false).value();
    EXPECT_EQ(got.draws, pairs);
    // The same generator, already advanced by the selection, simulates the picked draws. Matching
    // values show that selection and simulation share one stream in that order.
    EXPECT_EQ(got.values, fit.simulate(fit.graph(), pairs, false, gen).value().values);

    random::ChaCha8 grid_gen = stream();
    // 6 requested over 3 chains gives 2 positions, chosen from the 7 draws of a chain.
    const auto grid = fit.posterior_predictive_grid(6, seed).value();  // 2 positions in each of 3 chains
    EXPECT_EQ(grid.positions, shuffled_prefix(7, 2, grid_gen));
    std::vector<DrawPair> grid_pairs;
    for (std::uint64_t c = 0; c < 3; ++c)
        for (const std::uint64_t d : grid.positions) grid_pairs.emplace_back(c, d);
    // The grid simulates chain-major with the generator as the position choice left it.
    EXPECT_EQ(grid.draws.values, fit.simulate(fit.graph(), grid_pairs, false, grid_gen).value().values);
}

TEST(ModelFitPrediction, RequestSizeRule) {
    const InterceptFit m = intercept_model();
    // 4 chains of 250 draws, 1000 draws in all.
    const ModelFit fit = make_fit(m, scalar_draws(4, 250, [](std::uint64_t) { return 0.5; }));
    const auto z_data = [] {
        DataInputs in;
        // New data for z with two values.
        in.vectors.emplace("z", make_payload({1.0, 2.0}));
        return in;
    };
    const std::string hint = "reduce the draws used, the number of observations or the prediction sizes";
    const struct {
        std::uint64_t size;
        std::string message;
    } cases[] = {
        {1'000'000, "ok"},
        {1'000'001, "prediction would hold 1000001000 values, above the safety limit of 1000000000; " + hint},
        {std::uint64_t{1} << 62, "prediction size overflows the safety limit of 1000000000 values; " + hint},
    };
    for (const auto& c : cases) {
        const auto g = fit.prediction_graph(z_data(), PredictionSizes{{"rows", c.size}});
        EXPECT_EQ(outcome(g), c.message);
        if (g) {
            // An accepted size sets the observed head's length to the requested rows.
            EXPECT_EQ(g->observed[0]->size(), c.size);
        }
    }
    // Without sizes, an observation dimension keeps the training length.
    EXPECT_EQ(fit.prediction_graph(z_data(), std::nullopt).value().observed[0]->size(), 3u);
}

TEST(ModelFitDraws, PositionsAndTheInverseTransforms) {
    const std::vector<ParamTransform> transforms{ParamTransform::identity(), ParamTransform::exp(),
                                                 ParamTransform::logistic(), ParamTransform::interval(-2.0, 3.0)};
    const std::vector<double> raw{-0.7, 1.3, -2.2, 0.4};
    std::vector<double> constrained;
    // Raw values are mapped through each transform to constrained values, which are then mapped
    // back and compared with the raw ones.
    for (std::size_t i = 0; i < raw.size(); ++i) constrained.push_back(transforms[i].apply(raw[i]));
    const std::vector<double> back = fit::constrained_draw_to_raw(constrained, transforms);
    ASSERT_EQ(back.size(), 4u);
    for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(back[i], raw[i], 1e-12);
    // Paired up to the shorter list; log1p keeps tiny probabilities exact.
    EXPECT_EQ(fit::constrained_draw_to_raw(std::vector<double>{1e-300, 5.0}, std::span(transforms).subspan(2, 1)),
              std::vector<double>{std::log(1e-300)});
    // Two transforms and one value give one result.
    EXPECT_EQ(fit::constrained_draw_to_raw(std::vector<double>{0.25}, std::span(transforms).subspan(2)).size(), 1u);

    // Stored positions are read in place.
    const InterceptFit m = intercept_model();
    SampleResult with_positions = posterior(m.model, scalar_draws(1, 2, [](std::uint64_t j) { return double(j); }));
    // Stored unconstrained positions {10} and {11} differ from the constrained values 0 and 1, so
    // any position that was recomputed from them would show.
    with_positions.unconstrained_samples = std::make_shared<const ChainDraws>(ChainDraws{{{10.0}, {11.0}}});
    const ModelFit fit = ModelFit::create(m.model, m.data, with_positions).value();
    std::vector<double> scratch;
    // The returned span points into the stored chain, and the scratch buffer is never filled.
    const auto p = fit.position(0, 1, scratch);
    EXPECT_EQ(p.data(), (*fit.posterior()->unconstrained_samples)[0][1].data());
    EXPECT_TRUE(scratch.empty());
}

TEST(ModelFitEvaluation, NoAllocationPerDrawWithinAChunk) {
    const InterceptFit m = intercept_model();
    // Initialized up front so that the arena's own setup does not fall inside the counted window.
    tbb::task_arena one(1);
    one.initialize();
    const auto allocations = [&](std::uint64_t draws) {
        const ModelFit fit = make_fit(m, scalar_draws(1, draws, [](std::uint64_t j) { return 1.0 + double(j); }));
        const Graph graph = fit.graph();
        // Counts allocations only around one log-likelihood pass and one deterministics pass, on
        // the single worker.
        return one.execute([&] {
            const long before = vornak_test::t_allocations;
            EXPECT_TRUE(fit.log_likelihood());
            EXPECT_TRUE(fit.deterministics(graph));
            return vornak_test::t_allocations - before;
        });
    };
    // 65 and 128 draws both take two chunks.
    EXPECT_EQ(allocations(65), allocations(128));
    // Both 2 and 64 draws fit in one chunk. Equal counts for runs that share a chunk count mean
    // the number of draws within a chunk adds no allocations.
    EXPECT_EQ(allocations(2), allocations(64));
}

TEST(GraphModelSampling, OneDatasetAndBatches) {
    const InterceptFit m = intercept_model({0.2, 0.9, 1.4, 0.3});
    SamplerConfig config;
    config.chains = 2;
    config.draws = 30;
    config.warmup = 30;
    config.seed = 5;
    // 2 chains of 30 draws after 30 warmup, with seed 5. num_draws reports 30 for these 2 chains.
    const auto fit = m.model.sample(m.data, config, std::nullopt);
    ASSERT_TRUE(fit) << fit.error().message();
    EXPECT_EQ(fit->num_draws(), 30u);
    // Sampling through the model must give exactly the draws of sampling the bound graph directly
    // with the same config.
    EXPECT_EQ(fit->posterior()->samples,
              sampler::sample_bound_with_init(*m.model.graph, m.data, config, std::nullopt).value().samples);
    // The display posterior is the same object as the posterior, not a copy.
    EXPECT_EQ(fit->display_posterior().get(), fit->posterior().get());

    SamplerConfig bad = config;
    bad.chains = 0;
    const auto refused = m.model.sample(m.data, bad, std::nullopt);
    ASSERT_FALSE(refused);
    // Zero chains is refused with the config's own validation error wrapped as invalid.
    EXPECT_EQ(refused.error(), ModelError::invalid(bad.validate().error()));

    BatchSamplerConfig batch;
    batch.chains = 2;
    batch.draws = 30;
    batch.warmup = 30;
    batch.seed = 5;
    // Three datasets, with the middle one already a failure carrying the text "no data".
    std::vector<std::pair<std::string, DatasetOrFailure>> cells;
    cells.emplace_back("a", m.data);
    cells.emplace_back("b", std::string("no data"));
    cells.emplace_back("c", m.data);
    // Initial values for an ID that is not among the datasets are refused before anything is
    // sampled.
    std::map<std::string, sampler::InitialValues, std::less<>> init{{"x", {{0.0}, {0.0}}}};
    EXPECT_EQ(outcome(m.model.sample_batch(cells, batch, BatchOptions{2, 64, true, true}, init)),
              "initialization supplied for unknown dataset ID 'x'");

    // Three starting vectors for two chains: dataset "c" ends without a value, while the batch as
    // a whole still succeeds.
    init = {{"c", {{0.0}, {0.0}, {0.0}}}};  // three starts for two chains
    const auto collected = m.model.sample_batch(cells, batch, BatchOptions{2, 64, true, true}, init);
    ASSERT_TRUE(collected) << collected.error().message();
    ASSERT_EQ(collected->size(), 3u);
    ASSERT_TRUE((*collected)[0].has_value());
    // The first dataset runs on the batch seed, so its draws equal the single fit's draws from
    // seed 5.
    EXPECT_EQ((*collected)[0]->posterior()->samples, fit->posterior()->samples);  // position 0 runs on the batch seed
    // A dataset given as a failure comes back with its text unchanged.
    EXPECT_EQ((*collected)[1].error(), "no data");
    EXPECT_FALSE((*collected)[2].has_value());

    // With these options the failed dataset fails the whole call, and its message is prefixed with
    // the dataset ID.
    const auto stopped = m.model.sample_batch(cells, batch, BatchOptions{1, 64, false, true}, {});
    EXPECT_EQ(outcome(stopped), "dataset 'b': no data");
}

TEST(ModelFitEvaluation, StopRequestEndsEveryPassOverTheDraws) {
    const InterceptFit m = intercept_model();
    const ModelFit fit = make_fit(m, scalar_draws(2, 500, [](std::uint64_t j) { return 1.0 + 0.001 * double(j); }));
    // The stop is requested before any call is made.
    stop::Flag flag;
    flag.request();
    // The scope installs the flag for the calls below, so each pass over the draws sees the
    // request and returns the stopped message rather than a result.
    const stop::Scope scope(&flag);
    const std::string stopped(stop::kStoppedMessage);
    EXPECT_EQ(outcome(fit.log_likelihood()), stopped);
    EXPECT_EQ(outcome(fit.deterministics(fit.graph())), stopped);
    EXPECT_EQ(outcome(fit.posterior_predictive(fit.graph(), std::nullopt, 1, false)), stopped);
}
