// A linear regression from its JSON specification to the log density and gradient
// a sampler would see: read the model, compile it with a small dataset, bind the
// data and evaluate one point of the unconstrained parameter space.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/data.hpp"
#include "model/compile.hpp"
#include "model/spec_json.hpp"

using namespace vornak;

int main() {
    const std::string name = "regression.json";
    const std::string path = VORNAK_EXAMPLES_DIR "/" + name;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const auto spec = json::read_document(text.str(), [](json::Reader& r) { return spec_json::deserialize(r); });
    if (!spec) {
        fmt::print(stderr, "cannot read {}: {}\n", path, spec.error().message);
        return 1;
    }

    // y = 0.5 + 1.5 x plus a fixed wiggle, so every run sees the same data.
    std::vector<double> x, y;
    for (int i = 0; i < 12; ++i) {
        x.push_back(-1.0 + 0.25 * i);
        y.push_back(0.5 + 1.5 * x.back() + 0.3 * std::sin(3.0 * i));
    }
    const auto model = compile::compile(*spec, {{"x", x}, {"y", y}}, {});
    if (!model) {
        fmt::print(stderr, "cannot compile the model: {}\n", model.error().message());
        return 1;
    }
    const Graph& graph = model->graph;
    fmt::print("Model {} compiled: {} parameters, {} nodes, {} log-density terms, {} observations of y\n", name,
               graph.n_params, graph.nodes.size(), graph.logp_terms.size(), y.size());

    auto binding = DataBinding::from_graph(graph);
    if (!binding) {
        fmt::print(stderr, "cannot bind the data: {}\n", binding.error().message());
        return 1;
    }
    auto evaluator = Evaluator::try_with_binding(graph, std::move(*binding));
    if (!evaluator) {
        fmt::print(stderr, "cannot evaluate the model: {}\n", evaluator.error());
        return 1;
    }

    // sigma is sampled on the log scale: its unconstrained coordinate is log(0.8).
    const std::vector<double> point{0.4, 1.3, std::log(0.8)};
    const double logp = evaluator->forward(graph, point);
    evaluator->backward(graph, point);

    fmt::print("\n{:<8} {:>14} {:>10} {:>16}\n", "param", "unconstrained", "value", "d logp / d u");
    for (std::size_t i = 0; i < point.size(); ++i) {
        fmt::print("{:<8} {:>14.6f} {:>10.6f} {:>16.6f}\n", graph.param_names[i], point[i],
                   graph.transforms[i].apply(point[i]), evaluator->gradient()[i]);
    }
    fmt::print("\nlog density: {:.6f}\n", logp);
    for (const auto& [name, node] : graph.outputs) fmt::print("{} = {:.6f}\n", name, evaluator->value(node));
    return 0;
}
