// Prints one hash of the bits of the exp and log1p sweeps, every observation kernel
// of the evaluator and a ChaCha8 stream, on the lane pair the build selects. The
// inputs are made without libm, so two machines (or an x86-64 build and an ARM64
// one under emulation) print the same hash exactly when the kernels agree bit for
// bit. Built and run by scripts/check_toolchains.sh arm64-run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "evaluator/kernels.hpp"

using namespace vornak;
namespace kernels = autodiff::kernels;
using V = simd::f64x2;

namespace {

std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the bytes of every output

void mix(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    for (int i = 0; i < 8; ++i) {
        hash ^= (b >> (8 * i)) & 0xff;
        hash *= 1099511628211ULL;
    }
}

void mix(const std::vector<double>& v) {
    for (const double d : v) mix(d);
}

void mix(V v) {
    mix(v[0]);
    mix(v[1]);
}

// Uniform in [0, 1) from a xorshift generator: integer work only.
std::uint64_t state = 88172645463325252ULL;
double uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
}

}  // namespace

int main() {
    for (double x = -750.0; x <= 712.0; x += 0.00731) mix(simd::exp(V{x, -x}));
    for (double t = 0.0; t <= 1.0; t += 1.0 / 262144.0) mix(simd::log1p_unit(V{t, 1.0 - t}));

    const std::size_t n = 1003, k = 11;
    std::vector<double> eta(n), y(n), ln_y(n), counts(n), flips(n), adjoints(n);
    for (std::size_t i = 0; i < n; ++i) {
        eta[i] = i % 97 == 3 ? 1600.0 * (uniform() - 0.5) : 20.0 * (uniform() - 0.5);
        y[i] = 4.0 * (uniform() - 0.5);
        ln_y[i] = 3.0 * (uniform() - 0.5);
        counts[i] = static_cast<double>(static_cast<int>(8.0 * uniform()));
        flips[i] = uniform() < 0.5 ? -0.0 : 0.0;
        adjoints[i] = uniform() - 0.5;
    }
    std::vector<std::vector<double>> columns(k, std::vector<double>(n));
    std::vector<double> coefs(k);
    std::vector<autodiff::detail::LinearTerm> terms;
    for (std::size_t t = 0; t < k; ++t) {
        coefs[t] = uniform() - 0.5;
        for (double& c : columns[t]) c = uniform() - 0.5;
        terms.push_back({0, columns[t].data()});
    }

    std::vector<double> keep((n + 7) / 8 * 8), work(4 * kernels::kObsBlock), out(n);
    mix(kernels::paired_terms(kernels::StoredPredictor<V>{eta.data()}, y.data(), keep.data(), n,
                              kernels::NormalTerm{0.7}));
    mix(keep);
    mix(kernels::paired_terms(kernels::StoredPredictor<V>{eta.data()}, ln_y.data(), keep.data(), n,
                              kernels::LogNormalTerm{0.7, -0.35}));
    mix(keep);
    mix(kernels::linear_predictor<V>(
        0.25, k, n, out.data(), [&](std::size_t t) { return coefs[t]; }, [&](std::size_t t) { return columns[t].data(); },
        [&](const auto& e) { return kernels::paired_terms(e, y.data(), keep.data(), n, kernels::NormalTerm{0.7}); }));
    mix(out);
    mix(keep);
    mix(kernels::bernoulli_binary_terms<V>(eta.data(), flips.data(), n, keep.data(), work.data()));
    mix(keep);
    kernels::exp_all<V>(eta.data(), n, keep.data(), work.data());
    mix(keep);
    mix(kernels::exponential_log_terms<V>(eta.data(), counts.data(), n, keep.data(), work.data()));
    mix(keep);

    const auto rows = [&](const auto& block) { block(std::size_t{0}, n); };
    for (const double g : {1.5, 1e308}) {
        std::vector<double> pa = adjoints;
        mix(kernels::normal_backward<V>(y.data(), n, g, 0.7, pa.data(), false, rows));
        mix(pa);
    }
    std::vector<double> pa = adjoints;
    kernels::bernoulli_backward<V>(y.data(), -0.75, pa.data(), true, rows);
    kernels::poisson_backward<V>(counts.data(), ln_y.data(), 0.5, pa.data(), false, rows);
    kernels::exponential_backward<V>(counts.data(), ln_y.data(), 2.0, pa.data(), false, rows);
    mix(pa);
    std::vector<double> partials(8 * (k + 1)), sums(k + 1);
    kernels::lane_dots<V>(adjoints.data(), terms.data(), k, true, n, partials.data(), sums.data());
    mix(sums);

    random::ChaCha8 g(12345);
    for (int i = 0; i < 100000; ++i) mix(random::uniform01(g));
    std::printf("%016llx\n", static_cast<unsigned long long>(hash));
}
