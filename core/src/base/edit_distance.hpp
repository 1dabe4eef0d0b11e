// Levenshtein distance over any two sequences of comparable elements (bytes for
// data keys, Unicode code points for parameter names), kept in one row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vornak {

template <class A, class B>
std::size_t levenshtein_distance(const A& a, const B& b) {
    const std::size_t n = std::size(b);
    std::vector<std::size_t> row(n + 1);
    for (std::size_t j = 0; j <= n; ++j) row[j] = j;
    std::size_t i = 0;
    for (const auto& ai : a) {
        std::size_t diagonal = row[0];
        row[0] = ++i;
        std::size_t j = 0;
        for (const auto& bj : b) {
            const std::size_t above = row[j + 1];
            row[j + 1] = std::min({above + 1, row[j] + 1, diagonal + (ai == bj ? 0u : 1u)});
            diagonal = above;
            ++j;
        }
    }
    return row[n];
}

}  // namespace vornak
