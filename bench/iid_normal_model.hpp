// The 100-dimensional iid standard normal model that the sampler benchmarks time
// against: one vector parameter with a normal prior, so a gradient is the cheapest
// a model of that size gets and per-step overheads show at their largest.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "evaluator/evaluator.hpp"
#include "graph/graph.hpp"

namespace vornak::bench {

inline Graph iid_normal_graph(std::uint64_t n) {
    Graph g;
    const std::uint64_t start = g.add_vector_params_with_transform("z", n, ParamTransform::identity());
    g.vector_normal_logp(start, n, 0.0, 1.0);
    return g;
}

}  // namespace vornak::bench
