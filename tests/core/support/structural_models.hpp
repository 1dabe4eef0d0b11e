// Small structural models, series and settings shared by the structural tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "structural/fit.hpp"

namespace vornak_test {

inline const std::string kSizeHint =
    "reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
    "state, component or group size)";

inline vornak::structural::VarianceParameter fixed(double v) {
    return vornak::structural::VarianceParameter::fixed(v);
}
inline vornak::structural::VarianceParameter ig(double a, double b) {
    return vornak::structural::VarianceParameter::inverse_gamma(a, b);
}

inline vornak::StructuralFitOptions fit_options(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws,
                                                std::uint64_t thin = 1, std::uint64_t seed = 7) {
    vornak::StructuralFitOptions o;
    o.chains = chains;
    o.warmup = warmup;
    o.draws = draws;
    o.thin = thin;
    o.seed = seed;
    return o;
}

// Level, a seasonal pair and a fixed AR(2) (D = 5): inferred and fixed innovations side
// by side; the AR's innovation is Fixed 0.3 at coordinate 3.
inline vornak::StructuralConfig mixed_config(std::optional<double> student_df) {
    using vornak::Component;
    return {{Component::level("level", ig(2.0, 0.1), 0.0, 4.0),
             Component::seasonal("season", 7.0, 1, ig(3.0, 0.2), 2.0).value(),
             Component::ar("ar", {0.6, -0.2}, fixed(0.3), {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}).value()},
            ig(2.5, 1.0),
            student_df};
}

// 25 values with two missing.
inline std::vector<double> short_series() {
    std::vector<double> y;
    for (int t = 0; t < 25; ++t) y.push_back(std::sin(0.9 * t) + 0.1 * t + (t % 3 == 0 ? 0.4 : -0.2));
    y[4] = std::numeric_limits<double>::quiet_NaN();
    y[17] = std::numeric_limits<double>::quiet_NaN();
    return y;
}

}  // namespace vornak_test
