// Small graphs the sampler tests run on, each with a known log density, and a
// helper that samples one of them with its own data.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "sampler/sampler.hpp"

namespace vornak::test_models {

inline NodeId constant(Graph& g, double v) { return g.add_node(Op::Const{v}); }

// d independent standard normals named x[0] .. x[d-1].
inline Graph iid_normal(std::uint64_t d) {
    Graph g;
    const auto start = g.add_vector_params_with_transform("x", d, ParamTransform::identity());
    g.vector_normal_logp(start, d, 0.0, 1.0);
    return g;
}

// One scalar x with a standard normal density.
inline Graph scalar_normal(const std::string& name = "x") {
    Graph g;
    const NodeId x = g.add_param_with_transform(name, ParamTransform::identity());
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{x, constant(g, 0.0), constant(g, 1.0)}));
    return g;
}

// A positive scale sampled on the log scale: half-normal(1) of e^z with its Jacobian.
inline Graph positive_scale() {
    Graph g;
    const NodeId z = g.add_param_with_transform("sigma", ParamTransform::exp());
    g.logp_terms.push_back(g.add_node(Op::HalfNormalLogp{z, constant(g, 1.0)}));
    return g;
}

// One scalar x whose log density is finite only where x² < 1e-300, i.e. at 0 and a
// few subnormal neighbours: every leapfrog step from the origin leaves the support.
inline Graph needle() {
    Graph g;
    const NodeId x = g.add_param_with_transform("x", ParamTransform::identity());
    const NodeId x2 = g.add_node(Op::Elementwise{ElementwiseOp::Mul, x, x});
    const NodeId gap = g.add_node(Op::Elementwise{ElementwiseOp::Sub, constant(g, 1e-300), x2});
    g.logp_terms.push_back(g.add_node(Op::PositiveGuard{gap}));
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{x, constant(g, 0.0), constant(g, 1.0)}));
    return g;
}

// A log density of minus infinity everywhere.
inline Graph nowhere() {
    Graph g = scalar_normal();
    g.logp_terms.push_back(g.add_node(Op::PositiveGuard{constant(g, -1.0)}));
    return g;
}

// y_i ~ Normal(mu, sigma) with mu ~ Normal(m0, s0): a conjugate posterior for mu.
struct ConjugateNormal {
    Graph graph;
    double posterior_mean = 0.0;
    double posterior_var = 0.0;
};
inline ConjugateNormal conjugate_normal() {
    const double m0 = 1.0, s0 = 2.0, sigma = 1.5;
    const std::vector<double> y = {2.1, 0.4, 3.3, 1.9, 2.8, 1.2, 2.5, 3.9, 0.7, 2.2,
                                   1.6, 2.9, 3.1, 0.9, 2.4, 1.8, 2.6, 3.5, 1.1, 2.0};
    ConjugateNormal m;
    Graph& g = m.graph;
    const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{mu, constant(g, m0), constant(g, s0)}));
    const auto slot = g.add_named_obs_data("y", "y", y);
    const NodeId eta = g.add_node(Op::BroadcastObs{mu, slot});
    g.normal_obs_logp(eta, constant(g, sigma), slot);
    double sum = 0.0;
    for (const double v : y) sum += v;
    const double precision = 1.0 / (s0 * s0) + static_cast<double>(y.size()) / (sigma * sigma);
    m.posterior_var = 1.0 / precision;
    m.posterior_mean = (m0 / (s0 * s0) + sum / (sigma * sigma)) / precision;
    return m;
}

// theta ~ Normal(0, Σ) in 10 dimensions with strong correlations: the density is
// written as -|U theta|²/2 with Σ⁻¹ = UᵀU, so the sampler sees the correlation.
struct CorrelatedGaussian {
    Graph graph;
    std::vector<double> covariance;  // Σ, row-major 10 x 10
};
inline CorrelatedGaussian correlated_gaussian() {
    constexpr std::size_t d = 10;
    // Σ_ij = s_i s_j ρ^|i-j| (an AR(1) correlation with scales from 0.5 to 5): its
    // precision is tridiagonal, with the Cholesky factor of Σ⁻¹ known in closed form.
    const double rho = 0.9;
    std::vector<double> s(d);
    for (std::size_t i = 0; i < d; ++i) s[i] = 0.5 + 0.5 * static_cast<double>(i);
    CorrelatedGaussian m;
    m.covariance.resize(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j)
            m.covariance[i * d + j] = s[i] * s[j] * std::pow(rho, std::abs(static_cast<double>(i) - static_cast<double>(j)));
    // Whitening for AR(1): e_0 = theta_0 / s_0, e_i = (theta_i / s_i - rho theta_{i-1} / s_{i-1}) / sqrt(1 - rho²).
    std::vector<double> u(d * d, 0.0);
    const double c = 1.0 / std::sqrt(1.0 - rho * rho);
    u[0] = 1.0 / s[0];
    for (std::size_t i = 1; i < d; ++i) {
        u[i * d + i] = c / s[i];
        u[i * d + i - 1] = -c * rho / s[i - 1];
    }
    Graph& g = m.graph;
    const auto start = g.add_vector_params_with_transform("theta", d, ParamTransform::identity());
    const auto matrix = g.store_named_matrix("U", u, d, d);
    const NodeId white = g.add_node(Op::MatVec{std::nullopt, matrix, ParamSpan{start, d}});
    const auto slot = g.add_named_obs_data("zero", "zero", std::vector<double>(d, 0.0));
    g.normal_obs_logp(white, constant(g, 1.0), slot);
    return m;
}

// Eight schools, non-centred: mu ~ N(0, 5), tau ~ half-normal(5) sampled as log tau,
// theta_tilde ~ N(0, 1), y_j ~ N(mu + tau theta_tilde_j, sigma_j). The known
// sigma_j enter by dividing both y and the predictor by them.
inline Graph eight_schools() {
    const std::vector<double> y = {28, 8, -3, 7, -1, 1, 18, 12};
    const std::vector<double> sigma = {15, 10, 16, 11, 9, 11, 10, 18};
    Graph g;
    const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{mu, constant(g, 0.0), constant(g, 5.0)}));
    const NodeId log_tau = g.add_param_with_transform("tau", ParamTransform::exp());
    g.logp_terms.push_back(g.add_node(Op::HalfNormalLogp{log_tau, constant(g, 5.0)}));
    const NodeId tau = g.add_node(Op::Exp{log_tau});
    const auto theta = g.add_vector_params_with_transform("theta_tilde", 8, ParamTransform::identity());
    g.vector_normal_logp(theta, 8, 0.0, 1.0);
    std::vector<double> school(8), inv_sigma(8), scaled_y(8);
    for (std::size_t j = 0; j < 8; ++j) {
        school[j] = static_cast<double>(j);
        inv_sigma[j] = 1.0 / sigma[j];
        scaled_y[j] = y[j] / sigma[j];
    }
    const auto slot = g.add_named_obs_data("y", "y", scaled_y);
    const NodeId offsets = g.add_node(Op::Gather{ParamSpan{theta, 8}, g.add_data("school", school)});
    const NodeId eta = g.add_node(Op::ShiftVector{mu, g.add_node(Op::ScaleVector{tau, offsets})});
    const NodeId scaled = g.add_node(Op::Elementwise{ElementwiseOp::Mul, eta, g.add_data("inv_sigma", inv_sigma)});
    g.normal_obs_logp(scaled, constant(g, 1.0), slot);
    return g;
}

inline std::expected<SampleResult, std::string> sample(const Graph& graph, const SamplerConfig& config,
                                                       std::optional<sampler::InitialValues> init = std::nullopt) {
    auto binding = DataBinding::from_graph(graph);
    if (!binding) return std::unexpected(binding.error().message());
    return sampler::sample_bound_with_init(graph, std::move(*binding), config, std::move(init));
}

inline DataBinding own_binding(const Graph& graph) {
    auto binding = DataBinding::from_graph(graph);
    EXPECT_TRUE(binding.has_value());
    return std::move(*binding);
}

}  // namespace vornak::test_models
