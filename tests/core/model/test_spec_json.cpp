/*
 * Checks the JSON form of a model specification as spec_json writes and reads it. It covers the
 * exact text for an empty and an example specification, and round trips of every prior, expression
 * and likelihood shape. It also covers escaping, byte-order sorting of keys and the looser forms
 * the reader accepts. A long table pins each refusal message; the reader appends a line-and-column
 * suffix, which reason strips before comparing. The last tests cover non-finite constants, which
 * write as null but don't read back, and the 2048-level nesting limit that both writer and reader
 * enforce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "model/spec_json.hpp"
#include "support/small_stack.hpp"

using namespace vornak;
using spec::ModelSpec;

namespace {

using test_support::run_with_stack;

// The document as the graph-model artifact holds it: the value of `definition`.
json::Result<std::string> write_in_artifact(const ModelSpec& spec) {
    // Wrapping the specification under "definition" inside an outer object puts every expression
    // one level deeper than write does. That extra level is what makes the artifact's nesting
    // limit bite first in the depth test.
    json::Writer w;
    w.begin_object();
    w.key("format");
    w.write_string("vornak.graph-model");
    spec_json::serialize(spec, w, "definition");
    w.end_object();
    return std::move(w).finish();
}

std::string write(const ModelSpec& spec) {
    json::Writer w;
    spec_json::write_document(spec, w);
    auto text = std::move(w).finish();
    // A failed write is recorded here and an empty string returned, so the caller's text
    // comparison fails too instead of dereferencing an error.
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
}

json::Result<ModelSpec> read(std::string_view text) {
    // read_document hands the reader to the callback, so this reads one whole specification as the
    // top-level value.
    return json::read_document(text, [](json::Reader& r) { return spec_json::deserialize(r); });
}

template <class F>
std::string read_error(std::string_view text, F reader) {
    // Any deserializer returning an expected value is adapted to a Status so that read_document
    // can run it; the value is discarded because only the error text matters here.
    auto r = json::read_document(text, [&](json::Reader& in) -> json::Status {
        auto v = reader(in);
        if (!v) return std::unexpected(v.error());
        return {};
    });
    // An input that unexpectedly parses yields an empty string, which then fails the comparison
    // against the expected message.
    return r ? std::string() : r.error().message;
}

// The reader's message without its position suffix.
std::string reason(std::string message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

HyperParam cst(double v) { return HyperParam::constant(v); }

ModelSpec example_spec() {
    ModelSpec s;
    // The dimensions are given with y first, but the expected text lists x first because map keys
    // are written sorted.
    s.dimensions = {{"y", "obs"}, {"x", "obs"}};
    s.deterministics.emplace_back(
        "slope_doubled", MuExpr::binary(ElementwiseOp::Mul, MuExpr::constant(2.0), MuExpr::param("beta")));
    s.priors.emplace_back(PriorSpec::Normal{"alpha", cst(0.0), cst(10.0)});
    s.priors.emplace_back(PriorSpec::Normal{"beta", cst(0.0), cst(2.5)});
    s.priors.emplace_back(PriorSpec::HalfNormal{"sigma", cst(1.0)});
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs",
                                           MuExpr::add(MuExpr::param("alpha"), MuExpr::param_times_data("beta", "x")),
                                           SigmaSpec::param("sigma"), "y"});
    return s;
}

// Members appear as dimensions, potentials, deterministics, priors, likelihoods, whatever order
// the fields were filled in, and whole-valued doubles keep a trailing .0, as in 2.0 and 10.0.
const std::string kExampleText =
    R"({"dimensions":{"x":"obs","y":"obs"},"potentials":[],)"
    R"("deterministics":[["slope_doubled",{"Binary":["Mul",{"Const":2.0},{"Param":"beta"}]}]],)"
    R"("priors":[{"Normal":{"name":"alpha","mu":{"Const":0.0},"sigma":{"Const":10.0}}},)"
    R"({"Normal":{"name":"beta","mu":{"Const":0.0},"sigma":{"Const":2.5}}},)"
    R"({"HalfNormal":{"name":"sigma","sigma":{"Const":1.0}}}],)"
    R"("likelihoods":[{"family":"Normal","name":"y_obs","mu_expr":{"Add":[{"Param":"alpha"},)"
    R"({"ParamTimesData":{"param_name":"beta","data_key":"x"}}]},"sigma":{"Param":"sigma"},"observed_key":"y"}]})";

}  // namespace

TEST(SpecJson, EmptySpecificationAndTheExampleDocument) {
    // An empty specification still writes all five members: an empty map and four empty lists.
    EXPECT_EQ(write(ModelSpec{}), R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[],"likelihoods":[]})");
    const ModelSpec spec = example_spec();
    EXPECT_EQ(write(spec), kExampleText);
    auto back = read(kExampleText);
    ASSERT_TRUE(back) << back.error().message;
    // Reading gives back an equal specification, and writing it again reproduces the same bytes.
    EXPECT_EQ(*back, spec);
    EXPECT_EQ(write(*back), kExampleText);

    auto in_artifact = write_in_artifact(spec);
    ASSERT_TRUE(in_artifact);
    // The artifact form is the same document text placed after the "definition" key.
    EXPECT_EQ(*in_artifact, R"({"format":"vornak.graph-model","definition":)" + kExampleText + "}");
}

TEST(SpecJson, DataMapsAreLeftOutAndReadBackEmpty) {
    ModelSpec spec = example_spec();
    spec.vector_data["x"] = {1.0, 2.0};
    spec.matrix_data["X"] = MatrixData{{1.0, 2.0}, 1, 2};
    // The data maps never reach the text: the output matches the example exactly, and reading it
    // back leaves both maps empty.
    EXPECT_EQ(write(spec), kExampleText);
    auto back = read(write(spec));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->vector_data.empty());
    EXPECT_TRUE(back->matrix_data.empty());
}

TEST(SpecJson, WritesEveryPriorAndExpressionShape) {
    // Each case pairs a prior with the exact text it must write. Numbers appear as 1e-7 and 1e+16
    // rather than long decimals, and NaN and both infinities become null.
    const struct { PriorSpec prior; const char* text; } priors[] = {
        {PriorSpec::VectorNormal{"b", 3, 0.0, 1.0}, R"({"VectorNormal":{"name":"b","n":3,"mu":0.0,"sigma":1.0}})"},
        {PriorSpec::Normal{"theta", HyperParam::param("mu0"), HyperParam::param("tau")},
         R"({"Normal":{"name":"theta","mu":{"Param":"mu0"},"sigma":{"Param":"tau"}}})"},
        {PriorSpec::Exponential{"r", cst(1e-7)}, R"({"Exponential":{"name":"r","rate":{"Const":1e-7}}})"},
        {PriorSpec::LogNormal{"l", cst(-1.0), cst(0.5)},
         R"({"LogNormal":{"name":"l","mu":{"Const":-1.0},"sigma":{"Const":0.5}}})"},
        {PriorSpec::StudentT{"t", 3.0, 0.0, 2.0}, R"({"StudentT":{"name":"t","nu":3.0,"mu":0.0,"sigma":2.0}})"},
        {PriorSpec::Uniform{"u", -1.0, 1e16}, R"({"Uniform":{"name":"u","lower":-1.0,"upper":1e+16}})"},
        {PriorSpec::Bernoulli{"z", 0.25}, R"({"Bernoulli":{"name":"z","p":0.25}})"},
        {PriorSpec::Poisson{"k", 4.0}, R"({"Poisson":{"name":"k","lam":4.0}})"},
        {PriorSpec::Gamma{"g", 2.0, 1.0}, R"({"Gamma":{"name":"g","alpha":2.0,"beta":1.0}})"},
        {PriorSpec::Beta{"p", 0.5, 0.5}, R"({"Beta":{"name":"p","alpha":0.5,"beta":0.5}})"},
        {PriorSpec::StudentT{"nan", std::nan(""), INFINITY, -INFINITY},
         R"({"StudentT":{"name":"nan","nu":null,"mu":null,"sigma":null}})"},
    };
    for (const auto& c : priors) {
        ModelSpec spec;
        spec.priors.push_back(c.prior);
        const std::string text = write(spec);
        // The search includes the list brackets, so the prior must be the only element of priors.
        EXPECT_NE(text.find(std::string("\"priors\":[") + c.text + "]"), std::string::npos) << text;
        // The null fields written for the nan case would not read back as numbers, so that case
        // skips its round trip.
        if (c.prior.name() == "nan") continue;
        auto back = read(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->priors.at(0), c.prior);
    }

    ModelSpec spec;
    // Every elementwise operator is written both as a Unary and as a Binary node, whether it
    // naturally takes one operand or two. The operator is written by name, so index 7 comes out as
    // Log and index 2 as Mul.
    for (int i = 0; i < kElementwiseOpCount; ++i) {
        const auto op = static_cast<ElementwiseOp>(i);
        spec.potentials.emplace_back(fmt::format("u{}", i), MuExpr::unary(op, MuExpr::data("x")));
        spec.potentials.emplace_back(fmt::format("b{}", i),
                                     MuExpr::binary(op, MuExpr::param("a"), MuExpr::constant(-0.0)));
    }
    spec.deterministics.emplace_back("g", MuExpr::gather("v", "idx"));
    spec.deterministics.emplace_back("s", MuExpr::sum(MuExpr::matvec("w", "X")));
    spec.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::NegativeBinomialLog, "n", MuExpr::param("a"),
                                              SigmaSpec::constant(0.5), "cnt"});
    spec.likelihoods.push_back(
        LikelihoodSpec{LikelihoodFamily::BernoulliLogit, "b", MuExpr::constant(1.0), std::nullopt, "yes"});
    const std::string text = write(spec);
    EXPECT_NE(text.find(R"(["u7",{"Unary":["Log",{"Data":"x"}]}])"), std::string::npos);
    // The constant -0.0 keeps its sign in the text.
    EXPECT_NE(text.find(R"(["b2",{"Binary":["Mul",{"Param":"a"},{"Const":-0.0}]}])"), std::string::npos);
    EXPECT_NE(text.find(R"(["g",{"Gather":{"param_name":"v","data_key":"idx"}}])"), std::string::npos);
    EXPECT_NE(text.find(R"(["s",{"Sum":{"MatVec":{"param_name":"w","data_key":"X"}}}])"), std::string::npos);
    // A likelihood with no scale writes sigma as null rather than leaving the member out.
    EXPECT_NE(text.find(R"("mu_expr":{"Const":1.0},"sigma":null,"observed_key":"yes")"), std::string::npos);
    EXPECT_NE(text.find(R"("family":"NegativeBinomialLog")"), std::string::npos);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, spec);
    // Reading back and writing again gives identical text, so every shape above survives a full
    // round trip.
    EXPECT_EQ(write(*back), text);
}

TEST(SpecJson, EscapesNamesAndSortsDimensionKeysByBytes) {
    ModelSpec spec;
    // Sorting is by raw bytes: 'Z' (0x5A) comes before 'a', and "x10" comes before "x2" because
    // '1' is below '2'. The two-byte UTF-8 é, starting with 0xC3, sorts last.
    spec.dimensions = {{"x2", "d"}, {"a", "d"}, {"x10", "d"}, {"Z", "d"}, {"\xc3\xa9", "d"}};
    spec.priors.emplace_back(PriorSpec::HalfNormal{"t\tq\"\x01/\xce\xbc", cst(1.0)});
    const std::string text = write(spec);
    EXPECT_NE(text.find(R"({"Z":"d","a":"d","x10":"d","x2":"d","é":"d"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"t\tq\"\u0001/μ")"), std::string::npos) << text;
    auto back = read(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, spec);
}

TEST(SpecJson, ReadsFreeMemberOrderArrayFormsIntegersAndOptionalScale) {
    // Members may come in any order, and a null sigma reads as no scale.
    auto lik = json::read_document(
        R"({"observed_key":"y","sigma":null,"mu_expr":{"Param":"a"},"name":"l","family":"PoissonLog"})",
        [](json::Reader& r) { return spec_json::deserialize_likelihood(r); });
    ASSERT_TRUE(lik) << lik.error().message;
    EXPECT_EQ(*lik, (LikelihoodSpec{LikelihoodFamily::PoissonLog, "l", MuExpr::param("a"), std::nullopt, "y"}));

    const auto likelihood = [](std::string_view text) {
        return json::read_document(text, [](json::Reader& r) { return spec_json::deserialize_likelihood(r); });
    };
    const auto prior = [](std::string_view text) {
        return json::read_document(text, [](json::Reader& r) { return spec_json::deserialize_prior(r); });
    };
    // The family may also be a one-member map with a null value. Sigma may be left out altogether,
    // and the integer 2 reads as the double 2.0.
    auto no_sigma = likelihood(R"({"family":{"LogNormal":null},"name":"l","mu_expr":{"Const":2},"observed_key":"y"})");
    ASSERT_TRUE(no_sigma) << no_sigma.error().message;
    EXPECT_FALSE(no_sigma->sigma);
    EXPECT_EQ(no_sigma->family, LikelihoodFamily::LogNormal);
    EXPECT_EQ(no_sigma->mu_expr, MuExpr::constant(2.0));
    // A likelihood may also be a five-element array in field order: family, name, mu_expr, sigma,
    // observed_key.
    auto array_form = likelihood(R"(["Normal","l",{"Data":"x"},{"Const":1},"y"])");
    ASSERT_TRUE(array_form) << array_form.error().message;
    EXPECT_EQ(array_form->sigma, SigmaSpec::constant(1.0));

    // Priors accept integers where doubles are expected, positional arrays in field order, and n
    // up to the largest u64, 18446744073709551615.
    const struct { const char* text; PriorSpec expected; } priors[] = {
        {R"({"Gamma":{"name":"g","alpha":2,"beta":1}})", PriorSpec::Gamma{"g", 2.0, 1.0}},
        {R"({"Uniform":["u",0.0,1.0]})", PriorSpec::Uniform{"u", 0.0, 1.0}},
        {R"({"Normal":["alpha",{"Const":0.0},{"Const":1.0}]})", PriorSpec::Normal{"alpha", cst(0.0), cst(1.0)}},
        {R"({"VectorNormal":{"sigma":1,"mu":0,"n":18446744073709551615,"name":"v"}})",
         PriorSpec::VectorNormal{"v", 18446744073709551615ull, 0.0, 1.0}},
    };
    for (const auto& c : priors) {
        auto p = prior(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().message;
        EXPECT_EQ(*p, c.expected) << c.text;
    }

    // Repeated keys inside the dimensions map are allowed and the last one wins; repeated struct
    // fields, by contrast, are refused in the next test. Gather also reads from a two-element
    // array.
    auto spec = read(R"({"likelihoods":[],"priors":[],"deterministics":[["d",{"Gather":["v","g"]}]],)"
                     R"("potentials":[],"dimensions":{"x":"first","x":"second"}})");
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(spec->dimensions.at("x"), "second");
    EXPECT_EQ(spec->deterministics.at(0).second, MuExpr::gather("v", "g"));
}

TEST(SpecJson, RefusesMalformedDocumentsWithTheFixedVocabulary) {
    const auto prior = [](json::Reader& r) { return spec_json::deserialize_prior(r); };
    const auto expr = [](json::Reader& r) { return spec_json::deserialize_expr(r); };
    const auto lik = [](json::Reader& r) { return spec_json::deserialize_likelihood(r); };
    const auto doc = [](json::Reader& r) { return spec_json::deserialize(r); };
    const auto family = [](json::Reader& r) { return spec_json::deserialize_family(r); };
    // which picks the deserializer as the index comment below lists. The table fixes several
    // rules: an extra array element is reported as trailing characters, and a second key in a
    // variant map as expected value. n must be an integer token, so 3.0 and 3e0 are refused even
    // though they are whole numbers.
    const struct { std::string text; int which; const char* message; } cases[] = {
        // 0 prior, 1 expression, 2 likelihood, 3 document, 4 family
        {R"({"Exponential":{"name":"r","rate":{"Const":1.0},"scale":2.0}})", 0,
         "unknown field `scale`, expected `name` or `rate`"},
        {R"({"Normal":{"name":"a","name":"b"}})", 0, "duplicate field `name`"},
        {R"({"Normal":{"name":"a"}})", 0, "missing field `mu`"},
        {R"({"Uniform":["u",0.0]})", 0, "invalid length 2, expected struct variant PriorSpec::Uniform with 3 elements"},
        {R"({"Uniform":["u",0.0,1.0,2.0]})", 0, "trailing characters"},
        {R"({"HalfNormal":[]})", 0, "invalid length 0, expected struct variant PriorSpec::HalfNormal with 2 elements"},
        {R"({"Beta":"b"})", 0, "invalid type: string \"b\", expected struct variant PriorSpec::Beta"},
        {R"("Normal")", 0, "invalid type: unit variant, expected struct variant"},
        {R"({"Cauchy":{}})", 0,
         "unknown variant `Cauchy`, expected one of `Normal`, `HalfNormal`, `Exponential`, `LogNormal`, `StudentT`, "
         "`Uniform`, `Bernoulli`, `Poisson`, `Gamma`, `Beta`, `VectorNormal`"},
        {R"({"Normal":{"name":"a","mu":{"Const":0.0},"sigma":{"Const":1.0}},"HalfNormal":{}})", 0, "expected value"},
        {R"({"Normal":{"name":"a","mu":{"Mean":0.0},"sigma":{"Const":1.0}}})", 0,
         "unknown variant `Mean`, expected `Const` or `Param`"},
        {R"({"Normal":{"name":"a","mu":"Const","sigma":{"Const":1.0}}})", 0,
         "invalid type: unit variant, expected newtype variant"},
        {R"({"Normal":{"name":"a","mu":{"Const":null},"sigma":{"Const":1.0}}})", 0,
         "invalid type: null, expected f64"},
        {R"({"Normal":{"name":"a","mu":{"Param":3},"sigma":{"Const":1.0}}})", 0,
         "invalid type: integer `3`, expected a string"},
        {R"({"Gamma":{"name":"g","alpha":1e400,"beta":1}})", 0, "number out of range"},
        {R"({"VectorNormal":{"name":"v","n":-1,"mu":0,"sigma":1}})", 0, "invalid value: integer `-1`, expected u64"},
        {R"({"VectorNormal":{"name":"v","n":2.5,"mu":0,"sigma":1}})", 0,
         "invalid type: floating point `2.5`, expected u64"},
        {R"({"VectorNormal":{"name":"v","n":3.0,"mu":0,"sigma":1}})", 0,
         "invalid type: floating point `3`, expected u64"},
        {R"({"VectorNormal":{"name":"v","n":3e0,"mu":0,"sigma":1}})", 0,
         "invalid type: floating point `3`, expected u64"},
        {R"({"Sum":[{"Data":"x"}]})", 1, "expected value"},
        {R"({"Add":{"Param":"a"}})", 1, "invalid type: map, expected tuple variant MuExpr::Add"},
        {R"({"Add":[{"Param":"a"}]})", 1, "invalid length 1, expected tuple variant MuExpr::Add with 2 elements"},
        {R"({"Binary":["Mul",{"Param":"a"}]})", 1,
         "invalid length 2, expected tuple variant MuExpr::Binary with 3 elements"},
        {R"({"Unary":"Exp"})", 1, "invalid type: string \"Exp\", expected tuple variant MuExpr::Unary"},
        {R"({"Unary":["Cube",{"Param":"a"}]})", 1,
         "unknown variant `Cube`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Pow`, `Neg`, `Exp`, `Log`, `Sigmoid`, "
         "`Sqrt`, `Tanh`, `Softplus`, `Sin`, `Cos`"},
        {R"({"Gather":{"param_name":"v"}})", 1, "missing field `data_key`"},
        {R"({"MatVec":{"param_name":"v","data_key":"X","rows":2}})", 1,
         "unknown field `rows`, expected `param_name` or `data_key`"},
        {R"({"ParamTimesData":5})", 1, "invalid type: integer `5`, expected struct variant MuExpr::ParamTimesData"},
        {R"({"Gather":[]})", 1, "invalid length 0, expected struct variant MuExpr::Gather with 2 elements"},
        {R"("Param")", 1, "invalid type: unit variant, expected newtype variant"},
        {R"("Unary")", 1, "invalid type: unit variant, expected tuple variant"},
        {R"({"Var":"x"})", 1,
         "unknown variant `Var`, expected one of `Data`, `Gather`, `Unary`, `Binary`, `Sum`, `Const`, "
         "`ParamTimesData`, `Add`, `Param`, `MatVec`"},
        {R"({"Const":null})", 1, "invalid type: null, expected f64"},
        {R"({"extra":1,"family":"PoissonLog"})", 2,
         "unknown field `extra`, expected one of `family`, `name`, `mu_expr`, `sigma`, `observed_key`"},
        {R"({"family":"Normal","name":"l","mu_expr":{"Const":0.0}})", 2, "missing field `observed_key`"},
        {R"(["Normal","l",{"Const":0.0},null])", 2,
         "invalid length 4, expected struct LikelihoodSpec with 5 elements"},
        {R"({"family":"Normal","sigma":null,"sigma":null})", 2, "duplicate field `sigma`"},
        {R"({"family":"Normal","sigma":{"Scale":1}})", 2, "unknown variant `Scale`, expected `Const` or `Param`"},
        {R"(7)", 2, "invalid type: integer `7`, expected struct LikelihoodSpec"},
        {R"("Gaussian")", 4,
         "unknown variant `Gaussian`, expected one of `Normal`, `BernoulliLogit`, `PoissonLog`, `ExponentialLog`, "
         "`LogNormal`, `NegativeBinomialLog`"},
        {R"({"Normal":1})", 4, "invalid type: integer `1`, expected unit"},
        {R"({"dimensions":{},"potentials":[],"deterministics":[],"priors":[]})", 3, "missing field `likelihoods`"},
        {R"({"priors":[],"likelihoods":[]})", 3, "missing field `dimensions`"},
        {R"({"dimensions":{},"dimensions":{}})", 3, "duplicate field `dimensions`"},
        {R"({"dimensions":{},"data":{}})", 3,
         "unknown field `data`, expected one of `dimensions`, `potentials`, `deterministics`, `priors`, "
         "`likelihoods`"},
        {R"([{},[],[],[]])", 3, "invalid length 4, expected struct ModelSpec with 5 elements"},
        {R"([])", 3, "invalid length 0, expected struct ModelSpec with 5 elements"},
        {R"("spec")", 3, "invalid type: string \"spec\", expected struct ModelSpec"},
        {R"({"dimensions":[]})", 3, "invalid type: sequence, expected a map"},
        {R"({"dimensions":{"x":1}})", 3, "invalid type: integer `1`, expected a string"},
        {R"({"dimensions":{},"potentials":{}})", 3, "invalid type: map, expected a sequence"},
        {R"({"dimensions":{},"potentials":[["p"]]})", 3, "invalid length 1, expected a tuple of size 2"},
        {R"({"dimensions":{},"potentials":[{"p":{"Const":1}}]})", 3, "invalid type: map, expected a tuple of size 2"},
        {R"({"dimensions":{},"potentials":[["p",{"Const":1},3]]})", 3, "trailing characters"},
        {R"({"dimensions":{},"potentials":[[1,{"Const":1}]]})", 3, "invalid type: integer `1`, expected a string"},
        {R"({"dimensions":{},"priors":["Normal"]})", 3, "invalid type: unit variant, expected struct variant"},
    };
    for (const auto& c : cases) {
        std::string message;
        switch (c.which) {
            case 0: message = read_error(c.text, prior); break;
            case 1: message = read_error(c.text, expr); break;
            case 2: message = read_error(c.text, lik); break;
            case 3: message = read_error(c.text, doc); break;
            default: message = read_error(c.text, family); break;
        }
        EXPECT_EQ(reason(message), c.message) << c.text << "\n  full: " << message;
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
    EXPECT_EQ(read_error(R"({"Uniform":["u",0.0]})", prior),
              "invalid length 2, expected struct variant PriorSpec::Uniform with 3 elements at line 1 column 20");
    EXPECT_EQ(read_error("{\"dimensions\":{},\n\"potentials\":[],\"deterministics\":[],\"priors\":[]}", doc),
              "missing field `likelihoods` at line 2 column 48");
}

TEST(SpecJson, NonFiniteConstantsAreWrittenAsNullAndDoNotReadBack) {
    ModelSpec spec;
    // Writing an infinite constant succeeds and produces null, but the reader demands an f64 for
    // Const, so this document cannot be read back.
    spec.potentials.emplace_back("p", MuExpr::constant(std::numeric_limits<double>::infinity()));
    const std::string text = write(spec);
    EXPECT_NE(text.find(R"(["p",{"Const":null}])"), std::string::npos);
    auto back = read(text);
    ASSERT_FALSE(back);
    EXPECT_EQ(reason(back.error().message), "invalid type: null, expected f64");
}

TEST(SpecJson, ExpressionsTooDeepForTheArtifactAreRefusedOnWritingAndReading) {
    // In the graph-model artifact a likelihood's expression starts at level 5 (artifact,
    // specification, likelihood list, likelihood); each Sum adds a level and the Data
    // leaf one more, so 2043 Sums reach level 2048 and 2044 reach level 2049.
    for (const int sums : {2043, 2044}) {
        MuExpr e = MuExpr::data("x");
        for (int i = 0; i < sums; ++i) e = MuExpr::sum(std::move(e));
        ModelSpec spec;
        spec.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y", std::move(e), std::nullopt, "y"});
        // The artifact writer counts the full nesting, including its outer object, and refuses a
        // document deeper than can be read back.
        auto text = write_in_artifact(spec);
        // write(spec) lacks the artifact's outer object, so it stays within the limit even at 2044
        // Sums. Wrapping it in {"a": ...} restores that level, so the reader sees exactly the
        // depth the artifact writer counted.
        const std::string deep = "{\"a\":" + write(spec) + "}";
        // Read on a thread with 128 KiB of stack: the reader keeps the open expressions
        // on the heap, so 2043 levels cost it no machine stack.
        std::optional<json::Status> read_back;
        // run_with_stack runs the lambda on a thread with the given stack size; read_back is
        // filled from inside and checked afterwards.
        run_with_stack(128 * 1024, [&] {
            read_back = json::read_document(deep, [](json::Reader& r) -> json::Status {
                // read_map reads the outer object and parses its one value as a specification,
                // ignoring the key.
                return json::read_map(r, [&](std::string_view) -> json::Status {
                    auto s = spec_json::deserialize(r);
                    if (!s) return std::unexpected(s.error());
                    return {};
                });
            });
        });
        // At 2048 levels both directions succeed; at 2049 both the writer and the reader refuse,
        // each with its own message.
        if (sums == 2043) {
            EXPECT_TRUE(text) << text.error().message;
            EXPECT_TRUE(*read_back) << read_back->error().message;
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message,
                      "JSON document would nest 2049 levels deep, above the limit of 2048 levels that can be read back");
            ASSERT_FALSE(*read_back);
            EXPECT_EQ(reason(read_back->error().message), "recursion limit exceeded");
        }
    }
    // A long chain of additions is refused with its true nesting, without walking it recursively.
    MuExpr chain = MuExpr::param("a");
    for (int i = 0; i < 100000; ++i) chain = MuExpr::add(std::move(chain), MuExpr::constant(1.0));
    ModelSpec spec;
    spec.potentials.emplace_back("long", std::move(chain));
    // The message gives the exact total of 200,005 levels rather than the first level past 2048.
    auto text = write_in_artifact(spec);
    ASSERT_FALSE(text);
    // artifact 1, specification 2, potentials 3, pair 4, then 2 per addition and 1 for the leaf
    EXPECT_EQ(text.error().message, "JSON document would nest " + std::to_string(4 + 2 * 100000 + 1) +
                                        " levels deep, above the limit of 2048 levels that can be read back");
}
