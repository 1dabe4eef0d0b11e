#include "state_space/left_out.hpp"

namespace vornak::state_space::detail {

bool LeftOut::after_prediction(std::size_t n, const double* values, const std::size_t* columns,
                               const std::size_t* starts, const OrthogonalBuffers& rows, std::size_t cols,
                               std::size_t r, const double* z, double h) {
    if (any) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) sum += values[e] * covariance[columns[e] * n + j];
                product[i * n + j] = sum;
            }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j) {
                double sum = 0.0;
                for (std::size_t e = starts[j]; e < starts[j + 1]; ++e) sum += product[i * n + columns[e]] * values[e];
                covariance[i * n + j] = sum;
                covariance[j * n + i] = sum;
            }
    }
    if (r < n) any = add_left_out(rows, n, cols, r, covariance) || any;
    return any && z && !(seen(n, z) <= kLeftOutSeen * h);
}

void LeftOut::after_update(std::size_t n, const double* z, const double* k, const OrthogonalBuffers& rows,
                           std::size_t r) {
    if (any) {
        // Δ − k gᵀ − g kᵀ + c k kᵀ with g = Δ z and c = zᵀ Δ z; rows and columns of
        // coordinates that the gain does not reach stay as they are.
        const double c = seen(n, z);
        const double* g = seen_part;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                if (k[i] != 0.0 || k[j] != 0.0) covariance[i * n + j] += (c * k[i] * k[j] - k[i] * g[j]) - g[i] * k[j];
    }
    if (r < n) any = add_left_out(rows, n, n + 1, r, covariance) || any;
}

double LeftOut::seen(std::size_t n, const double* z) const {
    for (std::size_t i = 0; i < n; ++i) {
        double sum = -0.0;
        for (std::size_t j = 0; j < n; ++j)
            if (z[j] != 0.0) sum += covariance[i * n + j] * z[j];
        seen_part[i] = sum;
    }
    double c = -0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (z[i] != 0.0) c += z[i] * seen_part[i];
    return c;
}

}  // namespace vornak::state_space::detail
