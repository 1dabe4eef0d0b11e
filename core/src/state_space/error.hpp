// The error of the state-space engine: a kind, shown as a prefix, and a message.
#pragma once

#include <cstddef>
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
    // What the engine's own routes read of a failure; the message is for the user alone.
    enum class Cause : std::uint8_t {
        Other = 0,
        Stopped = 1,           // the run was asked to stop
        UnresolvedSpread = 2,  // an observation would see more of a spread the factors left out than it resolves
        Product = 3,           // an operation's own products failed (a backward conditional, a smoothed
                               // covariance, a draw) on a series the filter answers
    };
    Kind kind = Kind::InvalidParameter;
    std::string message;
    Cause cause = Cause::Other;
    // The observation index an UnresolvedSpread refusal names.
    std::size_t step = 0;

    // The prefix of the kind ("invalid dimension: ", ...) followed by the message.
    std::string display() const;
    // A size-limit refusal as an invalid parameter carrying the refusal's own text.
    static StateSpaceError from(const AllocationLimitError& error);
    // What a run asked to stop reports; whoever asked drops it.
    static StateSpaceError stopped() {
        return {Kind::NumericalFailure, std::string(stop::kStoppedMessage), Cause::Stopped};
    }
    bool is_stop() const { return cause == Cause::Stopped; }

    friend bool operator==(const StateSpaceError&, const StateSpaceError&) = default;
};

template <class T>
using Expected = std::expected<T, StateSpaceError>;

}  // namespace vornak::state_space
