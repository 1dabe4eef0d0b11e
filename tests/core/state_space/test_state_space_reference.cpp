// The engine against a row-by-row transcription of its recursion: the orthogonalisation,
// the square-root pass in its three modes and the backward sampler, written the plain
// way, every sum a loop over its index from -0.0. The engine runs the same arithmetic in
// other loop shapes (rows side by side in lane pairs, small states with every size fixed
// at compile time, whole steps reused once a time-invariant filter maps its factor onto
// itself), so everything it returns must have these bits exactly, seeded draws included.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "forecast/common.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "support/kalman_fixture.hpp"
#include "support/state_space_fixture.hpp"

using namespace vornak;
using namespace vornak::state_space;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const double* x, const double* y, std::size_t len) {
    double s = -0.0;
    for (std::size_t j = 0; j < len; ++j) s += x[j] * y[j];
    return s;
}

std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// ---------------------------------------------------------------- the transcription

struct RefRows {
    std::vector<double> r, b;
    std::vector<std::size_t> order;
    std::vector<double> left_out;  // E Eᵀ of the rows left out at the cut-off, E their deflated rows times scale
    bool left_any = false;         // whether any entry of it is not zero
};

std::optional<RefRows> ref_orthogonal_rows(const std::vector<double>& m, std::size_t rows, std::size_t cols) {
    std::vector<double> a(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(rows * cols));
    std::vector<double> scale(rows, 0.0);
    for (std::size_t i = 0; i < rows && cols > 0; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            if (!std::isfinite(a[i * cols + j])) return std::nullopt;
            s = std::max(s, std::abs(a[i * cols + j]));
        }
        if (s > 0.0)
            for (std::size_t j = 0; j < cols; ++j) a[i * cols + j] /= s;
        scale[i] = s;
    }
    const double threshold = static_cast<double>(rows + cols) * 0x1p-46;
    std::vector<std::size_t> remaining;
    for (std::size_t i = 0; i < rows; ++i) remaining.push_back(i);
    RefRows out{std::vector<double>(rows * rows, 0.0), std::vector<double>(rows * cols, 0.0), {},
                std::vector<double>(rows * rows, 0.0)};
    for (std::size_t k = 0; k < rows; ++k) {
        std::size_t pivot_at = 0;
        double norm = 0.0;
        for (std::size_t at = 0; at < remaining.size(); ++at) {
            const double* row = a.data() + remaining[at] * cols;
            const double candidate = std::sqrt(dot(row, row, cols));
            if (at == 0 || total_order_key(candidate) >= total_order_key(norm)) {
                pivot_at = at;
                norm = candidate;
            }
        }
        if (norm <= threshold) {
            for (const std::size_t ri : remaining)
                for (const std::size_t rj : remaining) {
                    const double e = dot(a.data() + ri * cols, a.data() + rj * cols, cols) * (scale[ri] * scale[rj]);
                    out.left_out[ri * rows + rj] = e;
                    out.left_any = out.left_any || e != 0.0;
                }
            break;
        }
        const std::size_t p = remaining[pivot_at];
        double* q = out.b.data() + k * cols;
        for (std::size_t j = 0; j < cols; ++j) q[j] = a[p * cols + j] / norm;
        out.order.push_back(p);
        for (const std::size_t ri : remaining) {
            double* row = a.data() + ri * cols;
            const double c1 = dot(row, q, cols);
            for (std::size_t j = 0; j < cols; ++j) row[j] -= c1 * q[j];
            const double c2 = dot(row, q, cols);
            for (std::size_t j = 0; j < cols; ++j) row[j] -= c2 * q[j];
            out.r[ri * rows + k] = (c1 + c2) * scale[ri];
        }
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pivot_at));
    }
    return out;
}

std::vector<double> ref_root_covariance(const double* r, std::size_t n, std::size_t cols) {
    std::vector<double> p(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k <= i; ++k) p[i * n + k] = p[k * n + i] = dot(r + i * cols, r + k * cols, cols);
    return p;
}

bool finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Whether step t's observation tells something: a value and a nonzero row.
bool ref_informative(const LinearGaussianStateSpace& model, const std::vector<double>& y, std::size_t t) {
    const auto z = model.observation_row_at(t);
    return !std::isnan(y[t]) && std::any_of(z.begin(), z.end(), [](double v) { return v != 0.0; });
}

// |z_u|² and h_u of the first informative step u from t on, if any.
std::optional<std::pair<double, double>> ref_next_noise(const LinearGaussianStateSpace& model,
                                                        const std::vector<double>& y, std::size_t t) {
    for (std::size_t u = t; u < y.size(); ++u)
        if (ref_informative(model, y, u)) {
            const auto z = model.observation_row_at(u);
            return std::pair{dot(z.data(), z.data(), z.size()), model.observation_variance_at(u)};
        }
    return std::nullopt;
}

// The refusal of step t, where z_t sees more of the left-out covariance Δ than 2⁻³⁰·h_t,
// z_t's zero entries left out of the sums.
std::optional<std::string> ref_left_out(const LinearGaussianStateSpace& model, const std::vector<double>& y,
                                        std::size_t t, const std::vector<double>& delta) {
    if (std::isnan(y[t])) return std::nullopt;
    const auto z = model.observation_row_at(t);
    const std::size_t n = z.size();
    double seen = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (z[i] == 0.0) continue;
        double g = -0.0;
        for (std::size_t j = 0; j < n; ++j)
            if (z[j] != 0.0) g += delta[i * n + j] * z[j];
        seen += z[i] * g;
    }
    if (seen <= 0x1p-30 * model.observation_variance_at(t)) return std::nullopt;
    return vornak_test::spread_refusal(t);
}

// The backward conditional from the joint rows [T S | R_Q] over [S | 0]: the upper rows
// pivoted on (largest norm first, the later row on a tie) while a row's norm n and scale
// c keep n > (3n)·2⁻⁴⁶ and n²·c > 2⁻⁵²·σ, with σ = √h_u over the length of z_u for the
// first informative step u from t on; the lower
// rows deflated alongside, their coefficients G and their remainder L. A nonzero lower
// row equal to a pivoted upper row j is coordinate j of x_{t+1}: gain e_j, root zero.
void ref_augmented_backward(const LinearGaussianStateSpace& model, double sigma, const std::vector<double>& s,
                            const std::vector<double>& rq, std::vector<double>& j_gain, std::vector<double>& l_root) {
    const std::size_t n = model.dimension, c = 2 * n;
    std::vector<double> w(2 * n * c), scale(2 * n), factor(n * n), g(n * n), q(c);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t e = 0; e < n; ++e) sum += model.transition[i * n + e] * s[e * n + j];
            w[i * c + j] = sum;
            w[i * c + n + j] = rq[i * n + j];
            w[(n + i) * c + j] = s[i * n + j];
            w[(n + i) * c + n + j] = 0.0;
        }
    std::vector<std::size_t> copied(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto bottom = w.begin() + static_cast<std::ptrdiff_t>((n + i) * c);
        if (std::all_of(bottom, bottom + static_cast<std::ptrdiff_t>(c), [](double v) { return v == 0.0; })) continue;
        for (std::size_t j = n; j-- > 0;)
            if (std::equal(bottom, bottom + static_cast<std::ptrdiff_t>(c), w.begin() + static_cast<std::ptrdiff_t>(j * c)))
                copied[i] = j;
    }
    for (std::size_t i = 0; i < 2 * n; ++i) {
        for (std::size_t j = 0; j < c; ++j) scale[i] = std::max(scale[i], std::abs(w[i * c + j]));
        for (std::size_t j = 0; j < c; ++j) w[i * c + j] /= scale[i] > 0.0 ? scale[i] : 1.0;
    }
    std::vector<std::size_t> remaining, order;
    for (std::size_t i = 0; i < n; ++i) remaining.push_back(i);
    while (true) {
        std::size_t at = remaining.size();
        double best = 0.0;
        for (std::size_t a = 0; a < remaining.size(); ++a) {
            const double* row = w.data() + remaining[a] * c;
            const double norm = std::sqrt(dot(row, row, c));
            if (norm > static_cast<double>(3 * n) * 0x1p-46 && norm * norm * scale[remaining[a]] > 0x1p-52 * sigma &&
                (at == remaining.size() || norm >= best)) {
                at = a;
                best = norm;
            }
        }
        if (at == remaining.size()) break;
        const std::size_t p = remaining[at], k = order.size();
        for (std::size_t j = 0; j < c; ++j) q[j] = w[p * c + j] / best;
        order.push_back(p);
        const auto project = [&](std::size_t row_index) {
            double* row = w.data() + row_index * c;
            const double c1 = dot(row, q.data(), c);
            for (std::size_t j = 0; j < c; ++j) row[j] -= c1 * q[j];
            const double c2 = dot(row, q.data(), c);
            for (std::size_t j = 0; j < c; ++j) row[j] -= c2 * q[j];
            return (c1 + c2) * scale[row_index];
        };
        for (const std::size_t row : remaining) factor[row * n + k] = project(row);
        for (std::size_t b = 0; b < n; ++b) g[b * n + k] = project(n + b);
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (std::size_t b = 0; b < n; ++b)
        if (std::find(order.begin(), order.end(), copied[b]) == order.end()) copied[b] = n;
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t j = 0; j < c; ++j) l_root[b * c + j] = copied[b] < n ? 0.0 : w[(n + b) * c + j] * scale[n + b];
    const std::size_t r = order.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (copied[i] < n) {
            j_gain[i * n + copied[i]] = 1.0;
            continue;
        }
        for (std::size_t k = r; k-- > 0;) {
            double sum = -0.0;
            for (std::size_t mm = k + 1; mm < r; ++mm) sum += factor[order[mm] * n + k] * j_gain[i * n + order[mm]];
            j_gain[i * n + order[k]] = (g[i * n + k] - sum) / factor[order[k] * n + k];
        }
    }
}

// The pass's lists, or the message of its first failure.
using RefPass = std::variant<SquareRootPass, std::string>;

RefPass ref_pass(const LinearGaussianStateSpace& model, const std::vector<double>& y, PassMode mode) {
    const std::size_t n = model.dimension, nn = n * n, two_n = 2 * n;
    const bool backward = mode != PassMode::Filter, covariances = mode != PassMode::Sample;
    const auto failed = [](std::size_t t) { return "square-root Kalman recursion failed at index " + std::to_string(t); };
    SquareRootPass out;
    out.dimension = n;
    out.steps = y.size();
    // Backward conditionals up to the last informative step only.
    for (std::size_t t = 0; t < y.size(); ++t)
        if (ref_informative(model, y, t)) out.informed = t + 1;
    auto s = forecast_common::cholesky(model.initial_covariance, n);
    const auto rq = process_root(model.process_covariance, n);
    if (!s) return std::string("square-root Kalman recursion failed: initial covariance is not positive definite");
    if (!rq) return std::string("square-root Kalman recursion failed: process covariance is not positive semidefinite");
    if (out.informed == 0) out.informed_root = *s;
    bool is_static = true;
    for (std::size_t k = 0; k < nn; ++k)
        is_static = is_static && model.transition[k] == (k / n == k % n ? 1.0 : 0.0) &&
                    model.process_covariance[k] == 0.0;
    out.filtered_means = model.initial_mean;
    std::vector<double> delta(nn, 0.0);  // what the cut-offs left out, carried on
    bool delta_any = false;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const std::vector<double> a(out.filtered_means.end() - static_cast<std::ptrdiff_t>(n), out.filtered_means.end());
        std::vector<double> p(n), ts(nn, 0.0), m(n * two_n);
        for (std::size_t i = 0; i < n; ++i) p[i] = dot(model.transition.data() + i * n, a.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t k = 0; k < n; ++k) ts[i * n + k] += model.transition[i * n + j] * (*s)[j * n + k];
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                m[i * two_n + j] = ts[i * n + j];
                m[i * two_n + n + j] = (*rq)[i * n + j];
            }
        const auto pred = ref_orthogonal_rows(m, n, two_n);
        if (!pred) return failed(t);
        // A pivot at or below 2⁻¹⁰ of its row's largest entry, or a prediction entry of
        // 2¹⁶ times the noise in the state's units, makes the backward conditional by the
        // augmented deflation.
        // The left-out covariance moves on through T, then takes this prediction's.
        if (delta_any) {
            std::vector<double> td(nn);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double sum = 0.0;
                    for (std::size_t e = 0; e < n; ++e)
                        if (model.transition[i * n + e] != 0.0) sum += model.transition[i * n + e] * delta[e * n + j];
                    td[i * n + j] = sum;
                }
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) {
                    double sum = 0.0;
                    for (std::size_t e = 0; e < n; ++e)
                        if (model.transition[j * n + e] != 0.0) sum += td[i * n + e] * model.transition[j * n + e];
                    delta[i * n + j] = delta[j * n + i] = sum;
                }
        }
        for (std::size_t k = 0; k < nn; ++k) delta[k] += pred->left_out[k];
        delta_any = delta_any || pred->left_any;
        if (delta_any)
            if (auto refusal = ref_left_out(model, y, t, delta)) return *refusal;
        const std::size_t r = pred->order.size();
        double largest_s = 0.0;
        for (const double v : m) largest_s = std::max(largest_s, std::abs(v));
        const auto next = ref_next_noise(model, y, t);
        bool ill = next && largest_s * largest_s * next->first >= 0x1p32 * next->second;
        const double sigma = next ? std::sqrt(next->second) / std::sqrt(next->first) : 0.0;
        for (std::size_t k = 0; k < r; ++k) {
            const std::size_t row = pred->order[k];
            double largest = 0.0;
            for (std::size_t j = 0; j < two_n; ++j) largest = std::max(largest, std::abs(m[row * two_n + j]));
            ill = ill || pred->r[row * n + k] <= 0x1p-10 * largest;
        }
        if (backward && t < out.informed) {
            std::vector<double> j_gain(nn, 0.0), l_root(2 * nn, 0.0);
            if (is_static) {
                for (std::size_t i = 0; i < n; ++i) j_gain[i * n + i] = 1.0;
            } else if (ill) {
                ref_augmented_backward(model, sigma, *s, *rq, j_gain, l_root);
            } else {
                std::vector<double> g(nn);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < r; ++k) g[i * n + k] = dot(s->data() + i * n, pred->b.data() + k * two_n, n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::vector<double> acc(two_n, -0.0);
                    for (std::size_t k = 0; k < r; ++k)
                        for (std::size_t jj = 0; jj < two_n; ++jj) acc[jj] += g[i * n + k] * pred->b[k * two_n + jj];
                    for (std::size_t jj = 0; jj < two_n; ++jj)
                        l_root[i * two_n + jj] = (jj < n ? (*s)[i * n + jj] : 0.0) - acc[jj];
                    for (std::size_t k = r; k-- > 0;) {
                        double sum = -0.0;
                        for (std::size_t mm = k + 1; mm < r; ++mm)
                            sum += pred->r[pred->order[mm] * n + k] * j_gain[i * n + pred->order[mm]];
                        j_gain[i * n + pred->order[k]] = (g[i * n + k] - sum) / pred->r[pred->order[k] * n + k];
                    }
                }
            }
            if (!finite(j_gain) || !finite(ref_root_covariance(l_root.data(), n, two_n)))
                return "backward conditional at index " + std::to_string(t) + " contains a non-finite value";
            out.gains.insert(out.gains.end(), j_gain.begin(), j_gain.end());
            out.conditional_roots.insert(out.conditional_roots.end(), l_root.begin(), l_root.end());
        }
        *s = pred->r;
        if (covariances) {
            const auto c = ref_root_covariance(s->data(), n, n);
            out.predicted_covariances.insert(out.predicted_covariances.end(), c.begin(), c.end());
        }
        std::vector<double> a_next = p;
        if (!std::isnan(y[t])) {
            const auto z = model.observation_row_at(t);
            const double h = model.observation_variance_at(t);
            std::vector<double> u(n), k_gain(n), mu(n * (n + 1));
            for (std::size_t i = 0; i < n; ++i) {
                u[i] = -0.0;
                for (std::size_t jj = 0; jj < n; ++jj) u[i] += z[jj] * (*s)[jj * n + i];
            }
            const double f = h + dot(u.data(), u.data(), n);
            if (!(f <= 0x1p80 * h)) {
                double process = 0.0;
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t jj = 0; jj < n; ++jj) process += z[i] * model.process_covariance[i * n + jj] * z[jj];
                return std::string(h + process <= 0x1p80 * h ? "initial" : "process") +
                       " covariance is too large for the observation variance at index " + std::to_string(t) +
                       ": the predicted variance of the observation exceeds it more than 2^80-fold, beyond what the "
                       "square-root recursion resolves";
            }
            for (std::size_t i = 0; i < n; ++i) k_gain[i] = dot(s->data() + i * n, u.data(), n) / f;
            const double v = y[t] - dot(z.data(), p.data(), n);
            for (std::size_t i = 0; i < n; ++i) a_next[i] = p[i] + v * k_gain[i];
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t jj = 0; jj < n; ++jj) mu[i * (n + 1) + jj] = (*s)[i * n + jj] - k_gain[i] * u[jj];
                mu[i * (n + 1) + n] = std::sqrt(h) * k_gain[i];
            }
            const auto upd = ref_orthogonal_rows(mu, n, n + 1);
            if (!upd) return failed(t);
            if (delta_any) {
                std::vector<double> g(n);
                for (std::size_t i = 0; i < n; ++i) {
                    g[i] = -0.0;
                    for (std::size_t jj = 0; jj < n; ++jj)
                        if (z[jj] != 0.0) g[i] += delta[i * n + jj] * z[jj];
                }
                double c = -0.0;
                for (std::size_t i = 0; i < n; ++i)
                    if (z[i] != 0.0) c += z[i] * g[i];
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t jj = 0; jj < n; ++jj)
                        if (k_gain[i] != 0.0 || k_gain[jj] != 0.0)
                            delta[i * n + jj] += (c * k_gain[i] * k_gain[jj] - k_gain[i] * g[jj]) - g[i] * k_gain[jj];
            }
            for (std::size_t k = 0; k < nn; ++k) delta[k] += upd->left_out[k];
            delta_any = delta_any || upd->left_any;
            *s = upd->r;
            const double standardized = v / std::sqrt(f);
            out.log_likelihood += -0.5 * (std::log(f) + 1.8378770664093453 + standardized * standardized);
        }
        if (!finite(p) || !finite(a_next))
            return "filtered state mean at index " + std::to_string(t) + " contains a non-finite value";
        if (covariances) {
            const auto c = ref_root_covariance(s->data(), n, n);
            out.filtered_covariances.insert(out.filtered_covariances.end(), c.begin(), c.end());
        }
        out.predicted_means.insert(out.predicted_means.end(), p.begin(), p.end());
        out.filtered_means.insert(out.filtered_means.end(), a_next.begin(), a_next.end());
        if (t + 1 == out.informed) out.informed_root = *s;
    }
    out.final_root = *s;
    return out;
}

// The path x_0 … x_N, flat, or the message of the first failure.
std::variant<std::vector<double>, std::string> ref_ffbs(const LinearGaussianStateSpace& model,
                                                       const std::vector<double>& y, random::ChaCha8& gen) {
    auto pass = ref_pass(model, y, PassMode::Sample);
    if (auto* message = std::get_if<std::string>(&pass)) return *message;
    const auto& p = std::get<SquareRootPass>(pass);
    // The draws refuse what the filter refuses (of these models, only a log likelihood that
    // does not stay finite) before any variate is drawn.
    if (!std::isfinite(p.log_likelihood)) return std::string("total log likelihood is not finite");
    const std::size_t n = model.dimension, nn = n * n, steps = y.size();
    std::vector<double> path((steps + 1) * n);
    const auto draw = [&](const double* mean, const double* factor, std::size_t cols, double* out) {
        std::vector<double> z(cols);
        for (double& v : z) v = random::standard_normal(gen);
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = mean[i] + dot(factor + i * cols, z.data(), cols);
            ok = ok && std::isfinite(out[i]);
        }
        return ok;
    };
    const std::size_t from = p.informed;
    if (!draw(p.filtered_means.data() + from * n, p.informed_root.data(), n, path.data() + from * n))
        return std::string("FFBS produced a non-finite state draw");
    // After the last informative step, forward through the transition and R_Q.
    const auto rq = *process_root(model.process_covariance, n);
    for (std::size_t t = from; t < steps; ++t) {
        std::vector<double> tx(n);
        for (std::size_t i = 0; i < n; ++i) tx[i] = dot(model.transition.data() + i * n, path.data() + t * n, n);
        if (!draw(tx.data(), rq.data(), n, path.data() + (t + 1) * n))
            return std::string("FFBS produced a non-finite state draw");
    }
    for (std::size_t t = from; t-- > 0;) {
        std::vector<double> diff(n), mean(n);
        for (std::size_t i = 0; i < n; ++i) diff[i] = path[(t + 1) * n + i] - p.predicted_means[t * n + i];
        for (std::size_t i = 0; i < n; ++i)
            mean[i] = p.filtered_means[t * n + i] + dot(p.gains.data() + t * nn + i * n, diff.data(), n);
        if (!draw(mean.data(), p.conditional_roots.data() + t * 2 * nn, 2 * n, path.data() + t * n))
            return std::string("FFBS produced a non-finite state draw");
    }
    return path;
}

// ---------------------------------------------------------------- comparisons

::testing::AssertionResult same_bits(const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i]))
            return ::testing::AssertionFailure() << "entry " << i << ": " << got[i] << " against " << want[i];
    return ::testing::AssertionSuccess();
}

// The first `count` values of `got`.
std::vector<double> prefix(const std::vector<double>& got, std::size_t count) {
    return {got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(count, got.size()))};
}

void expect_same_pass(const SquareRootPass& got, const SquareRootPass& want) {
    // The lists of backward conditionals run to N steps; only the first `informed` are made.
    EXPECT_EQ(got.informed, want.informed);
    EXPECT_TRUE(same_bits(prefix(got.gains, want.gains.size()), want.gains)) << "gains";
    EXPECT_TRUE(same_bits(prefix(got.conditional_roots, want.conditional_roots.size()), want.conditional_roots))
        << "conditional roots";
    EXPECT_TRUE(same_bits(got.final_root, want.final_root)) << "final root";
    EXPECT_TRUE(same_bits(got.informed_root, want.informed_root)) << "informed root";
    EXPECT_TRUE(same_bits(got.filtered_means, want.filtered_means)) << "filtered means";
    EXPECT_TRUE(same_bits(got.predicted_means, want.predicted_means)) << "predicted means";
    EXPECT_TRUE(same_bits(got.predicted_covariances, want.predicted_covariances)) << "predicted covariances";
    EXPECT_TRUE(same_bits(got.filtered_covariances, want.filtered_covariances)) << "filtered covariances";
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.log_likelihood), std::bit_cast<std::uint64_t>(want.log_likelihood));
}

// ---------------------------------------------------------------- the models

struct ModelCase {
    std::string name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
};

std::vector<double> series(std::size_t steps, std::uint64_t seed, double missing) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::vector<double> y(steps);
    double level = 0.0;
    for (std::size_t t = 0; t < steps; ++t) {
        level += 0.3 * normal(rng);
        y[t] = uniform(rng) < missing ? kNaN : level + std::sin(0.52 * static_cast<double>(t)) + normal(rng);
    }
    return y;
}

// T near 0.7 I, Q of the given rank (0 … n), P_0 positive definite.
LinearGaussianStateSpace dense_model(std::size_t n, std::size_t q_rank, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> t(n * n), z(n), q(n * n, 0.0), m0(n), p0(n * n, 0.0), f(n * n);
    for (double& v : t) v = 0.4 * normal(rng) / std::sqrt(static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) t[i * n + i] += 0.7;
    for (double& v : z) v = normal(rng);
    for (double& v : m0) v = normal(rng);
    for (double& v : f) v = normal(rng);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double sq = 0.0, sp = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                if (k < q_rank) sq += f[i * n + k] * f[j * n + k];
                sp += f[k * n + i] * f[k * n + j];
            }
            q[i * n + j] = q[j * n + i] = 0.1 * sq;
            p0[i * n + j] = p0[j * n + i] = sp / static_cast<double>(n) + (i == j ? 1.0 : 0.0);
        }
    return LinearGaussianStateSpace::try_new(n, t, z, q, m0, p0, 0.8).value();
}

std::vector<ModelCase> model_cases() {
    std::vector<ModelCase> cases;
    const auto trend = LinearGaussianStateSpace::local_linear_trend(0.1, 0.01, 1.0, 0.0, 0.0, 10.0, 1.0).value();
    // Long enough for the filter to settle, then a gap, then settling again.
    auto settles = series(400, 1, 0.0);
    std::fill(settles.begin() + 200, settles.begin() + 230, kNaN);
    cases.push_back({"local level", LinearGaussianStateSpace::local_level(0.3, 1.0, 0.0, 10.0).value(), settles});
    cases.push_back({"local linear trend", trend, settles});
    cases.push_back({"local linear trend, scattered gaps", trend, series(150, 2, 0.2)});
    cases.push_back({"trend without slope noise",
                     LinearGaussianStateSpace::local_linear_trend(0.1, 0.0, 1.0, 0.0, 0.0, 10.0, 1.0).value(),
                     series(150, 3, 0.1)});
    for (const std::uint64_t period : {3u, 4u, 7u}) {
        std::vector<double> effects(period, 0.0);
        effects[0] = 1.0;
        effects[1] = -1.0;
        cases.push_back({"seasonal " + std::to_string(period),
                         LinearGaussianStateSpace::seasonal_local_level(period, effects, 0.1, 0.05, 0.5, 0.0, 4.0, 4.0)
                             .value(),
                         series(120, 4 + period, 0.1)});
        cases.push_back({"seasonal without noise " + std::to_string(period),
                         LinearGaussianStateSpace::seasonal_local_level(period, effects, 0.0, 0.0, 0.5, 0.0, 4.0, 4.0)
                             .value(),
                         series(120, 5 + period, 0.0)});
    }
    // Sizes on both sides of the compile-time paths and of a 16-row group of lanes.
    for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 12u, 17u})
        for (const std::size_t q_rank : {n, (n + 1) / 2, std::size_t{0}})
            cases.push_back({"dense n=" + std::to_string(n) + " rank Q " + std::to_string(q_rank),
                             dense_model(n, q_rank, 100 + n + q_rank), series(n > 6 ? 40 : 80, 6 + n, 0.1)});
    cases.push_back({"static", LinearGaussianStateSpace::try_new(2, {1, 0, 0, 1}, {1, 0.5}, {0, 0, 0, 0}, {0.3, -1},
                                                                 {2, 0.4, 0.4, 1}, 0.7)
                                   .value(),
                     series(50, 7, 0.2)});
    cases.push_back({"zero transition", LinearGaussianStateSpace::try_new(3, std::vector<double>(9, 0.0), {1, 0.5, 0},
                                                                          std::vector<double>(9, 0.0), {0.3, -1, 2},
                                                                          {2, 0.4, 0, 0.4, 1, 0, 0, 0, 1}, 0.7)
                                            .value(),
                     series(30, 8, 0.2)});
    // AR(2) with a zero second coefficient: a singular transition.
    cases.push_back({"singular transition",
                     LinearGaussianStateSpace::try_new(2, {0.6, 0.0, 1.0, 0.0}, {1, 0}, {0.5, 0, 0, 0}, {0, 0},
                                                       {1, 0, 0, 1}, 0.3)
                         .value(),
                     series(60, 9, 0.1)});
    // Larger than the compile-time paths: a filter that settles at once (its prediction is
    // Q whatever came before), so that steps are reused, with gaps that end and restart
    // the reuse; and one that fails part way, after steps whose work is left to finish.
    {
        const std::size_t n = 6;
        std::vector<double> q(n * n, 0.0), p0(n * n, 0.0), z(n);
        for (std::size_t i = 0; i < n; ++i) {
            q[i * n + i] = 0.2 + 0.1 * static_cast<double>(i);
            p0[i * n + i] = 2.0;
            z[i] = 1.0 / static_cast<double>(i + 1);
        }
        auto y = series(90, 14, 0.0);
        std::fill(y.begin() + 30, y.begin() + 34, kNaN);
        y[60] = kNaN;
        cases.push_back({"zero transition n=6 with gaps",
                         LinearGaussianStateSpace::try_new(n, std::vector<double>(n * n, 0.0), z, q,
                                                           std::vector<double>(n, 0.5), p0, 0.7)
                             .value(),
                         std::move(y)});
        std::vector<double> t(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) t[i * n + i] = 1e80;
        cases.push_back({"exploding transition n=6",
                         LinearGaussianStateSpace::try_new(n, t, z, q, std::vector<double>(n, 0.5), p0, 0.7).value(),
                         series(10, 15, 0.0)});
    }
    // A diffuse start: the early predictions' pivots fall far below their rows, so their
    // backward conditionals come from the augmented deflation, the later ones not; and a
    // start too diffuse for the noise, refused at its first observation.
    cases.push_back({"diffuse seasonal 4",
                     LinearGaussianStateSpace::seasonal_local_level(4, {1.0, -1.0, 0.5, -0.5}, 0.1, 0.05, 0.5, 0.0,
                                                                    1e12, 1e12)
                         .value(),
                     series(40, 16, 0.1)});
    cases.push_back({"initial covariance beyond the noise",
                     LinearGaussianStateSpace::local_linear_trend(0.0, 0.0, 1e-12, 0.0, 0.0, 1e16, 1e16).value(),
                     series(10, 17, 0.0)});
    {
        // An explosive transition under a large initial covariance: its rows outgrow the
        // noise until an orthogonalisation leaves out a spread of the noise's size, refused.
        const std::size_t n = 8;
        std::vector<double> t(n * n, 0.0), p0(n * n, 0.0), y(40);
        for (std::size_t i = 0; i < n; ++i) {
            t[i * n + i] = 2.0 + static_cast<double>(i);
            p0[i * n + i] = 1e16;
        }
        for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::sin(static_cast<double>(k));
        cases.push_back({"explosive transition beyond the noise",
                         LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 1.0), std::vector<double>(n * n, 0.0),
                                                           std::vector<double>(n, 0.0), p0, 1.0)
                             .value(),
                         std::move(y)});
    }
    {
        // A decaying deterministic mode under a diffuse start, whose collapse takes the
        // augmented form: with no value at all (no backward conditional is made; the draws
        // run forward from x_0), and with gaps before, between and after values (judged
        // against the next value's noise; after the last value the draws run forward).
        const std::vector<double> t{-0.2657, 0.1624, -0.0343, -0.1468, 0.0168, 0.3827, 0.2677, -0.0760,
                                    0.2139,  -0.8015, 0.3112, 0.3426,  0.7780, 0.0267, 0.3063, 0.9336};
        std::vector<double> p0{30.78, 0.12, 8.206, -9.507, 0.12, 2.835, -0.9908, 1.63,
                               8.206, -0.9908, 3.776, -2.309, -9.507, 1.63, -2.309, 7.321};
        for (double& v : p0) v *= 1e21;
        const auto decaying =
            LinearGaussianStateSpace::try_new(4, t, {1, 1, 1, 1}, std::vector<double>(16, 0.0), {0, 0, 0, 0}, p0, 1.0)
                .value();
        cases.push_back({"decaying mode, missing values only", decaying, std::vector<double>(30, kNaN)});
        auto y = series(60, 18, 0.0);
        std::fill_n(y.begin(), 12, kNaN);
        std::fill_n(y.begin() + 30, 8, kNaN);
        std::fill_n(y.end() - 12, 12, kNaN);
        cases.push_back({"decaying mode, gaps", decaying, std::move(y)});
        // Larger than the compile-time paths, whose backward conditionals are made on other
        // threads from what the recursion keeps, up to its last value: a diffuse start
        // ending in a gap.
        auto dense = dense_model(6, 0, 120);
        for (double& v : dense.initial_covariance) v *= 1e12;
        auto tail = series(50, 19, 0.0);
        std::fill(tail.end() - 20, tail.end(), kNaN);
        cases.push_back({"dense n=6 without noise, diffuse, ending in a gap", std::move(dense), std::move(tail)});
    }
    cases.push_back({"empty series", trend, {}});
    {
        // No step reads the per-time variances of an empty series, of which there are none.
        auto model = trend;
        if (!model.set_observation_variances({})) ADD_FAILURE() << "variances refused";
        cases.push_back({"empty series with per-time variances", model, {}});
    }
    cases.push_back({"missing values only", trend, std::vector<double>(40, kNaN)});
    cases.push_back({"overflowing observation", LinearGaussianStateSpace::local_level(0.3, 1.0, 0.0, 10.0).value(),
                     {1.0, 2.0, 1e308, -1e308, 1e308}});

    // Per-time rows (a regression) and variances; the variances repeat in runs long
    // enough for the filter to settle, so that a change of variance ends a settled run.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    // k = 5 starts with a gap: until the first observation the coefficients' covariances
    // with the level and each other are exact zeros, whose signs the runtime-size path
    // must keep while it leaves out R_Q's zero columns.
    for (const std::size_t k : {1u, 3u, 5u}) {
        const std::size_t steps = 90;
        std::vector<double> features(steps * k);
        for (double& v : features) v = normal(rng);
        std::vector<std::span<const double>> rows;
        for (std::size_t t = 0; t < steps; ++t) rows.emplace_back(features.data() + t * k, k);
        std::vector<double> cov(k * k, 0.0);
        for (std::size_t i = 0; i < k; ++i) cov[i * k + i] = 4.0;
        const auto base = LinearGaussianStateSpace::local_level(0.3, 1.0, 0.0, 10.0).value();
        auto model = LinearGaussianStateSpace::with_static_regression(base, rows, std::vector<double>(k, 0.0), cov)
                         .value();
        auto y = series(steps, 12 + k, 0.1);
        if (k == 5) std::fill_n(y.begin(), 6, kNaN);
        // k = 3 has steps whose rows are zero, which tell nothing however they are
        // observed, and ends in a gap.
        if (k == 3) {
            for (std::size_t t = 20; t < 26; ++t) std::fill_n(features.begin() + static_cast<std::ptrdiff_t>(t * k), k, 0.0);
            std::fill(y.end() - 10, y.end(), kNaN);
        }
        cases.push_back({"regression k=" + std::to_string(k), model, std::move(y)});
    }
    {
        const std::size_t steps = 300;
        auto model = trend;
        std::vector<double> variances(steps);
        for (std::size_t t = 0; t < steps; ++t)
            variances[t] = t < 150 ? 1.0 : (t < 250 ? 2.5 : 1.0 + 0.5 * std::sin(static_cast<double>(t)));
        if (!model.set_observation_variances(variances)) ADD_FAILURE() << "variances refused";
        cases.push_back({"trend with per-time variances", model, series(steps, 13, 0.0)});
    }
    return cases;
}

const std::vector<ModelCase>& models() {
    static const std::vector<ModelCase> all = model_cases();
    return all;
}

}  // namespace

// Runs `body` once per lane width the recursions have on this machine (pairs, and four
// lanes with AVX2), every form against the same transcription.
template <class F>
void for_each_lane_width(F&& body) {
    cap_recursion_lane_width(4);
    const std::size_t widest = recursion_lane_width();
    for (std::size_t width = 2; width <= widest; width *= 2) {
        SCOPED_TRACE(testing::Message() << "lanes " << width);
        cap_recursion_lane_width(width);
        body();
    }
    cap_recursion_lane_width(4);
}

// ---------------------------------------------------------------- orthogonalisation

TEST(ReferenceRecursion, OrthogonalRowsHasTheBitsOfTheRowByRowLoops) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    int compared = 0;
    for (std::size_t rows = 1; rows <= 20; ++rows)
        for (const std::size_t cols : {std::size_t{0}, std::size_t{1}, rows, rows + 1, 2 * rows, 3 * rows}) {
            std::vector<double> m(rows * cols);
            for (double& v : m) v = normal(rng);
            // Equal rows tie on their norms (the later one wins), a zero row keeps scale 0,
            // and rows far apart in scale are each scaled to a largest entry of 1.
            if (rows >= 3 && cols > 0) {
                std::copy_n(m.begin(), cols, m.begin() + static_cast<std::ptrdiff_t>((rows - 1) * cols));
                std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(cols), cols, 0.0);
                for (std::size_t j = 0; j < cols; ++j) m[(rows / 2) * cols + j] *= 1e150;
            }
            SCOPED_TRACE(testing::Message() << rows << " × " << cols);
            const auto want = ref_orthogonal_rows(m, rows, cols);
            const auto got = orthogonal_rows(m, rows, cols);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->order, want->order);
            EXPECT_TRUE(same_bits(got->factor, want->r));
            EXPECT_TRUE(same_bits(got->basis, want->b));
            ++compared;
        }
    EXPECT_EQ(compared, 120);
    EXPECT_FALSE(orthogonal_rows(std::vector<double>{1.0, kNaN, 0.0, 1.0}, 2, 2));
}

namespace {

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VORNAK_PORTABLE_SIMD)
typedef double Quad __attribute__((vector_size(32)));
__attribute__((target("avx2"))) void combine_in_quads(const double* rows, std::size_t ld, const double* coef,
                                                      std::size_t len, double start, std::size_t lanes, double* out) {
    state_space::detail::combine_rows<Quad>([&](std::size_t m) { return rows + m * ld; }, coef, len, start, lanes,
                                            out);
}
__attribute__((target("avx2"))) void combine_each_in_quads(const double* rows, std::size_t ld, const double* coef,
                                                           std::size_t count, std::size_t len, double start,
                                                           std::size_t lanes, double* out) {
    state_space::detail::combine_rows_each<Quad>([&](std::size_t m) { return rows + m * ld; }, coef, len, count, len,
                                                 start, lanes, out, lanes);
}
bool has_quads() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
void combine_in_quads(const double*, std::size_t, const double*, std::size_t, double, std::size_t, double*) {}
void combine_each_in_quads(const double*, std::size_t, const double*, std::size_t, std::size_t, double, std::size_t,
                           double*) {}
bool has_quads() { return false; }
#endif

}  // namespace

// Every lane count up to past two groups, so that each mix of four-lane groups and a
// left-over pair runs; zeros of both signs and a -0.0 start, where an added +0.0 shows.
TEST(ReferenceRecursion, CombinedRowsHaveTheBitsOfTheRowLoopsInPairsAndQuads) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> normal;
    const bool quads = has_quads();
    for (std::size_t lanes = 1; lanes <= 40; ++lanes)
        for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12}})
            for (const double start : {0.0, -0.0}) {
                SCOPED_TRACE(testing::Message() << lanes << " lanes, " << len << " rows, start " << start);
                const std::size_t ld = (lanes + 1) / 2 * 2;
                std::vector<double> rows(len * ld + 2), coef(len);
                for (double& v : rows) v = normal(rng);
                for (double& c : coef) c = normal(rng);
                for (std::size_t k = 0; k < rows.size(); k += 5) rows[k] = (k % 2 == 0) ? 0.0 : -0.0;
                if (len > 1) coef[1] = -0.0;
                std::vector<double> want(lanes, start);
                for (std::size_t m = 0; m < len; ++m)
                    for (std::size_t v = 0; v < lanes; ++v) want[v] += coef[m] * rows[m * ld + v];
                std::vector<double> pairs(ld + 2), wide(ld + 2);
                state_space::detail::combine_rows([&](std::size_t m) { return rows.data() + m * ld; }, coef.data(),
                                                  len, start, lanes, pairs.data());
                pairs.resize(lanes);
                EXPECT_TRUE(same_bits(pairs, want));
                if (!quads) continue;
                combine_in_quads(rows.data(), ld, coef.data(), len, start, lanes, wide.data());
                wide.resize(lanes);
                EXPECT_TRUE(same_bits(wide, want));
            }
}

// Several outputs at once, packed one after another (an odd lane count leaves half a
// pair that spills into the next output's first lane), against one loop per output.
TEST(ReferenceRecursion, CombinedRowsOfSeveralOutputsHaveTheBitsOfTheRowLoops) {
    std::mt19937_64 rng(10);
    std::normal_distribution<double> normal;
    const bool quads = has_quads();
    for (std::size_t lanes = 1; lanes <= 37; ++lanes)
        for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{5}})
            for (const std::size_t len : {std::size_t{0}, std::size_t{3}, std::size_t{12}}) {
                SCOPED_TRACE(testing::Message() << lanes << " lanes, " << count << " outputs, " << len << " rows");
                const std::size_t ld = (lanes + 1) / 2 * 2;
                std::vector<double> rows(len * ld + 2), coef(count * len);
                for (double& v : rows) v = normal(rng);
                for (double& c : coef) c = normal(rng);
                std::vector<double> want(count * lanes, -0.0);
                for (std::size_t o = 0; o < count; ++o)
                    for (std::size_t m = 0; m < len; ++m)
                        for (std::size_t v = 0; v < lanes; ++v)
                            want[o * lanes + v] += coef[o * len + m] * rows[m * ld + v];
                std::vector<double> pairs(count * lanes + 2), wide(count * lanes + 2);
                state_space::detail::combine_rows_each([&](std::size_t m) { return rows.data() + m * ld; },
                                                       coef.data(), len, count, len, -0.0, lanes, pairs.data(), lanes);
                pairs.resize(count * lanes);
                EXPECT_TRUE(same_bits(pairs, want));
                if (!quads) continue;
                combine_each_in_quads(rows.data(), ld, coef.data(), count, len, -0.0, lanes, wide.data());
                wide.resize(count * lanes);
                EXPECT_TRUE(same_bits(wide, want));
            }
}

// ---------------------------------------------------------------- the pass and the draws

// The transcription is the plain recursion: these tests run without carrying, since a block
// carried beside the factor (a decaying mode no value sees) is another factor of the same
// covariances, compared with the plain one in test_state_space_carried_plain.

TEST(ReferenceRecursion, PassesHaveTheBitsOfTheTranscriptionInEveryMode) {
    const vornak_test::WithoutCarrying plain;
    for_each_lane_width([&] {
        for (const auto& c : models()) {
            SCOPED_TRACE(c.name);
            for (const auto mode : {PassMode::Filter, PassMode::Smooth, PassMode::Sample}) {
                SCOPED_TRACE(static_cast<int>(mode));
                const auto want = ref_pass(c.model, c.y, mode);
                const auto got = c.model.square_root_pass(c.y, mode);
                if (const auto* message = std::get_if<std::string>(&want)) {
                    ASSERT_FALSE(got.has_value());
                    EXPECT_EQ(got.error().message, *message);
                    continue;
                }
                ASSERT_TRUE(got.has_value()) << got.error().message;
                expect_same_pass(*got, std::get<SquareRootPass>(want));
            }
        }
    });
}

TEST(ReferenceRecursion, SmootherHasTheBitsOfTheTranscription) {
    const vornak_test::WithoutCarrying plain;
    for_each_lane_width([&] {
        for (const auto& c : models()) {
            SCOPED_TRACE(c.name);
            const auto pass = ref_pass(c.model, c.y, PassMode::Smooth);
            const auto got = c.model.smooth(c.y);
            if (std::holds_alternative<std::string>(pass)) {
                EXPECT_FALSE(got.has_value());
                continue;
            }
            const auto& p = std::get<SquareRootPass>(pass);
            if (!got) {
                // The pass ran, but its log likelihood did not stay finite.
                EXPECT_FALSE(std::isfinite(p.log_likelihood)) << got.error().message;
                continue;
            }
            if (c.y.empty()) continue;
            const std::size_t n = c.model.dimension, nn = n * n, steps = c.y.size();
            // Smoothed entry t is x_{t+1}; the pass's filtered means start with x_0.
            std::vector<double> means(p.filtered_means.begin() + static_cast<std::ptrdiff_t>(n), p.filtered_means.end());
            // From the last informative step on, the filter's covariances as they are.
            const std::size_t from = p.informed == 0 ? 0 : p.informed - 1;
            std::vector<double> covs(steps * nn);
            std::copy(p.filtered_covariances.begin() + static_cast<std::ptrdiff_t>(from * nn),
                      p.filtered_covariances.end(), covs.begin() + static_cast<std::ptrdiff_t>(from * nn));
            std::vector<double> s_s = p.informed_root;
            for (std::size_t t = from; t >= 1; --t) {
                const double* j_gain = p.gains.data() + t * nn;
                const double* l_root = p.conditional_roots.data() + t * 2 * nn;
                std::vector<double> d(n), k(n * 3 * n);
                for (std::size_t i = 0; i < n; ++i) d[i] = means[t * n + i] - p.predicted_means[t * n + i];
                for (std::size_t i = 0; i < n; ++i) means[(t - 1) * n + i] += dot(j_gain + i * n, d.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::copy_n(l_root + i * 2 * n, 2 * n, k.begin() + static_cast<std::ptrdiff_t>(i * 3 * n));
                    for (std::size_t col = 0; col < n; ++col) {
                        double js = 0.0;
                        for (std::size_t j = 0; j < n; ++j) js += j_gain[i * n + j] * s_s[j * n + col];
                        k[i * 3 * n + 2 * n + col] = js;
                    }
                }
                const auto rows = ref_orthogonal_rows(k, n, 3 * n);
                ASSERT_TRUE(rows.has_value());
                s_s = rows->r;
                const auto cov = ref_root_covariance(s_s.data(), n, n);
                std::copy(cov.begin(), cov.end(), covs.begin() + static_cast<std::ptrdiff_t>((t - 1) * nn));
            }
            EXPECT_TRUE(same_bits(got->smoothed_means, means)) << "smoothed means";
            EXPECT_TRUE(same_bits(got->smoothed_covariances, covs)) << "smoothed covariances";
        }
    });
}

TEST(ReferenceRecursion, SeededDrawsHaveTheBitsOfTheTranscription) {
    const vornak_test::WithoutCarrying plain;
    for_each_lane_width([&] {
        // One workspace for every model, as a caller may keep: it grows and shrinks between
        // dimensions without leaving anything of one model in the next.
        PassWorkspace ws;
        SquareRootPass pass;
        std::vector<double> path;
        for (const auto& c : models()) {
            SCOPED_TRACE(c.name);
            random::ChaCha8 gen(2026), ref_gen(2026);
            for (int draw = 0; draw < 3; ++draw) {
                const auto want = ref_ffbs(c.model, c.y, ref_gen);
                const auto got = c.model.sample_states_ffbs_into(c.y, gen, ws, pass, path);
                if (const auto* message = std::get_if<std::string>(&want)) {
                    ASSERT_FALSE(got.has_value());
                    EXPECT_EQ(got.error().message, *message);
                    break;
                }
                ASSERT_TRUE(got.has_value()) << got.error().message;
                EXPECT_TRUE(same_bits(path, std::get<std::vector<double>>(want))) << "draw " << draw;
                EXPECT_EQ(gen.next_u64(), ref_gen.next_u64());
            }
        }
    });
}
