/*
 * Tests the saved form of a graph-model fit: small compiled models get synthetic two-chain
 * posteriors, are written to compact JSON with to_json, and are read back with from_json. A second
 * write of a read-back fit must match the first byte for byte, and some spellings of the same
 * content must read the same. Damaged documents must be refused with exact messages. The
 * lower-level fit_artifact::read and validate_posterior pair is used to alter a parsed posterior
 * before its checks run, one fault per case. Several cases edit the written text by string
 * replacement, so they rely on the writer's fixed key order and on the values make_fit places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fit/artifact.hpp"
#include "fit/graph_model.hpp"
#include "fit/model_fit.hpp"
#include "graph/data.hpp"
#include "model/compile.hpp"
#include "model/spec.hpp"

using namespace vornak;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

HyperParam K(double v) { return HyperParam::constant(v); }

// Transformed has a log-scale sigma parameter, IdentityOnly has only unbounded parameters, and
// NoParameters has none, covering documents with and without unconstrained positions.
enum class ModelKind { Transformed, IdentityOnly, NoParameters };

// y ~ Normal(a + b * B, s) with s half-normal (log-transformed) in the transformed
// model, y ~ Normal(a + b * B, 1) in the identity-only one, y ~ Normal(0, 1) without
// parameters. The data key "B" sorts before "y" by bytes, whatever the slot order.
std::pair<GraphModel, DataBinding> make_model(ModelKind kind) {
    spec::ModelSpec s;
    // Sigma stays the constant 1 unless the transformed model swaps in the parameter s below.
    std::optional<SigmaSpec> sigma = SigmaSpec::constant(1.0);
    MuExpr mu = MuExpr::constant(0.0);
    if (kind != ModelKind::NoParameters) {
        s.priors = {PriorSpec::Normal{"a", K(0.0), K(1.0)}, PriorSpec::Normal{"b", K(0.0), K(1.0)}};
        mu = MuExpr::add(MuExpr::param_times_data("b", "B"), MuExpr::param("a"));
    }
    if (kind == ModelKind::Transformed) {
        s.priors.push_back(PriorSpec::HalfNormal{"s", K(1.0)});
        sigma = SigmaSpec::param("s");
    }
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", std::move(mu), sigma, "y"});
    const spec::VectorDataMap data = kind == ModelKind::NoParameters
                                         ? spec::VectorDataMap{{"y", {0.5, -0.25}}}
                                         : spec::VectorDataMap{{"B", {1.0, 2.0, 3.0}}, {"y", {1.5, 2.5, 2.75}}};
    auto compiled = compile::compile(s, data, {});
    // EXPECT rather than ASSERT because fatal gtest assertions need a void function, and this one
    // returns the model.
    EXPECT_TRUE(compiled) << compiled.error().message();
    auto binding = DataBinding::from_graph(compiled->graph);
    EXPECT_TRUE(binding) << binding.error().message();
    return {std::move(*compiled).into_model(s), std::move(*binding)};
}

// Two chains of three draws after two warm-up iterations. The transformed model's s
// is 2.0 at chain 0 draw 0; NUTS fits carry tree depths and every special energy
// error (two divergent draws in chain 0, one divergent warm-up iteration that does
// not count); HMC fits carry none.
ModelFit make_fit(ModelKind kind, bool nuts) {
    auto [model, binding] = make_model(kind);
    const Graph& g = *model.graph;
    SampleResult r;
    r.param_names = g.param_names.to_vector();
    const bool transformed = kind == ModelKind::Transformed;
    ChainDraws positions;
    for (int c = 0; c < 2; ++c) {
        auto& chain = r.samples.emplace_back();
        auto& raw = positions.emplace_back();
        for (int d = 0; d < 3; ++d) {
            std::vector<double> z;
            // Values for a and b, for example chain 1 draw 2 gives 0.125 + 0.25 + 0.125 = 0.5 and
            // 0.375 - 1.0 = -0.625.
            if (kind != ModelKind::NoParameters) z = {0.125 + 0.25 * c + 0.0625 * d, 0.375 - 0.5 * d};
            if (transformed) z.push_back(c == 0 && d == 0 ? std::log(2.0) : -0.5 + 0.3 * d + 0.1 * c);
            std::vector<double> x(z.size());
            // Each constrained value comes from the graph's own transform of z, so positions and
            // samples agree as the reader requires.
            for (std::size_t j = 0; j < z.size(); ++j) x[j] = g.transforms[j].apply(z[j]);
            // Pins s at chain 0 draw 0 to exactly 2.0 whatever the transform's rounding, so text
            // edits that search for ",2.0]," find this value.
            if (transformed && c == 0 && d == 0) x[2] = 2.0;
            chain.push_back(std::move(x));
            raw.push_back(std::move(z));
        }
        // Rates of exactly 1 and 0 test both ends of the accepted range.
        r.accept_rates.push_back(c == 0 ? 1.0 : 0.0);
        r.step_sizes.push_back(0.25 + 0.5 * c);
        auto& ts = r.transitions.emplace_back();
        // Five transitions per chain, of which the first two are warm-up, leaving three to match
        // the three draws. In chain 0 the non-finite errors at i = 1, 3 and 4 are divergent, but i
        // = 1 is warm-up, so two count, as divergences records. Chain 1's errors 0.5 * i are all
        // finite.
        const double errors[] = {0.25, kInf, -1.5, kNaN, -kInf};
        for (int i = 0; i < 5; ++i) {
            TransitionStats t;
            t.is_warmup = i < 2;
            t.accepted = i % 2 == 0;
            t.accept_prob = 0.1 * (i + 1);
            t.energy_error = c == 0 ? errors[i] : 0.5 * i;
            t.divergent = !std::isfinite(t.energy_error);
            t.step_size = 0.25 + 0.5 * c;
            t.num_leapfrog_steps = 3 + i;
            // NUTS alternates depths 2 and 3; HMC leaves the depth unset, which is written as
            // null.
            if (nuts) t.tree_depth = 2 + i % 2;
            ts.push_back(t);
        }
        r.divergences.push_back(c == 0 ? 2 : 0);
    }
    if (transformed) r.unconstrained_samples = std::make_shared<const ChainDraws>(std::move(positions));
    auto fit = ModelFit::create(std::move(model), std::move(binding), std::move(r));
    EXPECT_TRUE(fit) << fit.error().message();
    return std::move(*fit);
}

std::string write(const ModelFit& fit) {
    auto text = fit.to_json();
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : std::string();
}

// Replaces only the first match; a missing match is recorded as a test failure and the text is
// returned unchanged.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The document without its unconstrained positions, as version `version`.
std::string without_positions(std::string text, int version) {
    // Cuts from the comma before the positions key up to the comma before accept_rates, which
    // relies on the writer putting these keys next to each other.
    const auto begin = text.find(",\"unconstrained_samples\":");
    const auto end = text.find(",\"accept_rates\":");
    text.erase(begin, end - begin);
    return replace_first(std::move(text), "\"version\":2,", fmt::format("\"version\":{},", version));
}

TEST(FitArtifact, WriteReadWriteIsByteIdentical) {
    struct Case {
        const char* what;
        ModelKind kind;
        bool nuts;
        std::vector<std::string> contains;
        std::vector<std::string> absent;
    };
    // The transformed NUTS document must contain no null at all, since every depth is set and
    // positions are present. The identity document writes null depths and goes straight from
    // samples to accept_rates.
    const Case cases[] = {
        {"NUTS, transformed", ModelKind::Transformed, true,
         {"\"energy_error\":\"positive_infinity\"", "\"energy_error\":\"negative_infinity\"", "\"energy_error\":\"nan\"",
          "\"energy_error\":0.25", "\"tree_depth\":3", "\"unconstrained_samples\":[[[", "\"accept_rates\":[1.0,0.0]",
          "\"training\":{\"vectors\":{\"B\":[1.0,2.0,3.0],\"y\":[1.5,2.5,2.75]},\"matrices\":{}}"},
         {"null"}},
        {"HMC, identity only", ModelKind::IdentityOnly, false,
         {"\"tree_depth\":null", "]]],\"accept_rates\""},
         {"unconstrained_samples"}},
        // Sampling a model without parameters succeeds, so its fit must read back.
        {"no parameters", ModelKind::NoParameters, true, {"\"param_names\":[]", "\"samples\":[[[],[],[]],[[],[],[]]]"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = write(make_fit(c.kind, c.nuts));
        EXPECT_TRUE(first.starts_with(
            "{\"format\":\"vornak.graph-fit\",\"version\":2,\"model\":{\"format\":\"vornak.graph-model\",\"version\":1,"));
        EXPECT_NE(first.find("\"posterior\":{\"coordinate_space\":\"constrained_graph_parameters\",\"param_names\":"),
                  std::string::npos);
        // The writer emits compact JSON with no spaces or newlines.
        EXPECT_EQ(first.find_first_of(" \n"), std::string::npos);
        for (const auto& piece : c.contains) EXPECT_NE(first.find(piece), std::string::npos) << piece;
        for (const auto& piece : c.absent) EXPECT_EQ(first.find(piece), std::string::npos) << piece;
        auto restored = ModelFit::from_json(first);
        ASSERT_TRUE(restored) << restored.error().message();
        // Reading and writing again must give the identical text, special energy errors and the
        // format of each number included.
        EXPECT_EQ(write(*restored), first);
    }
}

TEST(FitArtifact, RestoredFitHoldsTheSavedValues) {
    const ModelFit original = make_fit(ModelKind::Transformed, true);
    auto restored = ModelFit::from_json(write(original));
    ASSERT_TRUE(restored) << restored.error().message();
    const SampleResult& a = *original.posterior();
    const SampleResult& b = *restored->posterior();
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(*a.unconstrained_samples, *b.unconstrained_samples);
    EXPECT_EQ(a.divergences, b.divergences);
    const auto& t = b.transitions[0];
    EXPECT_EQ(t[1].energy_error, kInf);
    EXPECT_EQ(t[4].energy_error, -kInf);
    EXPECT_TRUE(std::isnan(t[3].energy_error));
    // Transition 2 has i = 2, so its depth is 2 + 0 = 2.
    EXPECT_EQ(t[2].tree_depth, std::optional<std::uint64_t>(2));
    // A read-back fit's training binding carries the id "restored".
    EXPECT_EQ(restored->training_binding().id(), "restored");
    auto maps = restored->training_data();
    ASSERT_TRUE(maps);
    EXPECT_EQ(maps->first.at("B"), (std::vector<double>{1.0, 2.0, 3.0}));
    // The models use only vector data, so the matrix map comes back empty.
    EXPECT_TRUE(maps->second.empty());
}

// A version-1 document has no positions: they are rebuilt from the constrained
// draws, the log-scale parameter's as its logarithm.
TEST(FitArtifact, VersionOneRebuildsPositions) {
    const std::string text = without_positions(write(make_fit(ModelKind::Transformed, true)), 1);
    auto restored = ModelFit::from_json(text);
    ASSERT_TRUE(restored) << restored.error().message();
    const SampleResult& r = *restored->posterior();
    ASSERT_TRUE(r.unconstrained_samples);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t d = 0; d < 3; ++d) {
            // Exact equality: the rebuilt position for s is the logarithm of its constrained draw,
            // and identity parameters keep their value.
            EXPECT_EQ((*r.unconstrained_samples)[c][d][2], std::log(r.samples[c][d][2]));
            EXPECT_EQ((*r.unconstrained_samples)[c][d][0], r.samples[c][d][0]);
        }
}

TEST(FitArtifact, EquivalentDocumentsReadTheSame) {
    const std::string identity = write(make_fit(ModelKind::IdentityOnly, false));
    const std::string nuts = write(make_fit(ModelKind::Transformed, true));
    struct Case {
        const char* what;
        std::string text;
        std::string rewritten;  // what the restored fit writes
    };
    const Case cases[] = {
        {"null positions are absent ones",
         replace_first(identity, ",\"accept_rates\"", ",\"unconstrained_samples\":null,\"accept_rates\""), identity},
        {"integer energy error", replace_first(nuts, "\"energy_error\":0.25", "\"energy_error\":5"),
         replace_first(nuts, "\"energy_error\":0.25", "\"energy_error\":5.0")},
        {"special word as a one-key object", replace_first(nuts, "\"energy_error\":\"nan\"", "\"energy_error\":{\"nan\":null}"),
         nuts},
        {"a one-ulp difference", replace_first(nuts, ",2.0],", ",2.0000000000000004],"),
         replace_first(nuts, ",2.0],", ",2.0000000000000004],")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto restored = ModelFit::from_json(c.text);
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_EQ(write(*restored), c.rewritten);
    }
}

// Documents refused while reading, with their whole messages; a message that ends in
// a position is compared up to " at line ".
TEST(FitArtifact, CorruptedDocumentsAreRefused) {
    const std::string nuts = write(make_fit(ModelKind::Transformed, true));
    const std::string identity = write(make_fit(ModelKind::IdentityOnly, false));
    const std::string prefix = "invalid graph fit artifact: ";
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"version 0", replace_first(identity, "\"version\":2,", "\"version\":0,"), prefix + "unsupported format/version"},
        {"version 3", replace_first(identity, "\"version\":2,", "\"version\":3,"), prefix + "unsupported format/version"},
        {"model format", replace_first(identity, "vornak.graph-fit", "vornak.graph-model"),
         prefix + "unsupported format/version"},
        {"version 1 with positions", replace_first(nuts, "\"version\":2,", "\"version\":1,"),
         prefix + "version 1 does not support unconstrained posterior positions"},
        {"version 2 without positions", without_positions(nuts, 2),
         prefix + "version 2 requires unconstrained posterior positions for transformed parameters"},
        {"extra key in posterior", replace_first(identity, "\"posterior\":{", "\"posterior\":{\"extra\":1,"),
         prefix + "unknown field `extra`, expected one of `coordinate_space`, `param_names`, `samples`, "
                  "`unconstrained_samples`, `accept_rates`, `step_sizes`, `divergences`, `transitions` at line "},
        {"missing transitions", identity.substr(0, identity.find(",\"transitions\":")) + "}}",
         prefix + "missing field `transitions` at line "},
        {"the word infinity", replace_first(nuts, "\"energy_error\":0.25", "\"energy_error\":\"infinity\""),
         prefix + "data did not match any variant of untagged enum EnergyError at line "},
        {"null energy error", replace_first(nuts, "\"energy_error\":0.25", "\"energy_error\":null"),
         prefix + "data did not match any variant of untagged enum EnergyError at line "},
        {"2.0 saved as 2.0001", replace_first(nuts, ",2.0],", ",2.0001],"),
         prefix + "unconstrained posterior positions disagree with constrained samples"},
        {"-1 for a log-scale parameter", replace_first(without_positions(nuts, 1), ",2.0],", ",-1.0],"),
         prefix + "posterior position is outside its parameter transform support"},
        {"0 for a log-scale parameter", replace_first(without_positions(nuts, 1), ",2.0],", ",0.0],"),
         prefix + "posterior position is outside its parameter transform support"},
        {"a negative tree depth", replace_first(nuts, "\"tree_depth\":3", "\"tree_depth\":-3"),
         prefix + "invalid value: integer `-3`, expected u64 at line "},
        // The binding's own text, without the artifact prefix.
        {"training key missing", replace_first(identity, "\"B\":[1.0,2.0,3.0],", ""),
         "missing required Vector data key 'B'"},
        {"training key unused", replace_first(identity, "\"vectors\":{", "\"vectors\":{\"zz\":[1.0],"),
         "unexpected data key 'zz'; did you mean 'B'?"},
        {"trailing text", identity + "x", prefix + "trailing characters at line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto restored = ModelFit::from_json(c.text);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().kind, ModelError::Kind::Invalid);
        const std::string& message = restored.error().message();
        // Messages from the JSON parser end with a line and column, so only the part before them
        // is compared.
        if (c.message.ends_with(" at line "))
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        else
            EXPECT_EQ(message, c.message);
    }
}

// Posterior checks on the read records, each case one fault.
TEST(FitArtifact, PosteriorChecks) {
    const ModelFit fit = make_fit(ModelKind::Transformed, true);
    const std::string text = write(fit);
    // The graph comes from the same fit, so the unchanged posterior must pass.
    const Graph graph = fit.graph();
    using Posterior = fit_artifact::Posterior;
    struct Case {
        const char* what;
        std::function<void(Posterior&)> change;
        std::string message;  // empty: accepted
        std::uint32_t version = 2;
    };
    auto drop_positions = [](Posterior& p) { p.unconstrained_samples.reset(); };
    const Case cases[] = {
        {"unchanged", [](Posterior&) {}, ""},
        {"rates of exactly 0 and 1 with -0.0", [](Posterior& p) { p.accept_rates = {-0.0, 1.0}; }, ""},
        {"coordinate space", [](Posterior& p) { p.coordinate_space = "unconstrained"; },
         "unsupported posterior coordinate space"},
        {"parameter order", [](Posterior& p) { std::swap(p.param_names[0], p.param_names[1]); },
         "posterior parameter names/order differ from the model"},
        {"no chains", [](Posterior& p) { p.samples.clear(); }, "posterior must contain chains, draws, and parameters"},
        {"position chain count", [](Posterior& p) { p.unconstrained_samples->pop_back(); },
         "unconstrained posterior chain/draw dimensions differ from samples"},
        {"100 vs 99 draws", [&](Posterior& p) { drop_positions(p); p.samples[1].pop_back(); },
         "posterior draw counts differ between chains", 1},
        {"short draw", [](Posterior& p) { p.samples[1][2].pop_back(); },
         "posterior positions have invalid dimensions or nonfinite values"},
        {"non-finite position", [](Posterior& p) { (*p.unconstrained_samples)[1][0][1] = kNaN; },
         "unconstrained posterior positions have invalid dimensions or nonfinite values"},
        // Chains are checked in parallel; the lowest failing chain's error is the one reported.
        {"two failing chains",
         [](Posterior& p) {
             p.samples[1][2].pop_back();
             (*p.unconstrained_samples)[0][1][1] = kNaN;
         },
         "unconstrained posterior positions have invalid dimensions or nonfinite values"},
        {"accept rate above 1", [](Posterior& p) { p.accept_rates[1] = 1.0000001; },
         "invalid diagnostic acceptance rates or step sizes"},
        {"step size 0", [](Posterior& p) { p.step_sizes[0] = 0.0; }, "invalid diagnostic acceptance rates or step sizes"},
        {"chain telemetry missing", [](Posterior& p) { p.divergences.pop_back(); },
         "diagnostic chain dimensions do not match posterior"},
        {"fewer transitions than draws", [](Posterior& p) { for (auto& t : p.transitions) t.resize(2); },
         "diagnostic transition dimensions do not match posterior"},
        {"transition counts differ", [](Posterior& p) { p.transitions[1].erase(p.transitions[1].begin()); },
         "diagnostic transition dimensions do not match posterior"},
        {"one warm-up flag short", [](Posterior& p) { p.transitions[1][1].is_warmup = false; },
         "warmup flags do not match the posterior draw count"},
        {"divergences disagree", [](Posterior& p) { p.divergences[0] = 3; },
         "divergence counts disagree with transition diagnostics"},
        {"nan on a non-divergent transition",
         [](Posterior& p) { p.transitions[1][3].energy_error = fit_artifact::SpecialEnergyError::Nan; },
         "nonfinite energy error on a nondivergent transition"},
        {"accept probability above 1", [](Posterior& p) { p.transitions[0][0].accept_prob = 1.5; },
         "transition probabilities, step sizes, or trajectory lengths"},
        {"no leapfrog steps", [](Posterior& p) { p.transitions[1][4].num_leapfrog_steps = 0; },
         "transition probabilities, step sizes, or trajectory lengths"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = fit_artifact::read(text);
        ASSERT_TRUE(read) << read.error().message;
        c.change(read->posterior);
        // The posterior is moved in and checked against the model's graph under the case's
        // document version.
        auto result = fit_artifact::validate_posterior(std::move(read->posterior), graph, c.version);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "invalid graph fit artifact: " + c.message);
        }
    }
}

TEST(FitArtifact, WriterRefusals) {
    // Non-finite positions are refused before anything is written, unconstrained
    // ones included (the fit itself refuses non-finite constrained draws).
    auto [model, binding] = make_model(ModelKind::Transformed);
    // The copied posterior has finite positions; chain 1 draw 2 of a is then set to infinity.
    SampleResult r = *make_fit(ModelKind::Transformed, true).posterior();
    ChainDraws positions = *r.unconstrained_samples;
    positions[1][2][0] = kInf;
    r.unconstrained_samples = std::make_shared<const ChainDraws>(std::move(positions));
    // Creating the fit succeeds with the infinite position, so the refusal is left to to_json.
    auto fit = ModelFit::create(std::move(model), std::move(binding), std::move(r));
    ASSERT_TRUE(fit) << fit.error().message();
    EXPECT_EQ(fit->to_json().error().message(), "invalid graph fit artifact: posterior positions must be finite");
}

}  // namespace
