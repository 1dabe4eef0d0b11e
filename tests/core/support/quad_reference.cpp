/*
 * Computes a reference Kalman filter and fixed-interval smoother in binary128 (or long double) for
 * comparison with double-precision results. The forward pass predicts each step and stores the
 * predicted moments; on observed steps it also stores the innovation, its variance and the gain,
 * then updates and adds to the log likelihood. A NaN observation skips the update. The backward
 * pass then runs the r and N recursion over the stored values to get the smoothed moments.
 * Matrices are n × n, row-major and stored step after step; every output is rounded to double.
 */
#include "quad_reference.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vornak_test {

namespace {

// IEEE binary128: __float128 where the compiler has it, long double where that is it.
#if defined(__SIZEOF_FLOAT128__)
using Quad = __float128;
#else
using Quad = long double;
#endif

// log x to the digits the log likelihood keeps, without a quad-precision library.
double log_of(Quad x) {
    const double rounded = static_cast<double>(x);
    // The double part of x gives the main logarithm, and log1p of the remainder relative to it
    // adds back what rounding x to double lost.
    return std::log(rounded) + std::log1p(static_cast<double>((x - rounded) / rounded));
}

// out = op(a)·op(b) for n × n matrices, a or b taken transposed where asked.
void product(const std::vector<Quad>& a, bool a_transposed, const Quad* b, bool b_transposed, std::size_t n,
             std::vector<Quad>& out) {
    // out is written while a and b are still being read, so it must be a buffer separate from
    // both. b is a raw pointer so that slices of the stored per-step matrices can be passed.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            Quad sum = 0;
            for (std::size_t k = 0; k < n; ++k)
                sum += (a_transposed ? a[k * n + i] : a[i * n + k]) * (b_transposed ? b[j * n + k] : b[k * n + j]);
            out[i * n + j] = sum;
        }
}

}  // namespace

QuadReference quad_reference(std::size_t n, const std::vector<double>& t, const std::vector<double>& z,
                             const std::vector<double>& q, const std::vector<double>& m0,
                             const std::vector<double>& p0, double h, const std::vector<double>& rows,
                             const std::vector<double>& y) {
    const std::size_t steps = y.size(), nn = n * n;
    std::vector<Quad> tr(nn), qq(nn), a(n), p(nn), work(nn), pz(n), next(n);
    for (std::size_t k = 0; k < nn; ++k) {
        tr[k] = t[k];
        qq[k] = q[k];
        p[k] = p0[k];
    }
    for (std::size_t i = 0; i < n; ++i) a[i] = m0[i];
    // What the smoother reads of each step: the predicted moments, F, v and the gain.
    std::vector<Quad> predicted_means(steps * n), predicted(steps * nn), innovation_variance(steps),
        innovation(steps), gain(steps * n);
    // With no per-step rows, every step uses z; otherwise step s reads its n entries from the flat
    // rows list.
    const auto row = [&](std::size_t s) { return rows.empty() ? z.data() : rows.data() + s * n; };
    QuadReference out;
    out.filtered_means.resize(steps * n);
    out.filtered_covariances.resize(steps * nn);
    double log_likelihood = 0.0;
    for (std::size_t s = 0; s < steps; ++s) {
        // a ← T a, P ← T P Tᵀ + Q.
        for (std::size_t i = 0; i < n; ++i) {
            Quad sum = 0;
            for (std::size_t j = 0; j < n; ++j) sum += tr[i * n + j] * a[j];
            next[i] = sum;
        }
        a = next;
        product(tr, false, p.data(), false, n, work);
        product(work, false, tr.data(), true, n, p);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j) p[i * n + j] = p[j * n + i] = p[i * n + j] + qq[i * n + j];
        // The predicted moments are saved before the update, because the smoother starts from
        // them.
        std::copy(a.begin(), a.end(), predicted_means.begin() + s * n);
        std::copy(p.begin(), p.end(), predicted.begin() + s * nn);
        if (!std::isnan(y[s])) {
            const double* zs = row(s);
            // F = h + zᵀ P z, built up together with P z and the fitted value zᵀ a in one pass.
            Quad f = h, fitted = 0;
            for (std::size_t i = 0; i < n; ++i) {
                Quad sum = 0;
                for (std::size_t j = 0; j < n; ++j) sum += p[i * n + j] * zs[j];
                pz[i] = sum;
                f += zs[i] * sum;
                fitted += zs[i] * a[i];
            }
            const Quad v = y[s] - fitted;
            innovation_variance[s] = f;
            innovation[s] = v;
            for (std::size_t i = 0; i < n; ++i) {
                // Gain k = P z / F; the mean moves by k·v.
                gain[s * n + i] = pz[i] / f;
                a[i] += pz[i] * v / f;
            }
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) p[i * n + j] -= pz[i] * pz[j] / f;
            log_likelihood += -0.5 * (std::log(2.0 * std::numbers::pi) + log_of(f) + static_cast<double>(v * v / f));
        }
        // Written on missing steps too, where the filtered moments equal the predicted ones.
        for (std::size_t i = 0; i < n; ++i) out.filtered_means[s * n + i] = static_cast<double>(a[i]);
        for (std::size_t k = 0; k < nn; ++k) out.filtered_covariances[s * nn + k] = static_cast<double>(p[k]);
    }
    out.log_likelihood = log_likelihood;

    // Backward: r and N of the state y_s observes, from those of the next one through Tᵀ,
    // then through the step's update L = I − k zᵀ; the smoothed moments are p̂ + P̂ r and
    // P̂ − P̂ N P̂.
    out.smoothed_means.resize(steps * n);
    out.smoothed_covariances.resize(steps * nn);
    std::vector<Quad> r(n, 0), big_n(nn, 0), carried(n), m(nn), l(nn);
    // Counts s down from steps − 1 to 0; testing s-- > 0 stops at zero without unsigned
    // wrap-around. r and N start at zero after the last step.
    for (std::size_t s = steps; s-- > 0;) {
        // carried = Tᵀ r and m = Tᵀ N T pass the next step's r and N back through the transition.
        for (std::size_t j = 0; j < n; ++j) {
            Quad sum = 0;
            for (std::size_t i = 0; i < n; ++i) sum += tr[i * n + j] * r[i];
            carried[j] = sum;
        }
        product(big_n, false, tr.data(), false, n, work);
        product(tr, true, work.data(), false, n, m);
        if (!std::isnan(y[s])) {
            const double* zs = row(s);
            const Quad f = innovation_variance[s];
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) l[i * n + j] = (i == j ? 1 : 0) - gain[s * n + i] * zs[j];
            for (std::size_t j = 0; j < n; ++j) {
                // r = z v / F + Lᵀ carried; the inner sum over i reads L by column, which is (Lᵀ
                // carried)ⱼ.
                Quad sum = zs[j] * innovation[s] / f;
                for (std::size_t i = 0; i < n; ++i) sum += l[i * n + j] * carried[i];
                r[j] = sum;
            }
            product(m, false, l.data(), false, n, work);
            // N = Lᵀ m L + z zᵀ / F.
            product(l, true, work.data(), false, n, big_n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) big_n[i * n + j] += zs[i] * zs[j] / f;
        } else {
            // A missing observation passes r and N back unchanged.
            r = carried;
            big_n = m;
        }
        const Quad* ps = predicted.data() + s * nn;
        for (std::size_t i = 0; i < n; ++i) {
            // Smoothed mean = predicted mean + P r, with P the predicted covariance of step s.
            Quad sum = predicted_means[s * n + i];
            for (std::size_t k = 0; k < n; ++k) sum += ps[i * n + k] * r[k];
            out.smoothed_means[s * n + i] = static_cast<double>(sum);
        }
        product(big_n, false, ps, false, n, work);
        // The predicted covariance is copied into a vector because product takes its first operand
        // as one; the result is P N P.
        product(std::vector<Quad>(ps, ps + nn), false, work.data(), false, n, m);
        for (std::size_t k = 0; k < nn; ++k) out.smoothed_covariances[s * nn + k] = static_cast<double>(ps[k] - m[k]);
    }
    return out;
}

}  // namespace vornak_test
