/*
 * Guards allocation sizes: a product of dimensions is formed with overflow checks and compared
 * with a limit, and a refusal comes back as a message instead of a value.
 */
#include "base/size_limit.hpp"

#include <fmt/format.h>

namespace vornak {

std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> factors) {
    std::uint64_t product = 1;
    // An empty span gives 1; an overflowing step ends the loop even when a later factor is 0, so
    // {2^40, 2^40, 0} gives nothing.
    for (const std::uint64_t f : factors)
        if (__builtin_mul_overflow(product, f, &product)) return std::nullopt;
    return product;
}

std::expected<std::uint64_t, std::string> check_request_size(std::string_view what,
                                                             std::span<const std::uint64_t> factors,
                                                             std::uint64_t limit, std::string_view hint) {
    const auto product = checked_product(factors);
    if (!product)
        return std::unexpected(fmt::format("{} size overflows the safety limit of {} values; {}", what, limit, hint));
    if (*product > limit)
        return std::unexpected(
            fmt::format("{} would hold {} values, above the safety limit of {}; {}", what, *product, limit, hint));
    return *product;
}

}  // namespace vornak
