// Models from their JSON specification to the log density and gradient a sampler
// sees: every prior kind, every likelihood family, matrix products, a group index,
// a non-centred hierarchical normal, potentials and deterministics. Each model is
// read, compiled with its dataset, bound and evaluated at two points; the log
// density (with the transforms' Jacobians) and the deterministic outputs are
// compared with SciPy's values (tests/core/data/make_end_to_end_fixtures.py) and the
// gradient with central differences of the evaluated log density.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/data.hpp"
#include "model/compile.hpp"
#include "model/spec.hpp"
#include "model/spec_json.hpp"

using namespace vornak;

namespace {

struct Point {
    std::vector<double> x;        // unconstrained coordinates
    double log_density = 0.0;     // SciPy's, Jacobians included
    std::vector<double> outputs;  // deterministic values, in declaration order
};

struct ModelCase {
    std::string label;
    std::string document;
    spec::VectorDataMap vectors;
    spec::MatrixDataMap matrices;
    std::vector<Point> points;
};

std::vector<double> numbers(std::istringstream& in) {
    std::vector<double> out;
    std::string token;
    while (in >> token) out.push_back(std::stod(token));
    return out;
}

std::vector<ModelCase> read_cases() {
    std::ifstream file(std::string(VORNAK_TEST_DATA_DIR) + "/end_to_end_models.txt");
    std::vector<ModelCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        const auto space = line.find(' ');
        const std::string tag = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (tag == "case") {
            cases.push_back(ModelCase{rest, {}, {}, {}, {}});
        } else if (tag == "model") {
            cases.back().document = rest;
        } else if (tag == "vector") {
            std::istringstream in(rest);
            std::string key;
            in >> key;
            cases.back().vectors.emplace(key, numbers(in));
        } else if (tag == "matrix") {
            std::istringstream in(rest);
            std::string key;
            std::uint64_t rows = 0, cols = 0;
            in >> key >> rows >> cols;
            cases.back().matrices.emplace(key, MatrixData{numbers(in), rows, cols});
        } else if (tag == "point") {
            const auto first = rest.find(';');
            const auto second = rest.find(';', first + 1);
            std::istringstream x(rest.substr(0, first));
            std::istringstream logp(rest.substr(first + 1, second - first - 1));
            std::istringstream outputs(second == std::string::npos ? "" : rest.substr(second + 1));
            Point p{numbers(x), 0.0, numbers(outputs)};
            logp >> p.log_density;
            cases.back().points.push_back(std::move(p));
        }
    }
    return cases;
}

// Discrete priors have no gradient to check: their entries take whole values.
bool has_discrete_prior(const spec::ModelSpec& s) {
    return std::ranges::any_of(s.priors, [](const PriorSpec& p) {
        return p.is<PriorSpec::Bernoulli>() || p.is<PriorSpec::Poisson>();
    });
}

TEST(EndToEnd, EveryPriorKindAndFamilyFromSpecificationToDensity) {
    const std::vector<ModelCase> cases = read_cases();
    ASSERT_FALSE(cases.empty()) << "fixture end_to_end_models.txt not found";
    std::set<std::size_t> prior_kinds;
    std::set<LikelihoodFamily> families;
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto read =
            json::read_document(c.document, [](json::Reader& r) { return spec_json::deserialize(r); });
        ASSERT_TRUE(read.has_value()) << read.error().message;
        for (const PriorSpec& p : read->priors) prior_kinds.insert(p.v.index());
        for (const LikelihoodSpec& l : read->likelihoods) families.insert(l.family);

        const auto model = compile::compile(*read, c.vectors, c.matrices);
        ASSERT_TRUE(model.has_value()) << model.error().message();
        const Graph& graph = model->graph;
        auto binding = DataBinding::from_graph(graph);
        ASSERT_TRUE(binding.has_value()) << binding.error().message();
        auto evaluator = Evaluator::try_with_binding(graph, std::move(*binding));
        ASSERT_TRUE(evaluator.has_value()) << evaluator.error();
        ASSERT_EQ(graph.outputs.size(), c.points.front().outputs.size());

        for (const Point& p : c.points) {
            ASSERT_EQ(p.x.size(), graph.n_params);
            const double logp = evaluator->forward(graph, p.x);
            EXPECT_NEAR(logp, p.log_density, 1e-12 * std::abs(p.log_density)) << "at " << p.x.front();
            for (std::size_t i = 0; i < p.outputs.size(); ++i)
                EXPECT_NEAR(evaluator->value(graph.outputs[i].second), p.outputs[i], 1e-14 * std::abs(p.outputs[i]))
                    << graph.outputs[i].first;
            if (has_discrete_prior(*read)) continue;

            evaluator->backward(graph, p.x);
            const std::vector<double> gradient(evaluator->gradient().begin(), evaluator->gradient().end());
            for (std::size_t j = 0; j < p.x.size(); ++j) {
                const double h = 1e-5 * std::max(1.0, std::abs(p.x[j]));
                std::vector<double> up = p.x, down = p.x;
                up[j] += h;
                down[j] -= h;
                const double difference = (evaluator->forward(graph, up) - evaluator->forward(graph, down)) / (2 * h);
                EXPECT_NEAR(gradient[j], difference, 1e-6 * std::max(1.0, std::abs(gradient[j])))
                    << "coordinate " << graph.param_names[j];
            }
        }
    }
    // The fixture must keep covering every kind of prior and every family.
    EXPECT_EQ(prior_kinds.size(), std::variant_size_v<decltype(PriorSpec::v)>);
    EXPECT_EQ(families.size(), static_cast<std::size_t>(kLikelihoodFamilyCount));
}

}  // namespace
