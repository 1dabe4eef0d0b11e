/*
 * Checks prior predictive sampling end to end: a model spec is compiled, then its priors,
 * deterministics and likelihoods are drawn repeatedly from one generator derived from the run's
 * seed. The `run` helper does both steps and keeps the compiled definition, because results are
 * indexed like `compiled.display_params` and tests find records by name or position there. The
 * tests cover several things: every prior kind's distribution against binned reference CDFs read
 * from a fixture, the exact order in which variates are consumed, seed reproducibility and prefix
 * extension, empty runs, error texts, the low-level draw helpers and a stop request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/stop.hpp"
#include "base/seeding.hpp"
#include "fit/prior_sampling.hpp"
#include "graph/observation.hpp"
#include "model/compile.hpp"
#include "model/spec.hpp"

using namespace vornak;

namespace {

// K gives a fixed hyperparameter value; N makes a hyperparameter take the drawn value of the prior
// with that name, as in the non-centred normal cases below.
HyperParam K(double v) { return HyperParam::constant(v); }
HyperParam N(const char* name) { return HyperParam::param(name); }

// The run's stream, its tag "PRIOR_GN" read big-endian.
random::ChaCha8 generator(std::uint64_t seed) {
    // Mixing the seed with a fixed tag gives prior sampling its own stream;
    // StreamGeneratorDrawsThePriorStreamOfTheSeed checks that prior_sampling::stream_generator
    // builds this same generator.
    return random::ChaCha8(seeding::stream_seed(seed, 0x5052494F525F474EULL));
}

// The compiled definition is kept with the result because display columns are matched to
// parameters only through compiled.display_params, by index.
struct Outcome {
    CompiledDefinition compiled;
    std::expected<prior_sampling::PriorPredictive, ModelError> result;
};

// Compiles with the given data and empty options, then samples; the default seed 7 serves tests
// that do not depend on particular draws.
Outcome run(const spec::ModelSpec& s, std::uint64_t n_samples, std::uint64_t seed = 7,
        const spec::VectorDataMap& data = {}) {
    auto compiled = compile::compile(s, data, {});
    // A compile failure is recorded with the compiler's own message so the cause shows in the test
    // log.
    EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
    // A fresh generator per call means equal seeds replay the same stream from its start, which
    // LongerRunsExtendShorterOnes relies on.
    auto gen = generator(seed);
    auto result = prior_sampling::prior_predictive(compiled->graph, s.priors, compiled->display_params,
                                                   compiled->matvec_columns, n_samples, gen);
    // Both parts are moved into the Outcome so it owns the graph and display list the result is
    // laid out by.
    return {std::move(*compiled), std::move(result)};
}

// Gives "ok" on success, so the value can be streamed into assertion messages or compared directly
// with an expected error text.
std::string error_of(const Outcome& r) { return r.result ? "ok" : r.result.error().message(); }

// Every kind of prior against the SciPy distribution of its displayed value: the
// draws are binned at the fixture's edges and the chi-square statistic must stay
// below its 0.999 quantile.
struct GofCase {
    std::string name;
    // Chi-square threshold from the fixture; the statistic must stay strictly below it.
    double critical = 0.0;
    // The binning loop walks these from the front, so they must increase; k edges make k + 1 bins.
    std::vector<double> edges;
    // cdf[b] is the reference probability of a value at or below edges[b], so it has one entry per
    // edge.
    std::vector<double> cdf;
};

// A line tagged "case" opens a new case with its name and critical value; a line tagged "edges"
// fills that case's edges, and any other tag fills its cdf.
std::vector<GofCase> read_gof_cases() {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/prior_gof.txt");
    std::vector<GofCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "case") {
            cases.emplace_back();
            fields >> cases.back().name >> cases.back().critical;
            continue;
        }
        auto& target = tag == "edges" ? cases.back().edges : cases.back().cdf;
        // Reads numbers until extraction fails at the end of the line; for example "edges -1 0 1"
        // appends three edges.
        for (double v = 0.0; fields >> v;) target.push_back(v);
    }
    return cases;
}

// The model of each case; the tested values are those of the prior named "x".
spec::ModelSpec gof_model(const std::string& name) {
    // An unknown name yields a spec with no priors, which the caller catches with
    // ASSERT_FALSE(s.priors.empty()).
    spec::ModelSpec s;
    auto x = [&](PriorSpec p) { s.priors.push_back(std::move(p)); };
    if (name == "normal") x(PriorSpec::Normal{"x", K(1.5), K(2.0)});
    // Here x has the drawn m as its mean, so the displayed x is marginally normal with mean 0 and
    // standard deviation sqrt(1 + 4).
    if (name == "normal_noncentred") {
        x(PriorSpec::Normal{"m", K(0.0), K(1.0)});
        x(PriorSpec::Normal{"x", N("m"), K(2.0)});
    }
    if (name == "half_normal") x(PriorSpec::HalfNormal{"x", K(1.5)});
    if (name == "exponential") x(PriorSpec::Exponential{"x", K(2.0)});
    if (name == "lognormal") x(PriorSpec::LogNormal{"x", K(0.5), K(0.75)});
    if (name == "student_t_1") x(PriorSpec::StudentT{"x", 1.0, 0.5, 2.0});
    if (name == "student_t_4_5") x(PriorSpec::StudentT{"x", 4.5, 0.0, 1.0});
    if (name == "uniform") x(PriorSpec::Uniform{"x", -1.0, 3.0});
    if (name == "gamma_small_shape") x(PriorSpec::Gamma{"x", 0.5, 2.0});
    if (name == "gamma") x(PriorSpec::Gamma{"x", 3.0, 0.5});
    if (name == "beta_small_shapes") x(PriorSpec::Beta{"x", 0.6, 0.8});
    if (name == "beta") x(PriorSpec::Beta{"x", 2.0, 5.0});
    // A vector prior of length 3 gives three display records named "x[...]", all pooled into one
    // sample by the test.
    if (name == "vector_normal") x(PriorSpec::VectorNormal{"x", 3, -1.0, 0.5});
    if (name == "bernoulli") x(PriorSpec::Bernoulli{"x", 0.3});
    if (name == "poisson") x(PriorSpec::Poisson{"x", 3.5});
    return s;
}

TEST(PriorPredictive, StreamGeneratorDrawsThePriorStreamOfTheSeed) {
    // Zero and the largest seed are included as the extremes of the seed range; four outputs per
    // seed are compared.
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, std::numeric_limits<std::uint64_t>::max()}) {
        auto expected = generator(seed);
        auto gen = prior_sampling::stream_generator(seed);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(gen.next_u64(), expected.next_u64()) << seed;
    }
}

TEST(PriorPredictive, EveryPriorKindFollowsItsDistribution) {
    const auto cases = read_gof_cases();
    // Fifteen cases, one for each name gof_model recognises, so a fixture line that is dropped or
    // added fails here.
    ASSERT_EQ(cases.size(), 15u);
    // For the length-3 vector prior the pooled sample holds 3 x 4000 = 12000 values, hence
    // ASSERT_GE below and not an equality.
    constexpr std::uint64_t kDraws = 4000;
    for (const GofCase& c : cases) {
        SCOPED_TRACE(c.name);
        const spec::ModelSpec s = gof_model(c.name);
        ASSERT_FALSE(s.priors.empty());
        const Outcome r = run(s, kDraws, 1);
        ASSERT_TRUE(r.result) << error_of(r);
        // Every display record named "x" or "x[i]" is a draw of the same distribution.
        std::vector<double> values;
        for (std::size_t d = 0; d < r.compiled.display_params.size(); ++d) {
            const std::string& name = r.compiled.display_params[d].name();
            if (name == "x" || name.starts_with("x[")) values.insert(values.end(), r.result->display[d].begin(),
                                                                     r.result->display[d].end());
        }
        ASSERT_GE(values.size(), kDraws);
        std::vector<double> counts(c.edges.size() + 1, 0.0);
        for (double v : values) {
            // The bin is the number of edges strictly below v, so a value equal to an edge stays
            // in the lower bin, matching cdf as P(X <= edge); with edges {0, 1}, v = 0.5 and v = 1
            // both go to bin 1 and v = 2 to bin 2.
            std::size_t bin = 0;
            while (bin < c.edges.size() && v > c.edges[bin]) ++bin;
            counts[bin] += 1.0;
        }
        double chi2 = 0.0;
        for (std::size_t b = 0; b < counts.size(); ++b) {
            // The first bin starts at probability 0 and the last ends at 1; with 4000 draws and
            // cdf {0.2, 0.7} the expected counts are 800, 2000 and 1200.
            const double lo = b == 0 ? 0.0 : c.cdf[b - 1];
            const double hi = b == c.edges.size() ? 1.0 : c.cdf[b];
            const double expected = (hi - lo) * static_cast<double>(values.size());
            // Pearson's statistic; every bin needs positive reference mass, or this divides by
            // zero.
            chi2 += (counts[b] - expected) * (counts[b] - expected) / expected;
        }
        // On failure the observed counts are printed for comparison with the expected masses.
        EXPECT_LT(chi2, c.critical) << ::testing::PrintToString(counts);
    }
}

// The variates of one call, replayed by hand from the same generator: priors in
// declaration order with each kind's own variates, the non-centred normal's raw
// value being z itself, then the observations element by element.
TEST(PriorPredictive, DrawOrderIsPinned) {
    // One prior of each scalar kind, then a non-centred pair: t's mean is the drawn m.
    spec::ModelSpec s;
    s.priors = {PriorSpec::HalfNormal{"a", K(1.5)},  PriorSpec::StudentT{"b", 1.0, 0.0, 1.0},
                PriorSpec::Gamma{"c", 0.5, 2.0},     PriorSpec::Beta{"d", 2.0, 3.0},
                PriorSpec::Uniform{"e", 0.0, 1.0},   PriorSpec::Bernoulli{"f", 0.4},
                PriorSpec::Poisson{"g", 2.0},        PriorSpec::Normal{"m", K(0.0), K(1.0)},
                PriorSpec::Normal{"t", N("m"), K(2.0)}};
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("t"),
                                           SigmaSpec::constant(0.5), "y"});
    // Two samples with two observed values each, so observations[0] is flat with draw j's values
    // at j * 2 and j * 2 + 1.
    const Outcome r = run(s, 2, 99, {{"y", {0.0, 0.0}}});
    ASSERT_TRUE(r.result) << error_of(r);
    // Index 8 is t, the ninth prior; its raw value is z with no constraining transform, which the
    // replay below assumes.
    ASSERT_EQ(r.compiled.graph.transforms[8].kind, ParamTransform::Kind::Identity);

    auto gen = generator(99);
    for (std::size_t j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        const double za = random::standard_normal(gen);
        // Half-normal: scale times |z|, formed in log space so the replay matches the sampler to
        // within rounding.
        const double a = std::exp(std::log(1.5) + std::log(std::abs(za)));
        // Student-t with one degree of freedom uses two normals: z divided by the square root of a
        // one-degree chi-square, w squared.
        const double zb = random::standard_normal(gen);
        const double wb = random::standard_normal(gen);
        const double b = zb * std::sqrt(1.0 / (wb * wb));
        // Gamma with shape 0.5 and rate 2 draws a shape-1.5 variate and multiplies by u^(1/0.5),
        // the usual way to handle shapes below one, then divides by the rate.
        const double xc = random::gamma(gen, 1.5, 1.0);
        const double c = std::exp(std::log(xc) - std::log(2.0) + std::log(random::open_uniform(gen)) / 0.5);
        // Beta(2, 3) is X / (X + Y) for gamma variates, written as the logistic of the difference
        // of their logarithms.
        const double ga = std::log(random::gamma(gen, 2.0, 1.0));
        const double gb = std::log(random::gamma(gen, 3.0, 1.0));
        const double d = 1.0 / (1.0 + std::exp(-(ga - gb)));
        // The uniform is drawn as the logit of an open-interval u and mapped back through the
        // interval transform; the open interval keeps both logarithms finite.
        const double ue = random::open_uniform(gen);
        const double e = ParamTransform::interval(0.0, 1.0).apply(std::log(ue) - std::log1p(-ue));
        // Bernoulli compares a plain uniform on [0, 1) with p = 0.4.
        const double f = random::uniform01(gen) < 0.4 ? 1.0 : 0.0;
        // The Poisson prior reuses the observation sampler at log rate ln 2, so it uses the same
        // variates as a Poisson likelihood.
        const double g = *observation::sample(LikelihoodFamily::PoissonLog, std::log(2.0), std::nullopt, gen);
        const double m = random::standard_normal(gen);
        const double zt = random::standard_normal(gen);
        // The displayed t is m plus sigma times the raw z.
        const double t = m + 2.0 * zt;
        const double expected[] = {a, b, c, d, e, f, g, m, t};
        for (std::size_t p = 0; p < 9; ++p) {
            // Relative tolerance of 1e-12; display column p follows declaration order.
            EXPECT_NEAR(r.result->display[p][j], expected[p], 1e-12 * (1.0 + std::abs(expected[p])))
                << r.compiled.display_params[p].name();
        }
        // The observations simulate around the displayed t, not around the raw z.
        for (std::size_t l = 0; l < 2; ++l) {
            // Observations come after all priors of the same draw, from the same stream, element
            // by element.
            const double y = *observation::sample(LikelihoodFamily::Normal, t, 0.5, gen);
            EXPECT_NEAR(r.result->observations[0][j * 2 + l], y, 1e-12 * (1.0 + std::abs(y)));
        }
    }
}

TEST(PriorPredictive, NonCentredRawValueIsZ) {
    spec::ModelSpec s;
    // m has mean 3 and sigma 1; t has mean m and sigma 0.25.
    s.priors = {PriorSpec::Normal{"m", K(3.0), K(1.0)}, PriorSpec::Normal{"t", N("m"), K(0.25)}};
    auto compiled = compile::compile(s, {}, {});
    ASSERT_TRUE(compiled);
    auto gen = generator(5);
    prior_sampling::PriorDraw draw;
    prior_sampling::DrawScratch scratch;
    // Draws one joint sample into caller-owned PriorDraw and DrawScratch objects, bypassing the
    // multi-sample wrapper.
    ASSERT_TRUE(prior_sampling::sample_prior_draw(compiled->graph, s.priors, compiled->display_params,
                                                  compiled->matvec_columns, gen, draw, scratch));
    auto replay = generator(5);
    const double m = 3.0 + random::standard_normal(replay);
    const double z = random::standard_normal(replay);
    // Exact equality: m's raw value is its own value and t's raw value is the bare z.
    EXPECT_EQ(draw.raw, (std::vector<double>{m, z}));
    EXPECT_EQ(draw.display, (std::vector<double>{m, m + z * 0.25}));
}

// Seeds reproduce; a longer run starts with the shorter one's draws, observations
// and deterministics included.
TEST(PriorPredictive, LongerRunsExtendShorterOnes) {
    spec::ModelSpec s;
    // A scalar, a positive scale used as the likelihood sigma, and a length-2 vector, so several
    // display shapes are covered.
    s.priors = {PriorSpec::Normal{"a", K(0.0), K(1.0)}, PriorSpec::HalfNormal{"s", K(1.0)},
                PriorSpec::VectorNormal{"w", 2, 0.0, 1.0}};
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("a"),
                                           SigmaSpec::param("s"), "y"});
    // A deterministic a2 = a * a, checked below against the displayed a.
    s.deterministics.emplace_back("a2", MuExpr::binary(ElementwiseOp::Mul, MuExpr::param("a"), MuExpr::param("a")));
    const spec::VectorDataMap data{{"y", {1.0, 2.0, 3.0}}};
    const Outcome shorter = run(s, 5, 11, data);
    const Outcome again = run(s, 5, 11, data);
    // Same seed as the 5-sample runs but 12 samples; the first 5 of each list must match.
    const Outcome longer = run(s, 12, 11, data);
    ASSERT_TRUE(shorter.result && again.result && longer.result);
    const auto& a = *shorter.result;
    const auto& b = *longer.result;
    EXPECT_EQ(a.display, again.result->display);
    EXPECT_EQ(a.observations, again.result->observations);
    EXPECT_EQ(a.observation_lengths, (std::vector<std::uint64_t>{3}));
    // The scalar deterministic reports length 0, yet its list below still holds one value per
    // draw.
    EXPECT_EQ(a.deterministic_lengths, (std::vector<std::uint64_t>{0}));
    for (std::size_t d = 0; d < a.display.size(); ++d) {
        ASSERT_EQ(b.display[d].size(), 12u);
        EXPECT_TRUE(std::equal(a.display[d].begin(), a.display[d].end(), b.display[d].begin()));
    }
    // Five draws times three observations, stored flat.
    ASSERT_EQ(a.observations[0].size(), 15u);
    EXPECT_TRUE(std::equal(a.observations[0].begin(), a.observations[0].end(), b.observations[0].begin()));
    ASSERT_EQ(a.deterministics[0].size(), 5u);
    EXPECT_TRUE(std::equal(a.deterministics[0].begin(), a.deterministics[0].end(), b.deterministics[0].begin()));
    // Exact equality: the deterministic is the product of the displayed a with itself, with no
    // extra rounding.
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(a.deterministics[0][j], a.display[0][j] * a.display[0][j]);
}

TEST(PriorPredictive, ZeroSamplesGiveEmptyLists) {
    spec::ModelSpec s;
    s.priors = {PriorSpec::Normal{"a", K(0.0), K(1.0)}};
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("a"),
                                           SigmaSpec::constant(1.0), "y"});
    const Outcome r = run(s, 0, 1, {{"y", {1.0, 2.0}}});
    ASSERT_TRUE(r.result) << error_of(r);
    // With zero samples there is still one empty list per display parameter and per likelihood.
    EXPECT_EQ(r.result->display, (std::vector<std::vector<double>>{{}}));
    EXPECT_EQ(r.result->observations, (std::vector<std::vector<double>>{{}}));
    // The observation length still reports the two data values.
    EXPECT_EQ(r.result->observation_lengths, (std::vector<std::uint64_t>{2}));
}

// Failures that end a call, each with its whole message.
TEST(PriorPredictive, FailuresCarryTheirMessages) {
    struct Case {
        const char* what;
        spec::ModelSpec spec;
        spec::VectorDataMap data;
        std::uint64_t n_samples;
        std::string message;
        // Every case below expects the Invalid kind.
        ModelError::Kind kind = ModelError::Kind::Invalid;
    };
    auto priors = [](std::vector<PriorSpec> p) {
        spec::ModelSpec s;
        s.priors = std::move(p);
        return s;
    };
    spec::ModelSpec log_of_normal = priors({PriorSpec::Normal{"a", K(0.0), K(1.0)}});
    // log of a normal draw; the case relies on some of its 50 draws being negative, which makes
    // the value non-finite.
    log_of_normal.deterministics.emplace_back("log_a", MuExpr::unary(ElementwiseOp::Log, MuExpr::param("a")));
    spec::ModelSpec huge_rate = priors({PriorSpec::Normal{"a", K(0.0), K(1.0)}});
    // Log rate a + 200 puts the Poisson rate near e^200, beyond the range of exact counts.
    huge_rate.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::PoissonLog, "y_obs",
                                                   MuExpr::add(MuExpr::param("a"), MuExpr::constant(200.0)),
                                                   std::nullopt, "y"});
    auto gen = random::ChaCha8(0);
    // The expected text comes from observation::sample itself, so the case follows whatever
    // wording that function reports.
    const std::string huge_rate_message =
        observation::sample(LikelihoodFamily::PoissonLog, 200.0, std::nullopt, gen).error().message();

    Case cases[] = {
        {"sigma names a parameter drawn negative",
         priors({PriorSpec::Normal{"m", K(-5.0), K(0.1)}, PriorSpec::Normal{"t", K(0.0), N("m")}}), {}, 3,
         "sigma must be > 0"},
        {"half-normal scale drawn negative",
         priors({PriorSpec::Normal{"m", K(-5.0), K(0.1)}, PriorSpec::HalfNormal{"t", N("m")}}), {}, 3,
         "sigma must be > 0"},
        {"exponential rate drawn negative",
         priors({PriorSpec::Normal{"m", K(-5.0), K(0.1)}, PriorSpec::Exponential{"t", N("m")}}), {}, 3,
         "rate must be > 0"},
        {"non-finite deterministic", log_of_normal, {}, 50, "deterministic 'log_a' is nonfinite in a prior predictive draw"},
        {"count beyond the exact range", huge_rate, {{"y", {1.0}}}, 2, huge_rate_message},
        {"too many values", priors({PriorSpec::Normal{"a", K(0.0), K(1.0)}}), {}, 1'000'000'001,
         "prior predictive sampling would hold 1000000001 values, above the safety limit of 1000000000; reduce "
         "n_samples or the number of observations"},
        {"overflowing request", priors({PriorSpec::VectorNormal{"w", 4, 0.0, 1.0}}), {},
         std::numeric_limits<std::uint64_t>::max() / 2,
         "prior predictive sampling size overflows the safety limit of 1000000000 values; reduce n_samples or the "
         "number of observations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Seed 3 for every case.
        const Outcome r = run(c.spec, c.n_samples, 3, c.data);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().message(), c.message);
        EXPECT_EQ(r.result.error().kind, c.kind);
    }
}

TEST(PriorPredictive, DrawHelpers) {
    // finite passes finite values through and rejects infinity and NaN.
    EXPECT_EQ(prior_sampling::finite(2.5), 2.5);
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(prior_sampling::finite(bad).error(), "unconstrained prior draw is not representable");
    // positive accepts even the smallest subnormal and rejects zero, negatives, infinity and NaN.
    EXPECT_EQ(prior_sampling::positive(std::numeric_limits<double>::denorm_min()),
              std::numeric_limits<double>::denorm_min());
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(prior_sampling::positive(bad).error(), "prior parameters must be finite and positive");
    // Near 1 the plain ln(u / (1 - u)) loses the digits the log1p form keeps.
    EXPECT_DOUBLE_EQ(prior_sampling::logit_stable(0.5), 0.0);
    // At u = 1e-300, 1 - u rounds to 1, so the logit equals ln u.
    EXPECT_NEAR(prior_sampling::logit_stable(1e-300), std::log(1e-300), 1e-12);
    auto gen = random::ChaCha8(1);
    // log_gamma rejects a bad shape or a bad second parameter with positive's message.
    EXPECT_EQ(prior_sampling::log_gamma(gen, 0.0, 1.0).error(), "prior parameters must be finite and positive");
    EXPECT_EQ(prior_sampling::log_gamma(gen, 1.0, -2.0).error(), "prior parameters must be finite and positive");
    // A tiny shape whose variate underflows to 0 still has a finite logarithm.
    for (int k = 0; k < 100; ++k) {
        // Shape 0.001 gives variates that can underflow to 0; the result is still a finite
        // logarithm.
        auto r = prior_sampling::log_gamma(gen, 0.001, 1.0);
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::isfinite(*r));
    }
}

}  // namespace

TEST(PriorPredictive, StopRequestEndsTheDraws) {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"x", K(0.0), K(1.0)});
    stop::Flag flag;
    // The flag is raised before the run, so sampling must return the stopped message without
    // completing draws.
    flag.request();
    // The scope makes this flag the one the sampler checks for the rest of the test.
    const stop::Scope scope(&flag);
    EXPECT_EQ(error_of(run(s, 1000)), std::string(stop::kStoppedMessage));
}
