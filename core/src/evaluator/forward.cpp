// The evaluator's forward pass: the value rule of every op, in node order, and the
// observation terms of every family through the kernels of autodiff_kernels.hpp.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

#include "base/numerics.hpp"
#include "evaluator/evaluator.hpp"
#include "evaluator/kernels.hpp"
#include "evaluator/plan.hpp"
#include "evaluator/rules.hpp"
#include "graph/count_sampling.hpp"
#include "graph/negative_binomial.hpp"

namespace vornak {

using namespace autodiff::detail;
namespace kernels = autodiff::kernels;

// A MatVec keeps the offset of its terms in its plan, while a LinearPredictor keeps that offset
// directly in aux.
const Evaluator::LinearTerm* Evaluator::predictor_terms(const Instr& in) const {
    if (in.kind == Op::Kind::MatVec) return linear_terms_.data() + matvec_plans_[in.aux].terms;
    return linear_terms_.data() + in.aux;
}

template <class Term>
double Evaluator::run_linear_predictor(const Instr& in, const Term& term, std::size_t r0, std::size_t r1) {
    const LinearTerm* terms = predictor_terms(in);
    const double init = in.has_b ? *read_[in.a] : 0.0;
    const std::size_t n = std::min<std::size_t>(r1, in.n) - r0;
    double* const out = write_[in.self] + r0;
    const auto column = [terms, r0](std::size_t t) { return terms[t].column + r0; };
    // A MatVec reads its coefficients from its fixed coefficient array. Other predictors read each
    // coefficient node's current scalar through read_.
    if (in.kind == Op::Kind::MatVec) {
        const double* beta = in.coefs;
        return kernels::linear_predictor<simd::f64x2>(
            init, in.len, n, out, [beta](std::size_t t) { return beta[t]; }, column, term);
    }
    return kernels::linear_predictor<simd::f64x2>(
        init, in.len, n, out, [&](std::size_t t) { return *read_[terms[t].coef]; }, column, term);
}

// The shift adds one scalar to every row of the range, writing into the shift node's own output.
void Evaluator::fused_predictor_rows(const ObsPlan& p, std::size_t r0, std::size_t r1) {
    const Instr& lp = program_[p.predictor];
    run_linear_predictor(lp, kernels::NoTerm{}, r0, r1);
    if (p.shift == kNoInstr) return;
    const Instr& sh = program_[p.shift];
    const double s = *read_[sh.a];
    const double* v = read_[lp.self];
    for (std::size_t i = r0; i < r1; ++i) sh.out[i] = s + v[i];
}

// The dense products by columns that no term fuses run through here from dense.cpp.
template double Evaluator::run_linear_predictor<kernels::NoTerm>(const Instr&, const kernels::NoTerm&, std::size_t,
                                                                   std::size_t);

// With NoTerm, the predictor and its shift are only computed, and the result is 0. Otherwise the
// term sees each block of eta wrapped with the shift s and the shift's output, so the shifted
// values are produced in the same pass.
template <class Term>
double Evaluator::run_fused_predictor(const ObsPlan& p, const Term& term) {
    const Instr& lp = program_[p.predictor];
    if constexpr (std::is_same_v<Term, kernels::NoTerm>) {
        fused_predictor_rows(p, 0, lp.n);
        return 0.0;
    } else {
        if (p.shift == kNoInstr) return run_linear_predictor(lp, term);
        const Instr& sh = program_[p.shift];
        const double s = *read_[sh.a];
        double* const out = sh.out;
        return run_linear_predictor(lp, [&](const auto& eta) {
            return term(kernels::ShiftedPredictor<std::decay_t<decltype(eta)>>{eta, s, out});
        });
    }
}

namespace {

using AffinePlan = Evaluator::AffineGatherPlan;

// The values of G = x[k], M = G scaled and the shifted M, element by element, each
// with the operation and operand order of its own node's rule.
template <AffinePlan::Scale SF, AffinePlan::Shift HF, bool InOrder>
void affine_values(const AffinePlan& p, const double* __restrict xs, const std::uint64_t* __restrict k, std::size_t n,
                   double* __restrict out) {
    using enum ElementwiseOp;
    // The Scale and Shift flags pick the operand order that matches each node's own rule, so the
    // results have the same bits as the unfused nodes. With InOrder the index array is not read. G
    // and M are kept in the plan's buffers next to the shifted output.
    const double s = *p.s, mu = *p.mu;
    double* __restrict gathered = p.gathered;
    double* __restrict scaled = p.scaled;
    for (std::size_t e = 0; e < n; ++e) {
        const double gv = InOrder ? xs[e] : xs[k[e]];
        gathered[e] = gv;
        double mv;
        if constexpr (SF == AffinePlan::Scale::ScalarSecond) mv = ew_value<Mul>(gv, s);
        else mv = ew_value<Mul>(s, gv);
        scaled[e] = mv;
        if constexpr (HF == AffinePlan::Shift::ScalarSecond) out[e] = ew_value<Add>(mv, mu);
        else out[e] = ew_value<Add>(mu, mv);
    }
}

// A Normal observation term's value from the sum ss of its n squared standardised
// residuals; a constant scale's logarithm was taken when the plan was built.
double normal_term_value(const Evaluator::Instr& in, double sigma, std::size_t n, double ss) {
    // For example, with n = 3, ln_sigma = 0 and ss = 2, the value is -3 * kLnSqrt2Pi - 1.
    const double ln_sigma = in.const_scale ? in.k[0] : std::log(sigma);
    return (-ln_sigma - kLnSqrt2Pi) * static_cast<double>(n) - 0.5 * ss;
}

}  // namespace

void Evaluator::affine_forward(const Instr& in, const double* x, bool with_end) {
    const AffineGatherPlan& p = affine_plans_[in.aux];
    const std::uint64_t* k = gather_index_.data() + p.index;
    const std::size_t n = p.n;
    // The one-pass form computes the gather, scale, shift, an optional quotient step and the
    // Normal term in one loop. An invalid sigma skips that loop and takes the general path, where
    // the Normal end gives -inf.
    if (p.one_pass && with_end) {
        const double sigma = *read_[in.b];
        if (valid_scale(sigma)) {
            const ObsPlan& obs = obs_plans_[p.obs];
            const ChainStep* step = p.n_steps != 0 ? chain_steps_.data() + p.steps : nullptr;
            const double inv = exact_reciprocal(sigma);
            double ss = 0.0;
            // with_one_pass_forms turns the plan's runtime flags into compile-time constants,
            // which pick one instantiation of the kernel.
            with_one_pass_forms(p, [&](auto sf, auto hf, auto in_order, auto divide) {
                constexpr auto SF = decltype(sf)::value;
                constexpr auto HF = decltype(hf)::value;
                constexpr bool InOrder = decltype(in_order)::value;
                constexpr bool Divide = decltype(divide)::value;
                const double* d = Divide ? step->other : nullptr;
                double* q = Divide ? step->out : nullptr;
                double* keep = cache_.data() + obs.cache;
                using V = simd::f64x2;
                // When exact_reciprocal gives 0, the term divides by sigma instead of multiplying
                // by the reciprocal.
                ss = inv != 0.0 ? kernels::affine_normal_terms<V, SF, HF, InOrder, Divide>(
                                      p, x + p.start, k, d, q, obs.y, keep, n, kernels::ReciprocalNormalTerm{inv})
                                : kernels::affine_normal_terms<V, SF, HF, InOrder, Divide>(
                                      p, x + p.start, k, d, q, obs.y, keep, n, kernels::NormalTerm{sigma});
            });
            *in.out = normal_term_value(in, sigma, n, ss);
            return;
        }
    }
    // In the general path the values go to the plan's shifted buffer, then each chain step runs
    // its own elementwise forward, and v follows the last output.
    with_affine_forms(p, [&](auto sf, auto hf) {
        constexpr auto SF = decltype(sf)::value;
        constexpr auto HF = decltype(hf)::value;
        if (p.in_order) affine_values<SF, HF, true>(p, x + p.start, k, n, p.shifted);
        else affine_values<SF, HF, false>(p, x + p.start, k, n, p.shifted);
    });
    const double* v = p.shifted;
    for (const ChainStep& t : std::span(chain_steps_.data() + p.steps, p.n_steps)) {
        t.node.ew_forward(t.node);
        v = t.out;
    }
    // predictors_at uses this return: it wants the values without the term or sum at the end.
    if (!with_end) return;
    switch (p.end) {
        case AffineGatherPlan::End::Values: return;
        case AffineGatherPlan::End::Sum: {
            // The Sum's rule: the values added in element order.
            double total = -0.0;
            for (std::size_t e = 0; e < n; ++e) total += v[e];
            *in.out = total;
            return;
        }
        case AffineGatherPlan::End::Normal: {
            // The Normal term's rule, as forward_obs runs it on a stored predictor.
            const ObsPlan& obs = obs_plans_[p.obs];
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                *in.out = -kInf;
                return;
            }
            const double inv = exact_reciprocal(sigma);
            const kernels::StoredPredictor<simd::f64x2> eta{v};
            double* keep = cache_.data() + obs.cache;
            const double ss = inv != 0.0 ? kernels::paired_terms(eta, obs.y, keep, n, kernels::ReciprocalNormalTerm{inv})
                                         : kernels::paired_terms(eta, obs.y, keep, n, kernels::NormalTerm{sigma});
            *in.out = normal_term_value(in, sigma, n, ss);
            return;
        }
    }
}

// graph is unused here; the compiled program carries everything. A length mismatch writes NaN as
// the log density.
double Evaluator::forward(const Graph& /*graph*/, std::span<const double> xs) {
    if (xs.size() != n_params_) {
        log_density_ = kNaN;
        return kNaN;
    }
    const double* x = xs.data();
    // sweep_terms_ is true for this pass only if backward_followed_ was set after the previous
    // forward. Clearing it here makes a later forward see whether a backward pass came between.
    // forward_obs reads sweep_terms_ to choose the fused BernoulliLogit sweep.
    sweep_terms_ = backward_followed_;
    backward_followed_ = false;
    // The program runs in node order, so every input is computed before its readers.
    for (Instr& in : program_) {
        // Plain elementwise nodes, the most common kind, go straight to their loop.
        if (in.ew_forward) {
            in.ew_forward(in);
            continue;
        }
        double* const out = in.out;
        switch (in.kind) {
            case Op::Kind::Elementwise: affine_forward(in, x); break;  // the fused affine gathers
            case Op::Kind::Gather: {
                const std::uint64_t* k = gather_index_.data() + in.aux;
                const double* xs0 = x + in.start;
                // Identity gathers copy or permute the raw entries. Other gathers apply each
                // parameter's transform.
                if (in.identity && in.in_order) {
                    std::copy(xs0, xs0 + in.n, out);
                } else if (in.identity) {
                    for (std::size_t e = 0; e < in.n; ++e) out[e] = xs0[k[e]];
                } else if (in.len <= in.n) {
                    // Transform each span entry once, however many rows share it.
                    double* t = span_buffer_.data();
                    for (std::size_t j = 0; j < in.len; ++j) t[j] = transforms_[in.start + j].apply(xs0[j]);
                    for (std::size_t e = 0; e < in.n; ++e) out[e] = t[k[e]];
                } else {
                    for (std::size_t e = 0; e < in.n; ++e) out[e] = transforms_[in.start + k[e]].apply(xs0[k[e]]);
                }
                break;
            }
            case Op::Kind::Sum: {
                if (in.affine) {
                    affine_forward(in, x);
                    break;
                }
                const double* pa = read_[in.a];
                // A scalar input has step 0, so pa[i * 0] adds the same value len times.
                const std::size_t sa = step_[in.a];
                double total = -0.0;
                for (std::size_t i = 0; i < in.len; ++i) total += pa[i * sa];
                *out = total;
                break;
            }
            case Op::Kind::BroadcastObs:
            case Op::Kind::BroadcastRows: std::fill(out, out + in.n, *read_[in.a]); break;
            case Op::Kind::Param: *out = x[in.start]; break;
            case Op::Kind::Add: *out = *read_[in.a] + *read_[in.b]; break;
            case Op::Kind::Mul: *out = *read_[in.a] * *read_[in.b]; break;
            case Op::Kind::Exp: *out = std::exp(*read_[in.a]); break;
            case Op::Kind::Sigmoid: *out = logistic(*read_[in.a]); break;
            // The interval bounds are constants fixed in k[0] and k[1].
            case Op::Kind::Interval: *out = interval_map(*read_[in.a], in.k[0], in.k[1]); break;
            case Op::Kind::ScaleVector: {
                const double s = *read_[in.a];
                const double* v = read_[in.b];
                for (std::size_t i = 0; i < in.n; ++i) out[i] = s * v[i];
                break;
            }
            case Op::Kind::AddVectors:
                with_elementwise(ElementwiseOp::Add, [&](auto F) {
                    map_forward<decltype(F)::value>(in.n, read_[in.a], step_[in.a], read_[in.b], step_[in.b], out);
                });
                break;
            case Op::Kind::ShiftVector: {
                if (in.affine) {
                    affine_forward(in, x);
                    break;
                }
                if (in.fused) break;  // its observation term adds the scalar
                const double s = *read_[in.a];
                const double* v = read_[in.b];
                for (std::size_t i = 0; i < in.n; ++i) out[i] = s + v[i];
                break;
            }
            // The value is -ln sigma - ln sqrt(2 pi) - z²/2. A constant scale takes its logarithm
            // from k[0].
            case Op::Kind::NormalLogp: {
                const double xv = *read_[in.a], mu = *read_[in.b], sigma = *read_[in.c];
                if (!valid_scale(sigma)) {
                    *out = -kInf;
                    break;
                }
                const double z = (xv - mu) / sigma;
                const double ln_sigma = in.const_scale ? in.k[0] : std::log(sigma);
                *out = (-ln_sigma - kLnSqrt2Pi) + z * (z * -0.5);
                break;
            }
            case Op::Kind::ObsLogp:
                if (skip_observation_terms_) {
                    // swept is cleared as forward_obs clears it. The term's own value keeps what
                    // it held.
                    obs_plans_[in.aux].swept = false;
                    // The predictor the term computes in its own pass, without the term.
                    if (in.affine) affine_forward(in, x, false);
                    else if (obs_plans_[in.aux].predictor != kNoInstr) run_fused_predictor(obs_plans_[in.aux], kernels::NoTerm{});
                    break;
                }
                if (in.affine) affine_forward(in, x);
                else forward_obs(in);
                break;
            // With y = e^z, d = ln(y / sigma) and kept = (y / sigma)². The value is d minus the
            // constant minus half of kept.
            case Op::Kind::HalfNormalLogp: {
                const double z = *read_[in.a], sigma = *read_[in.b];
                if (!valid_scale(sigma)) {
                    *out = -kInf;
                    break;
                }
                const double d = z - (in.const_scale ? in.k[0] : std::log(sigma));
                in.kept = std::exp(2.0 * d);  // the backward pass's q
                *out = (d - kHalfNormalConst) - 0.5 * in.kept;
                break;
            }
            case Op::Kind::StudentTLogp:
                *out = autodiff::student_t_logp_scalar(*read_[in.a], *read_[in.b], *read_[in.c], *read_[in.d]);
                break;
            // The guard adds nothing for a valid scale and sends the log density to -inf
            // otherwise.
            case Op::Kind::PositiveGuard: *out = valid_scale(*read_[in.a]) ? 0.0 : -kInf; break;
            case Op::Kind::BernoulliLogp: {
                const double v = *read_[in.a], p = *read_[in.b];
                // A NaN p fails both comparisons and gives -inf, as does any observed value other
                // than exactly 0 or 1.
                if (!(p >= 0.0 && p <= 1.0)) *out = -kInf;
                else if (v == 1.0) *out = std::log(p);
                else if (v == 0.0) *out = std::log1p(-p);
                else *out = -kInf;
                break;
            }
            case Op::Kind::PoissonLogp: *out = count_sampling::log_mass(*read_[in.a], *read_[in.b]); break;
            // z is on the log scale. w = ln(beta e^z) gives alpha w - ln Gamma(alpha) - e^w, with
            // one exp.
            case Op::Kind::GammaLogp: {
                const double z = *read_[in.a], alpha = *read_[in.b], beta = *read_[in.c];
                if (!valid_scale(alpha) || !valid_scale(beta)) {
                    *out = -kInf;
                    break;
                }
                const double w = z + std::log(beta);
                *out = alpha * w - numerics::ln_gamma(alpha) - std::exp(w);
                break;
            }
            case Op::Kind::LinearPredictor:
                // A fused predictor is left to its observation term, which computes it inside that
                // term's pass.
                if (!in.fused) run_linear_predictor(in, kernels::NoTerm{});
                break;
            case Op::Kind::MatVec: run_matvec_forward(in, x); break;
            case Op::Kind::SpanNormalLogp: {
                // k holds mu, sigma, the per-entry constant head and the reciprocal of sigma. A
                // zero reciprocal makes the loop divide by sigma.
                const double mu = in.k[0], sigma = in.k[1], head = in.k[2], inv = in.k[3];
                const double* xs0 = x + in.start;
                double sum = 0.0;
                if (inv != 0.0) {
                    for (std::size_t j = 0; j < in.len; ++j) {
                        const double z = (xs0[j] - mu) * inv;
                        sum += head - 0.5 * (z * z);
                    }
                } else {
                    for (std::size_t j = 0; j < in.len; ++j) {
                        const double z = (xs0[j] - mu) / sigma;
                        sum += head - 0.5 * (z * z);
                    }
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanHalfNormalLogp: {
                // When the prior is not valid, each entry adds -inf. An empty span still gives 0.
                const double ln_sigma = in.k[1];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    if (!in.valid) {
                        sum += -kInf;
                        continue;
                    }
                    const double d = x[in.start + j] - ln_sigma;
                    sum += (d - kHalfNormalConst) - 0.5 * std::exp(2.0 * d);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanStudentTLogp: {
                // The Student-t constants are computed once for the whole span, with nu from k[0],
                // sigma from k[2] and the location from k[1].
                const StudentTConsts c = student_t_consts(in.k[0], in.k[2]);
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) sum += student_t_logp(c, x[in.start + j], in.k[1]);
                *out = sum;
                break;
            }
            case Op::Kind::SpanGammaLogp: {
                // ln beta and ln Gamma(alpha) are computed ahead in k, so each entry costs only
                // one exp.
                const double alpha = in.k[0], ln_beta = in.k[2], lg_alpha = in.k[3];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    if (!in.valid) {
                        sum += -kInf;
                        continue;
                    }
                    const double w = x[in.start + j] + ln_beta;
                    sum += alpha * w - lg_alpha - std::exp(w);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanBetaLogp: {
                const double alpha = in.k[0], beta = in.k[1], head = in.k[2];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    // l1p is shared by both softplus helpers, so each entry costs one exp and one
                    // log1p.
                    const double l1p = std::log1p(std::exp(-std::fabs(xj)));
                    sum += head - alpha * softplus_neg_from(xj, l1p) - beta * softplus_from(xj, l1p);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanIntervalJacobian: {
                if (!in.valid) {
                    *out = -kInf;
                    break;
                }
                double sum = 0.0;
                // Each entry adds the negated sum of the two softplus helpers, which are built
                // from one shared l1p.
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    const double l1p = std::log1p(std::exp(-std::fabs(xj)));
                    sum += -(softplus_neg_from(xj, l1p) + softplus_from(xj, l1p));
                }
                *out = sum;
                break;
            }
            case Op::Kind::Const:
            case Op::Kind::Data: break;
        }
    }
    // The terms are added in their list order starting from -0.0, so the total is fixed by the
    // plan alone.
    double total = -0.0;
    for (const NodeId t : terms_) total += values_[t];
    log_density_ = total;
    return total;
}

// This runs a full forward with the terms skipped, then puts back the log density the last forward
// computed.
void Evaluator::predictors_at(const Graph& graph, std::span<const double> x) {
    const double kept = log_density_;
    skip_observation_terms_ = true;
    forward(graph, x);
    skip_observation_terms_ = false;
    log_density_ = kept;
}

// An unfused term reads its stored predictor. A fused term computes the predictor and the term in
// the same pass over the rows.
template <class Term>
double Evaluator::obs_terms(const ObsPlan& p, NodeId predictor, const double* obs, const Term& term) {
    double* const keep = cache_.data() + p.cache;
    if (p.predictor == kNoInstr)
        return kernels::paired_terms(kernels::StoredPredictor<simd::f64x2>{read_[predictor]}, obs, keep, p.n, term);
    return run_fused_predictor(p, [&](const auto& eta) { return kernels::paired_terms(eta, obs, keep, p.n, term); });
}

void Evaluator::forward_obs(const Instr& in) {
    ObsPlan& p = obs_plans_[in.aux];
    const double* __restrict eta = read_[in.a];
    const double* __restrict y = p.y;
    const std::size_t n = p.n;
    double* __restrict cache = cache_.data() + p.cache;
    const double* __restrict fixed = cache_.data() + p.fixed;
    double& out = values_[in.self];
    const bool fused = p.predictor != kNoInstr;
    const auto family = static_cast<LikelihoodFamily>(in.sub);
    // swept is cleared on every term evaluation, before any branch is taken.
    p.swept = false;
    // A fused BernoulliLogit term with a predictor to differentiate runs its product,
    // its term and its backward in one pass over the rows, so that a long matrix is
    // read once per gradient, not twice; when the last forward pass had no backward
    // pass after it, the caller is taken to be evaluating only, and the term runs
    // alone. Either way the results are the same bits.
    if (fused && family == LikelihoodFamily::BernoulliLogit && sweep_terms_)
        if (double* pa = fused_term_adjoints(in, p)) {
            out = bernoulli_sweep(in, p, pa);
            return;
        }
    // Normal and LogNormal terms run inside the predictor's last pass; the others
    // read a predictor computed first.
    if (fused && family != LikelihoodFamily::Normal && family != LikelihoodFamily::LogNormal)
        run_fused_predictor(p, kernels::NoTerm{});
    switch (family) {
        case LikelihoodFamily::Normal: {
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                // An invalid scale still computes the fused predictor, so readers of the predictor
                // see current values.
                if (fused) run_fused_predictor(p, kernels::NoTerm{});
                out = -kInf;
                return;
            }
            // cache receives the standardised residuals r.
            const double inv = exact_reciprocal(sigma);
            const double ss = inv != 0.0 ? obs_terms(p, in.a, y, kernels::ReciprocalNormalTerm{inv})
                                         : obs_terms(p, in.a, y, kernels::NormalTerm{sigma});
            out = normal_term_value(in, sigma, n, ss);
            return;
        }
        case LikelihoodFamily::BernoulliLogit:
            // cache receives each observation's slope d term / d eta for the backward
            // pass; fixed holds the sign flips of the observed values.
            out = kernels::bernoulli_binary_terms<simd::f64x2>(eta, fixed, n, cache, obs_work_.data());
            return;
        case LikelihoodFamily::PoissonLog:
            // cache receives lambda = e^eta; fixed[i] is ln Gamma(y + 1), NaN where y is not a count.
            kernels::exp_all<simd::f64x2>(eta, n, cache, obs_work_.data());
            out = kernels::lane_sum(n, [&](std::size_t i) {
                const double e = eta[i];
                const double lambda = cache[i];
                // Each of these cases gives -inf: an observation that is not a count (NaN in
                // fixed), a non-finite eta, or a rate that overflowed.
                if (std::isnan(fixed[i]) || !std::isfinite(e) || !(lambda < kInf)) return -kInf;
                // Below the smallest normal double, the mass is taken from eta itself rather than
                // from ln lambda. For example, y = 2 and eta = -800 give -1600 - lambda - ln 2,
                // where ln of an underflowed lambda would be -inf.
                if (lambda < std::numeric_limits<double>::min()) return y[i] * e - lambda - fixed[i];
                return count_sampling::log_mass(y[i], lambda);
            });
            return;
        case LikelihoodFamily::ExponentialLog:
            // cache receives the rate e^eta.
            out = kernels::exponential_log_terms<simd::f64x2>(eta, y, n, cache, obs_work_.data());
            return;
        case LikelihoodFamily::LogNormal: {
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                if (fused) run_fused_predictor(p, kernels::NoTerm{});
                out = -kInf;
                return;
            }
            // fixed[i] is ln y; cache receives the standardised residuals r.
            const double ln_sigma = in.const_scale ? in.k[0] : std::log(sigma);
            out = obs_terms(p, in.a, fixed, kernels::LogNormalTerm{sigma, -ln_sigma - kLnSqrt2Pi});
            return;
        }
        case LikelihoodFamily::NegativeBinomialLog: {
            const double alpha = *read_[in.b];
            // alpha is passed to the log mass unchecked here, one observation at a time, and
            // summed through lane_sum.
            out = kernels::lane_sum(n, [&](std::size_t i) { return negative_binomial::log_mass(y[i], eta[i], alpha); });
            return;
        }
    }
}

}  // namespace vornak
