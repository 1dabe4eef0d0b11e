// A fitted structural posterior and what is read from it: its consistency check, the
// sampled parameters and their diagnostics, the per-component history of the training
// period, and the flat path families of its forecasts.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sampler/diagnostics.hpp"
#include "sampler/sampler.hpp"
#include "structural/config.hpp"

namespace vornak {

namespace structural {

// One retained Gibbs draw.
struct StructuralDraw {
    std::vector<double> variances;       // D innovation variances in state order, fixed ones included
    double observation_variance = 0.0;   // σ², the noise scale (without Student-t weights)
    std::vector<double> terminal_state;  // D: the state at the last training time
    // n + 1 states of D entries when the fit kept them: index 0 is the state one step
    // before the first observation, index t + 1 the state at observation time t.
    std::optional<std::vector<std::vector<double>>> states;

    friend bool operator==(const StructuralDraw&, const StructuralDraw&) = default;
};

// A vector whose sizing leaves its doubles unwritten: a path family sized before the
// simulation is first written (and its pages first touched) by the chain task that
// fills its slice, in parallel, instead of being zeroed serially first. Every value is
// written before a forecast returns.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PathValues = std::vector<double, DefaultInitAllocator<double>>;

// Simulated futures of every draw, each family flat and indexed [chain][draw][step][…]:
// value (c, d, s, i) of a family of width w sits at ((c·draws + d)·steps + s)·w + i.
struct StructuralPaths {
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;            // per chain
    std::uint64_t steps = 0;
    std::uint64_t dimension = 0;        // D, the width of `states`
    std::uint64_t component_count = 0;  // C, the width of `components`
    PathValues states;                   // the state at each step (D)
    PathValues components;               // each component's contribution to the mean (C)
    PathValues means;                    // the conditional mean μ (1)
    PathValues observations;             // the simulated observation y (1)
    PathValues cumulative_observations;  // the running sum of y from the first step (1)

    friend bool operator==(const StructuralPaths&, const StructuralPaths&) = default;
};

struct StructuralPosterior {
    StructuralConfig config;                          // the configuration of the fit
    std::vector<std::vector<StructuralDraw>> chains;  // chain order, iteration order
    std::vector<std::vector<double>> training_rows;   // the n observation rows (D entries each) of the fit

    // The first inconsistency: configuration, chain and row dimensions, sizes, then
    // every draw against the configuration.
    Expected<void> validate() const;
    // The variance names, "observation_variance", then "terminal_state[j]" (2D + 1 names).
    std::vector<std::string> parameter_names() const;
    // [chain][draw][parameter] in the order of parameter_names.
    ChainDraws parameter_samples() const;
    DiagnosticsReport diagnostics() const;
    // chains × draws × n × C, flat: per training time, each component's contribution
    // Σ_i row_t[o + i]·states[t + 1][o + i]. Needs the states of every draw.
    Expected<std::vector<double>> historical_components() const;

    // Posterior-predictive paths of every draw, `steps` steps past the training period;
    // chain c simulates with the generator of chain_seed(seed, "FRCST_ST", c). (Defined
    // with the forecasts.)
    Expected<StructuralPaths> forecast(std::uint64_t steps, Design design, std::uint64_t seed) const;

    // The posterior document and its reader. (Defined with the JSON artifacts.)
    Expected<std::string> to_json() const;
    static Expected<StructuralPosterior> from_json(std::string_view text);

    friend bool operator==(const StructuralPosterior&, const StructuralPosterior&) = default;
};

}  // namespace structural

using structural::StructuralDraw;
using structural::StructuralPaths;
using structural::StructuralPosterior;

}  // namespace vornak
