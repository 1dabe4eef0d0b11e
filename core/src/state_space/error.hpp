// The error of the state-space engine: a kind, shown as a prefix, and a message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/stop.hpp"
#include "forecast/common.hpp"

namespace vornak::state_space {

// A failure of the state-space engine: a kind and the message shown after its prefix.
struct StateSpaceError {
    enum class Kind : std::uint8_t {
        InvalidDimension = 0,
        InvalidParameter = 1,
        NonFiniteValue = 2,
        NotSymmetric = 3,
        NotPositiveSemidefinite = 4,
        NotPositiveDefinite = 5,
        InvalidVariance = 6,
        NumericalFailure = 7,
    };
    Kind kind = Kind::InvalidParameter;
    std::string message;

    // The prefix of the kind ("invalid dimension: ", ...) followed by the message.
    std::string display() const;
    // A size-limit refusal as an invalid parameter carrying the refusal's own text.
    static StateSpaceError from(const AllocationLimitError& error);
    // What a run asked to stop reports; whoever asked drops it.
    static StateSpaceError stopped() { return {Kind::NumericalFailure, std::string(stop::kStoppedMessage)}; }

    friend bool operator==(const StateSpaceError&, const StateSpaceError&) = default;
};

template <class T>
using Expected = std::expected<T, StateSpaceError>;

}  // namespace vornak::state_space
