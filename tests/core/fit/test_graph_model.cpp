// The graph model: construction from a compiled definition, its artifact written
// and read back, the reader's refusals, the log density and prediction binding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "allocation_counter.hpp"
#include "base/json.hpp"
#include "evaluator/evaluator.hpp"
#include "fit/graph_model.hpp"
#include "graph/schema_json.hpp"
#include "model/compile.hpp"
#include "model/spec_json.hpp"

using namespace vornak;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

HyperParam K(double v) { return HyperParam::constant(v); }

// y ~ Normal(b * x + a, s) with a, b normal and s half-normal; x and y on "obs".
spec::ModelSpec regression() {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    s.priors.push_back(PriorSpec::Normal{"b", K(0), K(1)});
    s.priors.push_back(PriorSpec::HalfNormal{"s", K(1)});
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs",
                                           MuExpr::add(MuExpr::param_times_data("b", "x"), MuExpr::param("a")),
                                           SigmaSpec::param("s"), "y"});
    s.deterministics.emplace_back("slope2", MuExpr::binary(ElementwiseOp::Mul, MuExpr::param("b"), MuExpr::constant(2)));
    return s;
}

// y ~ Normal(X @ w + a, 1): the scalar prior w becomes a vector as wide as X.
spec::ModelSpec matrix_model() {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    s.priors.push_back(PriorSpec::Normal{"w", K(0), K(1)});
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs",
                                           MuExpr::add(MuExpr::matvec("w", "X"), MuExpr::param("a")),
                                           SigmaSpec::constant(1.0), "y"});
    return s;
}

// y ~ Normal(a, 1) with y on its own dimension "rows".
spec::ModelSpec intercept_only() {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    s.likelihoods.push_back(
        LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::param("a"), SigmaSpec::constant(1.0), "y"});
    s.dimensions["y"] = "rows";
    return s;
}

GraphModel compile_model(const spec::ModelSpec& s, const spec::VectorDataMap& v, const spec::MatrixDataMap& m = {}) {
    auto compiled = compile::compile(s, v, m);
    EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error().message());
    return std::move(*compiled).into_model(s);
}

GraphModel regression_model() {
    return compile_model(regression(), {{"x", {0.5, 1.0, 1.5}}, {"y", {1.0, 2.0, 2.5}}});
}

DataInputs inputs(const spec::VectorDataMap& vectors) {
    DataInputs in;
    for (const auto& [k, v] : vectors) in.vectors.emplace(k, make_payload(v));
    return in;
}

DataBinding bind(const GraphModel& model, const spec::VectorDataMap& vectors) {
    auto b = DataBinding::bind(model.graph->schema, inputs(vectors), "d", true, true);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return std::move(*b);
}

std::string error_text(const ModelError& e) { return e.message(); }

template <class T>
std::string outcome(const std::expected<T, ModelError>& r) {
    return r ? std::string("ok") : error_text(r.error());
}

}  // namespace

TEST(GraphModel, IntoModelKeepsStructureOnlyAndSharesGraphOnCopy) {
    spec::ModelSpec s = regression();
    s.vector_data = {{"x", {1.0}}, {"y", {2.0}}};
    const GraphModel model = compile_model(s, {{"x", {0.5, 1.0}}, {"y", {1.0, 2.0}}});
    EXPECT_TRUE(model.definition.vector_data.empty());
    EXPECT_TRUE(model.graph->data.empty());
    EXPECT_TRUE(model.graph->observed.empty());
    EXPECT_EQ(model.likelihood_names, std::vector<std::string>{"y_obs"});
    EXPECT_EQ(model.display_params.size(), 3u);
    EXPECT_EQ(model.graph->schema.vectors.size(), 1u);
    const GraphModel copy = model;
    EXPECT_EQ(copy.graph.get(), model.graph.get());
}

TEST(GraphModel, LogDensityMatchesTheEvaluatorOnTheBoundGraph) {
    const GraphModel model = regression_model();
    const DataBinding data = bind(model, {{"x", {0.1, -0.4, 2.0, 0.7}}, {"y", {0.3, -1.0, 3.5, 0.9}}});
    const std::vector<double> x{0.2, 1.1, -0.3};
    const auto r = model.log_density(data, x);
    ASSERT_TRUE(r) << r.error().message();

    const Graph bound = model.graph->with_binding(data);
    auto ev = Evaluator::try_new(bound);
    ASSERT_TRUE(ev);
    EXPECT_EQ(r->log_density, ev->forward(bound, x));
    ev->backward(bound, x);
    EXPECT_EQ(r->gradient, std::vector<double>(ev->gradient().begin(), ev->gradient().end()));
    EXPECT_TRUE(std::isfinite(r->log_density));
}

TEST(GraphModel, LogDensityRefusals) {
    const GraphModel model = regression_model();
    const DataBinding data = bind(model, {{"x", {0.1, 0.2}}, {"y", {0.3, 0.4}}});
    const std::string axis = "position must match the finite unconstrained parameter axis";
    const struct {
        std::vector<double> x;
        std::string message;
    } cases[] = {
        {{0.0, 0.0, 0.0, 0.0}, axis}, {{0.0, 0.0}, axis}, {{0.0, kInf, 0.0}, axis}, {{kNaN, 0.0, 0.0}, axis}, {{}, axis},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(model.log_density(data, c.x)), c.message);

    // A binding of another model's schema: the binding check speaks first.
    const GraphModel other = compile_model(intercept_only(), {{"y", {1.0}}});
    const DataBinding foreign = bind(other, {{"y", {1.0, 2.0}}});
    const auto r = model.log_density(foreign, std::vector<double>{0.0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
    EXPECT_NE(r.error().message(), axis);
    EXPECT_EQ(r.error().message(), foreign.validate_for(*model.graph).error().message());
}

TEST(GraphModel, LogDensityReadsTheBoundPayloadsInPlace) {
    // A design matrix far larger than anything else the evaluator needs. The product
    // runs over one column-major copy kept with the binding, made by the first call;
    // any other copy on the way would be the largest allocation of a later call.
    constexpr std::uint64_t kRows = 20000, kCols = 8;
    std::vector<double> values(kRows * kCols), y(kRows);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37 * static_cast<double>(i));
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::cos(0.11 * static_cast<double>(i));
    const GraphModel model =
        compile_model(matrix_model(), {{"y", {1.0, 2.0}}}, {{"X", {std::vector<double>(2 * kCols, 0.5), 2, kCols}}});
    DataInputs in = inputs({{"y", y}});
    in.matrices.emplace("X", MatrixBinding{make_payload(values), kRows, kCols});
    auto data = DataBinding::bind(model.graph->schema, std::move(in), "d", true, true);
    ASSERT_TRUE(data) << data.error().message();

    const std::vector<double> x(model.graph->n_params, 0.1);
    const auto first = model.log_density(*data, x);
    ASSERT_TRUE(first) << first.error().message();
    vornak_test::t_largest = 0;
    const auto r = model.log_density(*data, x);
    const std::size_t largest = vornak_test::t_largest;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::isfinite(r->log_density));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->log_density), std::bit_cast<std::uint64_t>(first->log_density));
    EXPECT_LT(largest, values.size() * sizeof(double));
}

TEST(GraphModel, KeptEvaluatorGivesTheBitsOfANewOne) {
    const GraphModel regression = regression_model();
    const GraphModel matrix = compile_model(matrix_model(), {{"y", {1.0, 2.0}}}, {{"X", {{1, 2, 3, 4, 5, 6}, 2, 3}}});
    DataInputs wide = inputs({{"y", {0.3, -1.2, 2.2}}});
    wide.matrices.emplace("X", MatrixBinding{make_payload({0.5, -1, 2, 0.25, 3, -0.7, 1.5, 0.1, -2}), 3, 3});
    const struct {
        const GraphModel* model;
        DataBinding data;
        std::vector<std::vector<double>> points;
    } cases[] = {
        {&regression, DataBinding::bind(regression.graph->schema,
                                    inputs({{"x", {0.1, -0.4, 2.0, 0.7, 1.3}}, {"y", {0.3, -1.0, 3.5, 0.9, 2.0}}}), "d",
                                    true, true)
                      .value(),
         {{0.2, 1.1, -0.3}, {-0.5, 0.4, 0.8}, {0.2, 1.1, -0.3}}},
        {&matrix, DataBinding::bind(matrix.graph->schema, std::move(wide), "d", true, true).value(),
         {{0.1, 0.2, -0.3, 0.4}, {1.0, -2.0, 0.5, 0.0}, {0.1, 0.2, -0.3, 0.4}}},
    };
    for (const auto& c : cases) {
        const GraphModel& model = *c.model;
        std::optional<Evaluator> kept;
        // A refused position builds nothing and keeps nothing.
        const std::vector<double> short_point(model.graph->n_params - 1, 0.0);
        EXPECT_FALSE(native::checked_log_density(*model.graph, c.data, short_point, kept));
        EXPECT_FALSE(kept.has_value());
        for (const std::vector<double>& x : c.points) {
            const bool reused = kept.has_value();
            const long before = vornak_test::t_allocations;
            const auto again = native::checked_log_density(*model.graph, c.data, x, kept);
            const long allocations = vornak_test::t_allocations - before;
            const auto fresh = model.log_density(c.data, x);
            ASSERT_TRUE(again && fresh);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(again->log_density), std::bit_cast<std::uint64_t>(fresh->log_density));
            ASSERT_EQ(again->gradient.size(), fresh->gradient.size());
            for (std::size_t i = 0; i < again->gradient.size(); ++i)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(again->gradient[i]), std::bit_cast<std::uint64_t>(fresh->gradient[i]));
            // A kept evaluator is not set up again: the returned gradient is all a call makes.
            if (reused) {
                EXPECT_EQ(allocations, 1);
            }
            EXPECT_TRUE(kept.has_value());
        }
    }
}

namespace {

// The artifact's parts as JSON, for documents assembled by hand.
struct Parts {
    std::string definition, schema;
};

Parts parts(const spec::ModelSpec& definition, const DataSchema& schema) {
    json::Writer d;
    spec_json::write_document(definition, d);
    json::Writer s;
    schema_json::serialize(schema, s);
    return {*std::move(d).finish(), *std::move(s).finish()};
}

std::string document(const Parts& p, const std::string& format = "vornak.graph-model", const std::string& version = "1") {
    return fmt::format(R"({{"format":"{}","version":{},"definition":{},"schema":{}}})", format, version, p.definition,
                       p.schema);
}

DataSchema matrix_schema(std::vector<std::uint64_t> widths) {
    DataSchema s;
    s.observations.push_back(DataSlot{"y", "obs", SlotKind::observation("y_obs")});
    for (std::size_t i = 0; i < widths.size(); ++i)
        s.matrices.push_back(DataSlot{i == 0 ? "X" : fmt::format("X{}", i), "obs", SlotKind::matrix(widths[i])});
    return s;
}

}  // namespace

TEST(GraphModelArtifact, WrittenTextReadsBackToTheSameModelAndTheSameText) {
    for (const GraphModel& model :
         {regression_model(), compile_model(matrix_model(), {{"y", {1.0, 2.0}}}, {{"X", {{1, 2, 3, 4, 5, 6}, 2, 3}}})}) {
        const auto text = model.to_json();
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_TRUE(text->starts_with(R"({"format":"vornak.graph-model","version":1,"definition":{)")) << *text;
        const auto back = GraphModel::from_json(*text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(back->definition == model.definition);
        EXPECT_EQ(back->graph->schema, model.graph->schema);
        EXPECT_EQ(back->likelihood_names, model.likelihood_names);
        EXPECT_EQ(back->display_params, model.display_params);
        EXPECT_EQ(back->graph->param_names, model.graph->param_names);
        EXPECT_EQ(back->to_json().value(), *text);
    }
}

TEST(GraphModelArtifact, ReaderRefusals) {
    const GraphModel model = regression_model();
    const Parts p = parts(model.definition, model.graph->schema);
    const std::string good = document(p);
    const std::string unsupported = "unsupported graph model artifact format/version";
    const std::string prefix = "invalid graph model artifact: ";
    const struct {
        std::string text;
        std::string message;  // the whole message, or the prefix for reader failures
        bool prefix_only;
    } cases[] = {
        {document(p, "vornak.graph-fit"), unsupported, false},
        {document(p, "vornak.graph-model", "2"), unsupported, false},
        {document(p, "vornak.graph-model", "0"), unsupported, false},
        {R"({"extra":1,)" + good.substr(1), prefix + "unknown field `extra`, expected one of `format`, `version`, "
                                                     "`definition`, `schema` at line 1 column 8",
         false},
        {good.substr(0, good.find(R"(,"schema":)")) + "}", prefix + "missing field `schema`", true},
        {R"({"format":"vornak.graph-model",)" + good.substr(1), prefix + "duplicate field `format`", true},
        {document(p, "vornak.graph-model", "4294967296"), prefix, true},
        {document(p, "vornak.graph-model", "-1"), prefix, true},
        {good + "x", prefix, true},
        {"", prefix, true},
    };
    for (const auto& c : cases) {
        const auto r = GraphModel::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
        if (c.prefix_only) {
            EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
            EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // Members in another order, and the array form, are read.
    const std::string reordered = fmt::format(R"({{"schema":{},"definition":{},"version":1,"format":"vornak.graph-model"}})",
                                              p.schema, p.definition);
    const std::string array = fmt::format(R"(["vornak.graph-model",1,{},{}])", p.definition, p.schema);
    for (const std::string& text : {reordered, array}) {
        const auto r = GraphModel::from_json(text);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->to_json().value(), good);
    }
}

TEST(GraphModelArtifact, RebuildChecksMatrixSlotsAndSchemaAgreement) {
    const spec::ModelSpec s = matrix_model();
    const std::string columns = "matrix column count must be between 1 and 1000000";
    auto rebuild = [&](DataSchema schema) {
        return GraphModel::from_artifact(ModelArtifact{"vornak.graph-model", 1, s, std::move(schema)});
    };
    EXPECT_EQ(outcome(rebuild(matrix_schema({0}))), columns);
    EXPECT_EQ(outcome(rebuild(matrix_schema({1'000'001}))), columns);
    DataSchema not_matrix = matrix_schema({3});
    not_matrix.matrices[0].kind = SlotKind::vector();
    EXPECT_EQ(outcome(rebuild(not_matrix)), "invalid matrix schema");
    DataSchema extra_vector = matrix_schema({3});
    extra_vector.vectors.push_back(DataSlot{"unused", "obs", SlotKind::vector()});
    EXPECT_EQ(outcome(rebuild(extra_vector)), "artifact schema disagrees with its model definition");
    DataSchema other_dim = matrix_schema({3});
    other_dim.matrices[0].dim = "rows";
    EXPECT_EQ(outcome(rebuild(other_dim)), "artifact schema disagrees with its model definition");

    const auto widest = rebuild(matrix_schema({1'000'000}));
    ASSERT_TRUE(widest) << widest.error().message();
    EXPECT_EQ(widest->graph->n_params, 1'000'001u);
    EXPECT_TRUE(widest->graph->matrices.empty());  // the template does not stay in the model

    // A reference error of the definition passes through with its own kind.
    spec::ModelSpec broken = s;
    broken.likelihoods[0].mu_expr = MuExpr::param("nope");
    const auto r = GraphModel::from_artifact(ModelArtifact{"vornak.graph-model", 1, broken, matrix_schema({3})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelError::Kind::Reference);
}

TEST(GraphModelArtifact, ManyWideTemplateMatricesAreRefusedBeforeAnyIsMade) {
    const spec::ModelSpec s = matrix_model();
    // 1001 slots of a million columns each: a billion and a million zeros.
    DataSchema schema = matrix_schema(std::vector<std::uint64_t>(1001, 1'000'000));
    const auto r = GraphModel::from_artifact(ModelArtifact{"vornak.graph-model", 1, s, schema});
    EXPECT_EQ(outcome(r), "graph model artifact template matrices would hold 1001000000 values, above the safety "
                          "limit of 1000000000; reduce the matrix slots or their columns");
}

TEST(GraphModelArtifact, ParameterLimit) {
    ModelArtifact a{"vornak.graph-model", 1, {}, {}};
    a.definition.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    a.definition.priors.push_back(PriorSpec::VectorNormal{"v", 4, 0.0, 1.0});
    EXPECT_TRUE(a.validate_parameter_limit(5));
    a.definition.priors.push_back(PriorSpec::HalfNormal{"s", K(1)});
    EXPECT_EQ(a.validate_parameter_limit(5).error().message(), "artifact model parameter dimensions exceed posterior axis");
    EXPECT_TRUE(a.validate_parameter_limit(6));

    ModelArtifact huge{"vornak.graph-model", 1, {}, {}};
    huge.definition.priors.push_back(PriorSpec::VectorNormal{"v", std::numeric_limits<std::uint64_t>::max(), 0, 1});
    huge.definition.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    EXPECT_EQ(huge.validate_parameter_limit(std::numeric_limits<std::uint64_t>::max()).error().message(),
              "artifact parameter count overflow");

    ModelArtifact wide{"vornak.graph-model", 1, {}, matrix_schema({6})};
    wide.definition.priors.push_back(PriorSpec::Normal{"a", K(0), K(1)});
    EXPECT_EQ(wide.validate_parameter_limit(5).error().message(), "artifact matrix width exceeds posterior parameter axis");
    EXPECT_TRUE(wide.validate_parameter_limit(6));
}

TEST(GraphModel, BindPredictionMessages) {
    const GraphModel reg = regression_model();
    const DataBinding train = bind(reg, {{"x", {1.0, 2.0, 3.0}}, {"y", {1.0, 2.0, 3.0}}});
    const Graph trained = reg.graph->with_binding(train);
    const GraphModel icpt = compile_model(intercept_only(), {{"y", {1.0}}});
    const DataBinding icpt_train = bind(icpt, {{"y", {1.0, 2.0, 3.0, 4.0, 5.0}}});
    const Graph icpt_trained = icpt.graph->with_binding(icpt_train);
    using Sizes = std::map<std::string, std::uint64_t, std::less<>>;
    const struct {
        const Graph* graph;
        spec::VectorDataMap data;
        Sizes sizes;
        std::string message;
        std::uint64_t observed = 0;  // the placeholder length on success
    } cases[] = {
        {&trained, {{"x", std::vector<double>(12, 0.5)}}, {{"obs", 10}}, "prediction dimension 'obs' has inconsistent lengths"},
        {&trained, {{"x", {1.0}}}, {{"zzz", 1}}, "unknown prediction dimension 'zzz'"},
        {&trained, {}, {}, "missing prediction data key 'x'"},
        {&trained, {{"x", {1.0, kNaN}}}, {}, "data key 'x' contains non-finite value NaN at flat index 1"},
        {&trained, {{"x", {1.0, 2.0}}, {"w", {1.0}}}, {}, "unexpected data key 'w'; did you mean 'x'?"},
        {&trained, {{"x", {1.0, 2.0, 3.0, 4.0}}}, {}, "ok", 4},
        {&trained, {{"x", {1.0, 2.0}}, {"y", {9.0, 9.0, 9.0}}}, {}, "ok", 2},
        {&trained, {{"x", std::vector<double>(10, 0.5)}}, {{"obs", 10}}, "ok", 10},
        {&icpt_trained, {}, {}, "ok", 5},
        {&icpt_trained, {}, {{"rows", 7}}, "ok", 7},
        {&icpt_trained, {}, {{"rows", 0}}, "prediction dimensions must be positive"},
        {icpt.graph.get(), {}, {}, "supply size for prediction dimension 'rows'"},
    };
    for (const auto& c : cases) {
        const auto r = native::bind_prediction(*c.graph, inputs(c.data), c.sizes);
        EXPECT_EQ(outcome(r), c.message);
        if (r) {
            ASSERT_EQ(r->observed.size(), 1u);
            EXPECT_EQ(*r->observed[0], std::vector<double>(c.observed, 1.0));
        }
    }
}

TEST(GraphModelArtifact, RunningOutOfMemoryAnywhereIsAnError) {
    // Expressions without operands: destroying a nested expression is not what is shown here.
    const GraphModel model = compile_model(intercept_only(), {{"y", {1.0}}});
    const ModelArtifact artifact = model.artifact();
    bool finished = false;
    for (long k = 0; k < 100'000 && !finished; ++k) {
        ModelArtifact copy = artifact;
        vornak_test::t_fail_after = k;
        std::expected<GraphModel, ModelError> r = std::unexpected(ModelError::invalid(""));
        EXPECT_NO_THROW(r = GraphModel::from_artifact(std::move(copy))) << k;
        vornak_test::t_fail_after = -1;
        if (r) {
            finished = true;
        } else {
            EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
            EXPECT_NE(r.error().message().find("could not allocate"), std::string::npos) << r.error().message();
        }
    }
    EXPECT_TRUE(finished);
}
