/*
 * Builds an error's displayed text as a prefix picked by its kind followed by its message, and
 * turns a size-limit refusal into an invalid-parameter error.
 */
#include "state_space/error.hpp"

#include <cstddef>
#include <string_view>

namespace vornak::state_space {

std::string StateSpaceError::display() const {
    // Indexed by Kind's numeric value (InvalidDimension = 0 through NumericalFailure = 7), so the
    // entries must stay in the enum's order.
    static constexpr std::string_view prefixes[] = {
        "invalid dimension: ",
        "invalid parameter: ",
        "non-finite value: ",
        "matrix is not symmetric: ",
        "matrix is not positive semidefinite: ",
        "matrix is not positive definite: ",
        "invalid variance: ",
        "numerical failure: ",
    };
    std::string out(prefixes[static_cast<std::size_t>(kind)]);
    out += message;
    return out;
}

StateSpaceError StateSpaceError::from(const AllocationLimitError& error) {
    return {Kind::InvalidParameter, error.message()};
}

}  // namespace vornak::state_space
