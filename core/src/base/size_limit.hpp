// The request-size rule: a product of dimensions formed left to right is refused
// before anything of that size is allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornak {

// Product of the factors from 1, left to right; nothing when a step overflows 64 bits.
std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> factors);

// The product when it is at most `limit`; otherwise the message
// "{what} would hold {n} values, above the safety limit of {limit}; {hint}" or, when the
// product does not fit in 64 bits, "{what} size overflows the safety limit of {limit} values; {hint}".
std::expected<std::uint64_t, std::string> check_request_size(std::string_view what,
                                                             std::span<const std::uint64_t> factors,
                                                             std::uint64_t limit, std::string_view hint);

inline std::expected<std::uint64_t, std::string> check_request_size(std::string_view what,
                                                                    std::initializer_list<std::uint64_t> factors,
                                                                    std::uint64_t limit, std::string_view hint) {
    return check_request_size(what, std::span<const std::uint64_t>(factors.begin(), factors.size()), limit, hint);
}

}  // namespace vornak
