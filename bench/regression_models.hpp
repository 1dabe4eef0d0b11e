// The regression models the benchmarks run on, built directly as graphs the way the
// compiler lays them out: data columns or a dense design, and a non-centred varying
// intercept. Shared by the evaluator and sampler benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.hpp"

namespace vornak::bench_models {

// A built model ready to time: its graph, a starting point holding 0.1 for every parameter the
// graph declares, and the number of observations its likelihood scores.
struct Problem {
    Graph graph;
    std::vector<double> x;
    std::size_t n_obs = 0;
};

// A simulated regression set: n rows of k predictors and one response per row.
struct Data {
    std::size_t n = 0, k = 0;
    std::vector<double> x;  // row-major n x k
    std::vector<double> y;
};

// Draws the true coefficients first, then each row's k predictors interleaved with that row's
// response. Changing k or n therefore shifts every later draw. The same seed repeats the data on
// the same standard library.
inline Data regression_data(std::size_t n, std::size_t k, bool binary, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    Data d{n, k, std::vector<double>(n * k), std::vector<double>(n)};
    std::vector<double> beta(k);
    for (auto& b : beta) b = 0.5 * normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
        // 0.3 is the true intercept that every linear predictor starts from.
        double eta = 0.3;
        for (std::size_t j = 0; j < k; ++j) {
            d.x[i * k + j] = normal(rng);
            eta += d.x[i * k + j] * beta[j];
        }
        // Binary responses are 1 with logistic probability of eta (eta = 0 gives 0.5). Otherwise
        // the response is eta plus normal noise of standard deviation 0.7.
        d.y[i] = binary ? (uniform(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0) : eta + 0.7 * normal(rng);
    }
    return d;
}

// Copies column j out of the row-major design; j must be below d.k, which is not checked.
inline std::vector<double> column(const Data& d, std::size_t j) {
    std::vector<double> c(d.n);
    for (std::size_t i = 0; i < d.n; ++i) c[i] = d.x[i * d.k + j];
    return c;
}

// An identity-transformed scalar with a Normal(0, sigma) log-density term. The raw node is the
// value node here, so the returned node can be used directly in the predictor.
inline NodeId normal_prior(Graph& g, const std::string& name, double sigma) {
    const NodeId mu = g.add_node(Op::Const{0.0});
    const NodeId s = g.add_node(Op::Const{sigma});
    const NodeId raw = g.add_param_with_transform(name, ParamTransform::identity());
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{raw, mu, s}));
    return raw;
}

// log sigma with a half-normal-like prior on the log scale; returns the value node.
inline NodeId scale_param(Graph& g, const std::string& name) {
    // The exp transform makes the raw parameter the log of the scale. The prior term below is
    // attached to that raw value.
    const NodeId raw = g.add_param_with_transform(name, ParamTransform::exp());
    g.logp_terms.push_back(g.add_node(Op::HalfNormalLogp{raw, g.add_node(Op::Const{2.0})}));
    // The positive scale itself, exp(raw), is what the likelihood takes as sigma.
    return g.add_node(Op::Exp{raw});
}

// Regression through data columns: intercept plus coefficients times columns.
inline Problem columns_model(const Data& d, LikelihoodFamily family) {
    Problem p;
    Graph& g = p.graph;
    const NodeId intercept = normal_prior(g, "alpha", 5.0);
    std::vector<NodeId> coefs;
    std::vector<std::uint64_t> cols;
    // One scalar parameter and one named data column per predictor, so the linear predictor sums k
    // separate products.
    for (std::size_t j = 0; j < d.k; ++j) {
        coefs.push_back(normal_prior(g, "beta" + std::to_string(j), 2.5));
        cols.push_back(g.store_named_data_vec("x" + std::to_string(j), column(d, j)));
    }
    const NodeId eta = g.add_node(Op::LinearPredictor{intercept, coefs, cols});
    const auto slot = g.add_named_obs_data("y", "y", d.y);
    std::optional<NodeId> sigma;
    // Only the Normal family gets a noise scale; other families pass no sigma to the observation
    // term.
    if (family == LikelihoodFamily::Normal) sigma = scale_param(g, "sigma");
    g.logp_terms.push_back(g.add_node(Op::ObsLogp{family, eta, sigma, slot}));
    // With every parameter at 0.1, log sigma = 0.1 starts sigma near 1.105.
    p.x.assign(g.n_params, 0.1);
    p.n_obs = d.n;
    return p;
}

// The same regression through a dense row-major design and a coefficient span; with
// `shifted`, the product carries no intercept and a shift by it follows, as the
// compiler lowers alpha + beta @ "X".
inline Problem dense_model(const Data& d, LikelihoodFamily family, bool shifted = false) {
    Problem p;
    Graph& g = p.graph;
    const NodeId intercept = normal_prior(g, "alpha", 5.0);
    // Unlike the columns model, the coefficients are one contiguous span of k parameters sharing a
    // single Normal(0, 2.5) term.
    const auto beta = g.add_vector_params_with_transform("beta", d.k, ParamTransform::identity());
    g.vector_normal_logp(beta, d.k, 0.0, 2.5);
    const auto m = g.store_named_matrix("X", d.x, d.n, d.k);
    // Either the product is taken without an intercept and shifted by it afterwards, or the
    // intercept is passed into MatVec itself.
    const NodeId eta = shifted ? g.add_node(Op::ShiftVector{intercept, g.add_node(Op::MatVec{std::nullopt, m,
                                                                                         ParamSpan{beta, d.k}})})
                               : g.add_node(Op::MatVec{intercept, m, ParamSpan{beta, d.k}});
    const auto slot = g.add_named_obs_data("y", "y", d.y);
    std::optional<NodeId> sigma;
    if (family == LikelihoodFamily::Normal) sigma = scale_param(g, "sigma");
    g.logp_terms.push_back(g.add_node(Op::ObsLogp{family, eta, sigma, slot}));
    p.x.assign(g.n_params, 0.1);
    p.n_obs = d.n;
    return p;
}

struct VaryingData {
    std::vector<double> group;  // group index of each observation
    std::vector<double> y;
};

// Observations are dealt to groups round-robin (i % groups). Each group mean is 1 +
// 0.5·sin(group), plus unit noise, from the fixed seed 7.
inline VaryingData varying_intercept_data(std::size_t groups, std::size_t per_group) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    const std::size_t n = groups * per_group;
    VaryingData d{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        d.group[i] = static_cast<double>(i % groups);
        d.y[i] = 1.0 + 0.5 * std::sin(static_cast<double>(i % groups)) + normal(rng);
    }
    return d;
}

// Varying intercepts, non-centred: y ~ Normal(mu + tau * z[group], sigma), z ~ Normal(0, 1).
inline Problem varying_intercept_model(std::size_t groups, std::size_t per_group, bool dense) {
    const std::size_t n = groups * per_group;
    const VaryingData data = varying_intercept_data(groups, per_group);
    const std::vector<double>& group = data.group;
    const std::vector<double>& y = data.y;
    // The one-hot matrix is allocated only for the dense form. Row i has its 1 in column i %
    // groups; with 3 groups, row 4 lands in column 1.
    std::vector<double> onehot(dense ? n * groups : 0, 0.0);
    for (std::size_t i = 0; i < n && dense; ++i) onehot[i * groups + i % groups] = 1.0;
    Problem p;
    Graph& g = p.graph;
    const NodeId mu = normal_prior(g, "mu", 5.0);
    const NodeId tau = scale_param(g, "tau");
    const auto z = g.add_vector_params_with_transform("z", groups, ParamTransform::identity());
    g.vector_normal_logp(z, groups, 0.0, 1.0);
    NodeId offsets;
    // Both branches yield z[group[i]] per observation: the dense one by a one-hot product, the
    // other by gathering with the stored group indices.
    if (dense) {
        const auto m = g.store_named_matrix("G", onehot, n, groups);
        offsets = g.add_node(Op::MatVec{std::nullopt, m, ParamSpan{z, groups}});
    } else {
        const NodeId idx = g.add_data("group", group);
        offsets = g.add_node(Op::Gather{ParamSpan{z, groups}, idx});
    }
    // eta = mu + tau·z[group], the non-centred form.
    const NodeId scaled = g.add_node(Op::ScaleVector{tau, offsets});
    const NodeId eta = g.add_node(Op::ShiftVector{mu, scaled});
    const NodeId sigma = scale_param(g, "sigma");
    const auto slot = g.add_named_obs_data("y", "y", y);
    g.normal_obs_logp(eta, sigma, slot);
    // Every parameter starts at 0.1, including each z and the log scales.
    p.x.assign(g.n_params, 0.1);
    p.n_obs = n;
    return p;
}

}  // namespace vornak::bench_models
