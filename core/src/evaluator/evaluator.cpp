// The evaluator's public local rules and its accessors. The evaluator itself is
// spread by concern: autodiff_plan.cpp builds the instruction plan, the forward and
// backward passes and their per-op rules live in autodiff_forward.cpp and
// autodiff_backward.cpp, the observation-term kernels in autodiff_kernels.hpp and the
// dense products in autodiff_dense.cpp.
#include "evaluator/evaluator.hpp"

#include <cmath>
#include <numbers>

#include "base/numerics.hpp"
#include "evaluator/plan.hpp"
#include "evaluator/rules.hpp"

namespace vornak {

using namespace autodiff::detail;

namespace autodiff {

double softplus(double x) { return numerics::softplus(x); }

double student_t_logp_scalar(double x, double nu, double mu, double sigma) {
    return student_t_logp(student_t_consts(nu, sigma), x, mu);
}

// The log density is kept in logarithms so a² is never formed: l = ln(a² / (nu sigma²)), sp = ln(1
// + a² / (nu sigma²)) and w = a² / (nu sigma² + a²). At a = 0, l is -inf, so sp = 0, w = 0, core =
// -1 and d_sigma = -1 / sigma.
StudentTDerivatives student_t_derivatives(double x, double nu, double mu, double sigma) {
    const StudentTConsts c = student_t_consts(nu, sigma);
    const double a = x - mu;
    const double l = 2.0 * (std::log(std::fabs(a)) - c.ln_sigma) - c.ln_nu;
    const double sp = numerics::softplus(l);
    const double w = logistic(l);
    const double core = (nu + 1.0) * w - 1.0;
    StudentTDerivatives d{};
    d.d_x = student_t_dx(c, a, sp);
    d.d_sigma = core / sigma;
    // The first part comes from the scale of the kernel, and the bracket holds the psi terms of
    // the normalising constant minus half of sp.
    d.d_nu = core * 0.5 / nu + (0.5 * digamma((nu + 1.0) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 * sp);
    return d;
}

// NaN and -inf give NaN, +inf gives +inf, and the poles at zero and the negative integers give
// NaN. A negative non-integer is reflected to 1 - x, which is positive.
double digamma(double x) {
    if (std::isnan(x) || x == -kInf) return kNaN;
    if (x == kInf) return kInf;
    if (x <= 0.0) {
        if (x == std::floor(x)) return kNaN;
        return digamma(1.0 - x) - std::numbers::pi / std::tan(std::numbers::pi * x);
    }
    double acc = 0.0;
    // This uses psi(x) = psi(x + 1) - 1/x. For x = 0.5, acc collects -1/0.5, -1/1.5, ... , -1/7.5
    // and the series is taken at 8.5.
    while (x < 8.0) {
        acc -= 1.0 / x;
        x += 1.0;
    }
    const double q = 1.0 / (x * x);
    // The series is ln x - 1/(2x) - q/12 + q²/120 - q³/252 with q = 1/x², written in Horner form.
    return acc + (std::log(x) - 0.5 / x) - q * (0.08333333333333333 - q * (q / -252.0 + 0.008333333333333333));
}

double elementwise_value(ElementwiseOp f, double a, double b) {
    // with_elementwise turns the runtime op into a compile-time constant F, so each op's rule is
    // instantiated on its own.
    return with_elementwise(f, [&](auto F) { return ew_value<decltype(F)::value>(a, b); });
}

std::pair<double, double> elementwise_derivatives(ElementwiseOp f, double a, double b) {
    return with_elementwise(f, [&](auto F) { return ew_derivatives<decltype(F)::value>(a, b); });
}

std::pair<double, double> elementwise_adjoints(ElementwiseOp f, double adjoint, double a, double b) {
    return with_elementwise(f, [&](auto F) { return ew_adjoints<decltype(F)::value>(adjoint, a, b); });
}

double transform_derivative(const ParamTransform& t, double x) { return detail::transform_derivative(t, x); }

// The slope is d, and h = e^{-|v|/2} splits the size of the slope into two halves.
double interval_adjoint(double adjoint, double v, double lower, double upper) {
    const double w = upper - lower;
    const double d = logistic_slope(v);
    const double h = std::exp(-std::fabs(v) / 2.0);
    // When d is subnormal or zero and the width is finite, the width is placed between the two
    // halves, so that w * h stays in range where w * d would lose bits.
    const double p = (std::isinf(w) || std::isnan(w) || std::isnormal(d)) ? w * d : h * (w * h);
    if (w != 0.0 && p == 0.0) {
        // The slope times the width underflowed; regroup the product so the
        // adjoint's own magnitude can bring it back into range.
        if (d != 0.0) return (adjoint * w) * d;
        if (usable(adjoint) && std::isfinite(v) && std::isfinite(w)) return w * (h * (adjoint * h));
    }
    return adjoint * p;
}

}  // namespace autodiff

Evaluator::Evaluator(DataBinding binding) : binding_(std::move(binding)) {}
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;
Evaluator::~Evaluator() = default;

// An index past the end gives nullopt. Within range, the entry is itself nullopt when no Param
// node reads that parameter.
std::optional<NodeId> Evaluator::param_node(std::uint64_t index) const {
    if (index >= param_nodes_.size()) return std::nullopt;
    return param_nodes_[index];
}

// There is no bounds check on i. A Scalar node ignores i, so it broadcasts, and a Data node is
// read straight from the bound payload.
double Evaluator::vec_elem(NodeId node, std::size_t i) const {
    const NodeStorage& s = storage_[node];
    switch (s.kind) {
        case NodeStorage::Kind::Scalar: return values_[node];
        case NodeStorage::Kind::Data: return (*binding_.vector_payloads()[s.index])[i];
        case NodeStorage::Kind::Packed: return packed_[s.index + i];
    }
    // This is reached only for a kind outside the three enumerators, and falls back to the scalar
    // slot.
    return values_[node];
}

}  // namespace vornak
