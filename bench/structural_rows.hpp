// The per-time-rows structural shape of the state-space and structural benchmarks: a
// level (process variance 0.1), an AR(2) without innovation (φ = 1.45, −0.475, roots 0.95
// and 0.5, started away from zero so that its decay is in the data) and 16 static
// coefficients on regressors near 100, observation variance 1. One simulation of the
// longest series and of the regressors of a horizon after it: a shorter series is its
// prefix, so every case sees the same values.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace vornak::bench_models {

inline constexpr std::size_t kRowsRegressors = 16;
inline constexpr std::size_t kRowsLongest = 1'600;
inline constexpr std::size_t kRowsHorizon = 10;

struct RowsSimulation {
    std::vector<double> regressors;  // (kRowsLongest + kRowsHorizon) × kRowsRegressors, time by time
    std::vector<double> y;           // kRowsLongest
};

inline const RowsSimulation& rows_simulation() {
    static const RowsSimulation simulation = [] {
        std::mt19937_64 rng(41);
        std::normal_distribution<double> normal;
        RowsSimulation s;
        s.regressors.resize((kRowsLongest + kRowsHorizon) * kRowsRegressors);
        for (double& x : s.regressors) x = 100.0 * (1.0 + 0.3 * normal(rng));
        std::vector<double> beta(kRowsRegressors);
        for (double& b : beta) b = 0.05 * normal(rng);
        double level = 10.0, ar = 8.0, ar_lag = 6.0;
        s.y.resize(kRowsLongest);
        for (std::size_t t = 0; t < kRowsLongest; ++t) {
            level += std::sqrt(0.1) * normal(rng);
            const double next = 1.45 * ar - 0.475 * ar_lag;
            ar_lag = ar;
            ar = next;
            double mean = level + ar;
            for (std::size_t j = 0; j < kRowsRegressors; ++j)
                mean += beta[j] * s.regressors[t * kRowsRegressors + j];
            s.y[t] = mean + normal(rng);
        }
        return s;
    }();
    return simulation;
}

}  // namespace vornak::bench_models
