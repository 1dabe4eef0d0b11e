// Helpers shared by the state-space sources: error construction, finiteness scans and
// the one summation order (index order from -0.0) every sum of products follows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "state_space/error.hpp"

namespace vornak::state_space::detail {

using numerics::all_finite;

inline std::unexpected<StateSpaceError> fail(StateSpaceError::Kind kind, std::string message) {
    return std::unexpected(StateSpaceError{kind, std::move(message)});
}

// "{label} has {actual} entries; expected {expected}".
inline std::unexpected<StateSpaceError> length_error(std::string_view label, std::uint64_t actual,
                                                     std::uint64_t expected) {
    return fail(StateSpaceError::Kind::InvalidDimension,
                fmt::format("{} has {} entries; expected {}", label, actual, expected));
}

inline bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Σ_j x_j·y_j over j < len, in index order from -0.0.
inline double dot(const double* x, const double* y, std::size_t len) {
    double s = -0.0;
    for (std::size_t j = 0; j < len; ++j) s += x[j] * y[j];
    return s;
}

}  // namespace vornak::state_space::detail
