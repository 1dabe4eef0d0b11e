// The evaluator's backward pass: one reverse sweep applying the adjoint rule of every
// op, the observation terms' adjoints through the kernels of autodiff_kernels.hpp, and
// a fused predictor's dot products taken block by block beside them.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/numerics.hpp"
#include "evaluator/evaluator.hpp"
#include "evaluator/kernels.hpp"
#include "evaluator/plan.hpp"
#include "evaluator/rules.hpp"
#include "graph/negative_binomial.hpp"

namespace vornak {

using namespace autodiff::detail;
namespace kernels = autodiff::kernels;

std::array<double*, 4> Evaluator::one_pass_adjoints(const AffineGatherPlan& p) const {
    double* step = p.n_steps != 0 ? chain_steps_[p.steps].adj : nullptr;
    return {p.gathered_adj, p.scaled_adj, p.shifted_adj, step};
}

void Evaluator::clear_one_pass_chain(const AffineGatherPlan& p) {
    for (double* a : one_pass_adjoints(p))
        if (a) std::fill_n(a, p.n, 0.0);
}

void Evaluator::affine_backward(const Instr& in, double g) {
    const AffineGatherPlan& p = affine_plans_[in.aux];
    const std::size_t n = p.n;
    const ChainStep* steps = chain_steps_.data() + p.steps;
    const std::size_t n_steps = p.n_steps;
    if (p.one_pass) {
        const double sigma = *read_[in.b];
        if (!valid_scale(sigma)) {
            clear_one_pass_chain(p);
            return;
        }
        const double qg = g / sigma;
        // The other path adds to the adjoints, as the nodes' own rules do.
        if (!std::isfinite(qg)) clear_one_pass_chain(p);
        if (std::isfinite(qg)) {
            const double* r = cache_.data() + obs_plans_[p.obs].cache;
            const std::uint64_t* k = gather_index_.data() + p.index;
            double* gs = gradient_.data() + p.start;
            std::array<double, 3> sums{};
            with_one_pass_forms(p, [&](auto sf, auto hf, auto in_order, auto divide) {
                constexpr bool Divide = decltype(divide)::value;
                const double* d = Divide ? steps->other : nullptr;
                double* q_adj = Divide ? steps->adj : nullptr;
                sums = kernels::affine_normal_adjoints<simd::f64x2, decltype(sf)::value, decltype(hf)::value,
                                                       decltype(in_order)::value, Divide>(p, r, qg, d, q_adj, k, gs, n);
            });
            if (!p.in_order)
                kernels::gather_adjoints(p.gathered_adj, gather_order_.data(), gather_starts_.data() + p.starts,
                                         p.entries, gs);
            // In the sweep's order: the term's sigma, then the shift's mu, then the scaling's s.
            if (double* ps = adjoint_[in.b]) *ps += g * (sums[0] / sigma);
            if (p.mu_adj) *p.mu_adj += sums[1];
            if (p.s_adj) *p.s_adj += sums[2];
            return;
        }
    }
    // The end's rule writes the last value's adjoints, which have no other writer.
    double* const last = n_steps != 0 ? steps[n_steps - 1].adj : p.shifted_adj;
    switch (p.end) {
        case AffineGatherPlan::End::Values: break;
        case AffineGatherPlan::End::Sum:
            for (std::size_t e = 0; e < n; ++e) last[e] = 0.0 + g;
            break;
        case AffineGatherPlan::End::Normal: {
            // The Normal term's rule, as backward_obs runs it on a stored predictor.
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) return;
            const double* r = cache_.data() + obs_plans_[p.obs].cache;
            const double spread = kernels::normal_backward<simd::f64x2>(
                r, n, g, sigma, last, true, [n](const auto& block) { block(std::size_t{0}, n); });
            if (double* ps = adjoint_[in.b]) *ps += g * (spread / sigma);
            break;
        }
    }
    // The steps' rules, last first; the adjoints they add to were zero-filled.
    for (std::size_t t = n_steps; t-- > 0;) steps[t].node.ew_backward(steps[t].node);
    // The sweep skips a node whose adjoints are all zero, and Op::ScaleVector's rule
    // relies on it: it has no skip of its own for a zero adjoint meeting an infinite scale.
    // Without steps or an end the shift's adjoints are the instruction's own, which the
    // sweep has tested already.
    const bool chained = n_steps != 0 || p.end != AffineGatherPlan::End::Values;
    if (chained && std::all_of(p.shifted_adj, p.shifted_adj + n, [](double v) { return v == 0.0; })) return;
    const std::uint64_t* k = gather_index_.data() + p.index;
    double* gs = gradient_.data() + p.start;
    std::pair<double, double> sums;
    with_affine_forms(p, [&](auto sf, auto hf) {
        constexpr auto SF = decltype(sf)::value;
        constexpr auto HF = decltype(hf)::value;
        using V = simd::f64x2;
        sums = p.in_order ? kernels::affine_adjoints<V, SF, HF, true>(p.shifted_adj, p.gathered, *p.s, k, p.scaled_adj,
                                                                      p.gathered_adj, gs, n)
                          : kernels::affine_adjoints<V, SF, HF, false>(p.shifted_adj, p.gathered, *p.s, k,
                                                                       p.scaled_adj, p.gathered_adj, gs, n);
    });
    if (p.mu_adj) *p.mu_adj += sums.first;
    // M's adjoints are not all zero (a non-zero shift adjoint passes through
    // unchanged), so the scaling's rule always runs.
    if (p.s_adj) *p.s_adj += sums.second;
}

void Evaluator::backward(const Graph& /*graph*/, std::span<const double> xs) {
    if (xs.size() != n_params_) {
        std::fill(gradient_.begin(), gradient_.end(), kNaN);
        return;
    }
    const double* x = xs.data();
    std::fill(adjoints_.begin(), adjoints_.end(), 0.0);
    for (const auto& [at, len] : clear_ranges_) std::fill_n(packed_adjoints_.begin() + at, len, 0.0);
    std::fill(gradient_.begin(), gradient_.end(), 0.0);
    for (const NodeId t : terms_) adjoints_[t] += 1.0;

    double* const grad = gradient_.data();
    auto add_to = [this](NodeId node, double c) {
        if (double* p = adjoint_[node]) *p += c;
    };

    for (const std::uint32_t k : sweep_) {
        const Instr& in = program_[k];
        // A plain elementwise node applies the zero-adjoint rule element by element, and
        // a skipped element leaves its operands' adjoints as they are (they start at +0
        // and only receive additions, so adding a zero never changes their bits): its
        // loop needs no test of the node's adjoints first.
        if (in.ew_backward) {
            in.ew_backward(in);
            continue;
        }
        const bool packed = in.packed;
        const double* const ga = in.adj;  // this node's adjoints: one, or one per element
        const double g = *ga;
        if (packed) {
            if (std::all_of(ga, ga + in.n, [](double v) { return v == 0.0; })) continue;
        } else if (g == 0.0) {
            if (in.kind == Op::Kind::ObsLogp && !in.affine) clear_fused_predictor(obs_plans_[in.aux]);
            if (in.affine && affine_plans_[in.aux].one_pass) clear_one_pass_chain(affine_plans_[in.aux]);
            continue;
        }
        switch (in.kind) {
            case Op::Kind::Elementwise: affine_backward(in, g); break;  // the fused affine gathers
            case Op::Kind::Gather: {
                const std::uint64_t* k = gather_index_.data() + in.aux;
                double* gs = grad + in.start;
                if (in.identity && in.in_order) {
                    for (std::size_t e = 0; e < in.n; ++e) gs[e] += ga[e];
                } else if (in.identity) {
                    for (std::size_t e = 0; e < in.n; ++e) gs[k[e]] += ga[e];
                } else if (in.len <= in.n) {
                    double* d = span_buffer_.data() + in.len;
                    for (std::size_t j = 0; j < in.len; ++j)
                        d[j] = autodiff::detail::transform_derivative(transforms_[in.start + j], x[in.start + j]);
                    for (std::size_t e = 0; e < in.n; ++e) gs[k[e]] += ga[e] * d[k[e]];
                } else {
                    for (std::size_t e = 0; e < in.n; ++e)
                        gs[k[e]] += ga[e] * autodiff::detail::transform_derivative(transforms_[in.start + k[e]],
                                                                           x[in.start + k[e]]);
                }
                break;
            }
            case Op::Kind::Sum:
                if (in.affine) {
                    affine_backward(in, g);
                    break;
                }
                if (double* pa = adjoint_[in.a]) {
                    // A vector operand by a loop the compiler vectorises; a scalar has one element.
                    if (step_[in.a]) {
                        for (std::size_t i = 0; i < in.len; ++i) pa[i] += g;
                    } else {
                        *pa += g;
                    }
                }
                break;
            case Op::Kind::BroadcastObs:
            case Op::Kind::BroadcastRows: add_to(in.a, kernels::sum_of(ga, in.n)); break;
            case Op::Kind::Add:
                add_to(in.a, g);
                add_to(in.b, g);
                break;
            case Op::Kind::Mul: {
                const double va = *read_[in.a], vb = *read_[in.b];
                add_to(in.a, g * vb);
                add_to(in.b, g * va);
                break;
            }
            case Op::Kind::Exp: add_to(in.a, g * values_[in.self]); break;
            case Op::Kind::Sigmoid: add_to(in.a, g * logistic_slope(*read_[in.a])); break;
            case Op::Kind::Interval:
                add_to(in.a, autodiff::interval_adjoint(g, *read_[in.a], in.k[0], in.k[1]));
                break;
            case Op::Kind::ScaleVector: {
                const double s = *read_[in.a];
                const double* v = read_[in.b];
                if (double* pv = adjoint_[in.b])
                    for (std::size_t i = 0; i < in.n; ++i) pv[i] += s * ga[i];
                add_to(in.a, kernels::dot_of(ga, v, in.n));
                break;
            }
            case Op::Kind::AddVectors:
                for (const NodeId operand : {in.a, in.b}) {
                    if (step_[operand] == 0) {
                        add_to(operand, kernels::sum_of(ga, in.n));
                    } else if (double* po = adjoint_[operand]) {
                        for (std::size_t i = 0; i < in.n; ++i) po[i] += ga[i];
                    }
                }
                break;
            case Op::Kind::ShiftVector:
                if (in.affine) {
                    affine_backward(in, g);
                    break;
                }
                if (in.fused) {
                    // The product's adjoints, which the term wrote, are the shift's plus
                    // zero; the term also summed them for the scalar.
                    add_to(in.a, fused_sums_[in.sums]);
                    break;
                }
                if (double* pv = adjoint_[in.b])
                    for (std::size_t i = 0; i < in.n; ++i) pv[i] += ga[i];
                add_to(in.a, kernels::sum_of(ga, in.n));
                break;
            case Op::Kind::NormalLogp: {
                const double xv = *read_[in.a], mu = *read_[in.b], sigma = *read_[in.c];
                if (!valid_scale(sigma)) break;
                const double z = (xv - mu) / sigma;
                add_to(in.a, -(g * z / sigma));
                add_to(in.b, g * z / sigma);
                add_to(in.c, g * (z * z - 1.0) / sigma);
                break;
            }
            case Op::Kind::ObsLogp:
                if (in.affine) affine_backward(in, g);
                else backward_obs(in, g);
                break;
            case Op::Kind::HalfNormalLogp: {
                const double sigma = *read_[in.b];
                if (!valid_scale(sigma)) break;
                const double q = in.kept;  // e^(2 (z - ln sigma)), from the forward pass
                add_to(in.a, g * (1.0 - q));
                add_to(in.b, g * (q - 1.0) / sigma);
                break;
            }
            case Op::Kind::StudentTLogp: {
                const auto d =
                    autodiff::student_t_derivatives(*read_[in.a], *read_[in.b], *read_[in.c], *read_[in.d]);
                add_to(in.a, g * d.d_x);
                add_to(in.c, -(g * d.d_x));
                add_to(in.d, g * d.d_sigma);
                add_to(in.b, g * d.d_nu);
                break;
            }
            case Op::Kind::BernoulliLogp: {
                const double v = *read_[in.a], p = *read_[in.b];
                double slope = 0.0;
                if (p >= 0.0 && p <= 1.0) {
                    if (v == 1.0) slope = 1.0 / (p == 0.0 ? 0.0 : p);  // -0 counts as +0
                    else if (v == 0.0) slope = -1.0 / (1.0 - p);
                }
                add_to(in.b, g * slope);
                break;
            }
            case Op::Kind::PoissonLogp: {
                const double k = *read_[in.a], lambda = *read_[in.b];
                double slope = 0.0;
                if (numerics::is_count(k) && lambda >= 0.0 && lambda < kInf) {
                    if (k == 0.0) slope = -1.0;
                    else {
                        const double l = lambda == 0.0 ? 0.0 : lambda;  // -0 counts as +0
                        slope = (k - l) / l;
                    }
                }
                add_to(in.b, g * slope);
                break;
            }
            case Op::Kind::GammaLogp: {
                const double z = *read_[in.a], alpha = *read_[in.b], beta = *read_[in.c];
                if (!valid_scale(alpha) || !valid_scale(beta)) break;
                const double w = z + std::log(beta);
                const double u = std::exp(w);
                add_to(in.a, g * (alpha - u));
                add_to(in.b, g * (w - autodiff::digamma(alpha)));
                add_to(in.c, g * (alpha - u) / beta);
                break;
            }
            case Op::Kind::LinearPredictor: {
                const LinearTerm* terms = predictor_terms(in);
                // A fused predictor's dot products were taken by its observation term.
                double* sums = in.fused ? fused_sums_.data() + in.sums : lane_partials_.data() + 8 * (in.len + 1);
                if (!in.fused) kernels::lane_dots<simd::f64x2>(ga, terms, in.len, in.has_b, in.n, lane_partials_.data(), sums);
                for (std::size_t t = 0; t < in.len; ++t) add_to(terms[t].coef, sums[t]);
                if (in.has_b) add_to(in.a, sums[in.len]);
                break;
            }
            case Op::Kind::MatVec: run_matvec_backward(in, x, ga); break;
            case Op::Kind::SpanNormalLogp: {
                const double mu = in.k[0], sigma = in.k[1], inv = in.k[3];
                const double* xs0 = x + in.start;
                double* gs = grad + in.start;
                if (inv != 0.0) {
                    kernels::span_normal_adjoints<simd::f64x2>(xs0, gs, in.len, g, mu, inv);
                } else {
                    for (std::size_t j = 0; j < in.len; ++j) gs[j] -= g * ((xs0[j] - mu) / sigma) / sigma;
                }
                break;
            }
            case Op::Kind::SpanHalfNormalLogp: {
                const double ln_sigma = in.k[1];
                for (std::size_t j = 0; j < in.len; ++j)
                    grad[in.start + j] += g * (1.0 - std::exp(2.0 * (x[in.start + j] - ln_sigma)));
                break;
            }
            case Op::Kind::SpanStudentTLogp: {
                const StudentTConsts c = student_t_consts(in.k[0], in.k[2]);
                for (std::size_t j = 0; j < in.len; ++j)
                    grad[in.start + j] += g * student_t_dx_at(c, x[in.start + j], in.k[1]);
                break;
            }
            case Op::Kind::SpanGammaLogp: {
                const double alpha = in.k[0], ln_beta = in.k[2];
                for (std::size_t j = 0; j < in.len; ++j)
                    grad[in.start + j] += g * (alpha - std::exp(x[in.start + j] + ln_beta));
                break;
            }
            case Op::Kind::SpanBetaLogp: {
                const double alpha = in.k[0], beta = in.k[1];
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    const double t = std::exp(-std::fabs(xj));
                    grad[in.start + j] += g * (alpha * logistic_from(-xj, t) - beta * logistic_from(xj, t));
                }
                break;
            }
            case Op::Kind::SpanIntervalJacobian: {
                if (!in.valid) break;
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    grad[in.start + j] += g * (1.0 - 2.0 * logistic_from(xj, std::exp(-std::fabs(xj))));
                }
                break;
            }
            case Op::Kind::Param:
            case Op::Kind::Const:
            case Op::Kind::Data:
            case Op::Kind::PositiveGuard: break;
        }
    }
    // Parameters reached through Op::Param nodes; every such node contributes.
    for (const auto& [index, node] : param_reads_) grad[index] += adjoints_[node];
}

void Evaluator::clear_fused_predictor(const ObsPlan& p) {
    if (p.predictor == kNoInstr) return;
    const Instr& lp = program_[p.predictor];
    std::fill_n(adjoint_[lp.self], lp.n, 0.0);
}

template <class Rows>
void Evaluator::observation_rows(const ObsPlan& p, const Rows& rows) {
    if (p.predictor == kNoInstr) {
        rows(std::size_t{0}, p.n);
        return;
    }
    const Instr& lp = program_[p.predictor];
    const LinearTerm* terms = predictor_terms(lp);
    const double* pa = adjoint_[lp.self];
    double* partials = lane_partials_.data();
    // The plain sum of the adjoints serves the intercept and a fused shift's scalar.
    const bool total = lp.has_b || p.shift != kNoInstr;
    const std::size_t dots = lp.len + (total ? 1 : 0);
    std::fill(partials, partials + 8 * dots, -0.0);
    for (std::size_t b0 = 0; b0 < p.n; b0 += kernels::kDotBlock) {
        const std::size_t b1 = std::min(p.n, b0 + kernels::kDotBlock);
        rows(b0, b1);
        kernels::lane_dot_rows<simd::f64x2>(pa, terms, lp.len, total, b0, b1, partials);
    }
    double* sums = fused_sums_.data() + lp.sums;
    for (std::size_t t = 0; t < dots; ++t) sums[t] = kernels::combine_lanes(partials + 8 * t);
}

double* Evaluator::fused_term_adjoints(const Instr& in, const ObsPlan& p) const {
    // Through a fused shift the term writes the product's adjoints, as the shift's rule would.
    const NodeId predictor = p.shift != kNoInstr ? program_[p.predictor].self : in.a;
    return storage_[predictor].kind == NodeStorage::Kind::Packed ? adjoint_[predictor] : nullptr;
}

double Evaluator::bernoulli_sweep(const Instr& in, ObsPlan& p, double* pa) {
    using V = simd::f64x2;
    const double* eta = read_[in.a];
    const double* flip = cache_.data() + p.fixed;
    double* slope = cache_.data() + p.cache;
    kernels::LaneSums<V> sums;
    // Every row goes through the operations of the separate passes, and every sum
    // receives its elements in the same order, so the results are theirs bit for bit.
    observation_rows(p, [&](std::size_t b0, std::size_t b1) {
        fused_predictor_rows(p, b0, b1);
        kernels::bernoulli_binary_rows<V>(eta, flip, b0, b1, slope, obs_work_.data(), sums);
        kernels::bernoulli_backward<V>(slope, 1.0, pa, true, [&](const auto& block) { block(b0, b1); });
    });
    p.swept = true;
    return sums.total();
}

void Evaluator::backward_obs(const Instr& in, double g) {
    const ObsPlan& p = obs_plans_[in.aux];
    const double* __restrict y = p.y;
    const std::size_t n = p.n;
    const double* __restrict cache = cache_.data() + p.cache;
    auto add_dispersion = [&](double c) {
        if (double* ps = adjoint_[in.b]) *ps += c;
    };
    const auto family = static_cast<LikelihoodFamily>(in.sub);
    const bool fused = p.predictor != kNoInstr;
    double* const pa = fused_term_adjoints(in, p);
    // The rows of the term, block by block with a fused predictor's dot products.
    const auto rows = [&](const auto& block) { observation_rows(p, block); };
    using V = simd::f64x2;
    switch (family) {
        case LikelihoodFamily::Normal:
        case LikelihoodFamily::LogNormal: {
            // cache holds the standardised residuals r of the forward pass.
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                clear_fused_predictor(p);
                return;
            }
            const double spread = kernels::normal_backward<V>(cache, n, g, sigma, pa, fused, rows);
            add_dispersion(g * (spread / sigma));
            return;
        }
        case LikelihoodFamily::BernoulliLogit:
            // The forward pass took it already at adjoint 1.
            if (p.swept && g == 1.0) return;
            // cache holds the slopes computed by the forward pass.
            if (pa) kernels::bernoulli_backward<V>(cache, g, pa, fused, rows);
            return;
        case LikelihoodFamily::PoissonLog:
            // cache holds e^eta.
            if (pa) kernels::poisson_backward<V>(y, cache, g, pa, fused, rows);
            return;
        case LikelihoodFamily::ExponentialLog:
            // cache holds the rate e^eta.
            if (pa) kernels::exponential_backward<V>(y, cache, g, pa, fused, rows);
            return;
        case LikelihoodFamily::NegativeBinomialLog: {
            // Never fused: its predictor is read from memory, one observation at a time.
            const double* __restrict eta = read_[in.a];
            double* __restrict pn = pa;
            const double alpha = *read_[in.b];
            const double sum = kernels::lane_sum(n, [&](std::size_t i) {
                const auto [d_eta, d_alpha] = negative_binomial::gradients(y[i], eta[i], alpha);
                if (pn) pn[i] += g * d_eta;
                return d_alpha;
            });
            add_dispersion(g * sum);
            return;
        }
    }
}

}  // namespace vornak
