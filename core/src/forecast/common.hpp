// What every forecasting sampler shares: the forecasting error with its three kinds,
// the inverse-gamma variance prior, the record of one forecast quantile, the
// iteration plan with its size guard, the parallel chain runners and their seeding,
// forecast-path layout and summaries, small dense Cholesky helpers, the inverse-gamma
// conditional draw and the minimum-data check.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "base/random.hpp"
#include "base/seeding.hpp"
#include "base/stop.hpp"

namespace vornak {

// The error of the conjugate forecasting models. The kind numbers are part of the
// Python interface, hence explicit. `message()` is what the user reads.
struct BayesianForecastError {
    enum class Kind : std::uint8_t {
        InvalidConfiguration = 0,  // arguments, configuration and size limits
        InvalidObservations = 1,   // the observed series
        NumericalFailure = 2,      // sampling and simulation
    };
    Kind kind = Kind::InvalidConfiguration;
    std::string text;  // the message without its kind prefix

    static BayesianForecastError invalid_configuration(std::string text) {
        return {Kind::InvalidConfiguration, std::move(text)};
    }
    static BayesianForecastError invalid_observations(std::string text) {
        return {Kind::InvalidObservations, std::move(text)};
    }
    static BayesianForecastError numerical_failure(std::string text) {
        return {Kind::NumericalFailure, std::move(text)};
    }
    // What a run asked to stop reports; whoever asked drops it.
    static BayesianForecastError stopped() { return numerical_failure(std::string(stop::kStoppedMessage)); }

    // The kind's prefix followed by the text.
    std::string message() const;
    friend bool operator==(const BayesianForecastError&, const BayesianForecastError&) = default;
};

// One requested quantile of a family of forecast paths.
struct ForecastQuantile {
    double probability = 0.0;   // p in [0, 1], as requested
    std::vector<double> values; // the p-quantile at each forecast step
    friend bool operator==(const ForecastQuantile&, const ForecastQuantile&) = default;
};

namespace forecast_common {
// One simulated path: one value per forecast step.
using Path = std::vector<double>;
// A path family: chains x draws x horizon.
using PathFamily = std::vector<std::vector<Path>>;
}  // namespace forecast_common

namespace bayesian_forecast {

// Not NaN, not infinite and above zero: positive subnormals pass, both zeros fail.
constexpr bool finite_positive(double x) { return x > 0.0 && x < std::numeric_limits<double>::infinity(); }

// The shape and scale of a variance prior labelled `label` ("process-variance prior"),
// shape first; a failure is an InvalidConfiguration naming the label.
std::expected<void, BayesianForecastError> check_variance_prior(std::string_view label, double shape, double scale);

// Variance prior with density proportional to x^(-shape-1) exp(-scale / x).
class InverseGammaPrior {
public:
    static std::expected<InverseGammaPrior, BayesianForecastError> create(double shape, double scale);

    double shape() const { return shape_; }
    double scale() const { return scale_; }

private:
    InverseGammaPrior(double shape, double scale) : shape_(shape), scale_(scale) {}
    double shape_;  // a
    double scale_;  // b
};

// Shape and scale of an inverse-gamma prior as a configuration carries it, unchecked.
struct InverseGammaParameters {
    double shape = 0.0;  // a
    double scale = 0.0;  // b
};

}  // namespace bayesian_forecast

// Values a forecasting posterior, forecast or working buffer may hold.
inline constexpr std::uint64_t forecast_size_limit = 25'000'000;

// A refused size: what would have been materialised, and why it was refused.
struct AllocationLimitError {
    enum class Kind : std::uint8_t {
        Overflow,  // the size does not fit in 64 bits
        Exceeded,  // the size is above the limit
    };
    Kind kind = Kind::Exceeded;
    std::uint64_t size = 0;                     // values that would be materialised (Exceeded only)
    std::string_view label;                     // static text naming the object, e.g. "local-level fit"
    std::uint64_t limit = forecast_size_limit;  // the limit that applies

    // The product of `factors` taken left to right when it is at most `limit`; a
    // product equal to the limit passes. `label` must outlive the error (static text).
    static std::expected<std::uint64_t, AllocationLimitError> check(std::string_view label,
                                                                    std::span<const std::uint64_t> factors,
                                                                    std::uint64_t limit = forecast_size_limit);
    static std::expected<std::uint64_t, AllocationLimitError> check(std::string_view label,
                                                                    std::initializer_list<std::uint64_t> factors,
                                                                    std::uint64_t limit = forecast_size_limit) {
        return check(label, std::span<const std::uint64_t>(factors.begin(), factors.size()), limit);
    }

    std::string message() const;
    // The error a model reports for it: an InvalidConfiguration carrying the whole message.
    BayesianForecastError to_forecast_error() const {
        return BayesianForecastError::invalid_configuration(message());
    }
    friend bool operator==(const AllocationLimitError&, const AllocationLimitError&) = default;
};

// The iteration plan of one fit. Iteration i of a chain (0-based) is retained when
// i >= warmup and (i - warmup + 1) is a multiple of thinning, so exactly `draws`
// iterations are kept, the last being total - 1.
class GibbsSchedule {
public:
    static std::expected<GibbsSchedule, BayesianForecastError> create(std::uint64_t chains, std::uint64_t warmup,
                                                                      std::uint64_t draws, std::uint64_t thinning);

    std::uint64_t chains() const { return chains_; }
    std::uint64_t warmup() const { return warmup_; }
    std::uint64_t draws() const { return draws_; }
    std::uint64_t thinning() const { return thinning_; }
    std::uint64_t total() const { return total_; }

    bool retains(std::uint64_t iteration) const {
        return iteration >= warmup_ && (iteration - warmup_ + 1) % thinning_ == 0;
    }

    // Refuses a fit whose retained draws (chains x draws x per-draw sizes) or whose
    // working buffer (product of the working sizes) exceeds the forecasting limit; the
    // working sizes are examined only when the draws passed.
    std::expected<void, AllocationLimitError> check_fit_size(std::string_view label,
                                                             std::span<const std::uint64_t> per_draw,
                                                             std::span<const std::uint64_t> working) const;
    std::expected<void, AllocationLimitError> check_fit_size(std::string_view label,
                                                             std::initializer_list<std::uint64_t> per_draw,
                                                             std::initializer_list<std::uint64_t> working) const {
        return check_fit_size(label, std::span<const std::uint64_t>(per_draw.begin(), per_draw.size()),
                              std::span<const std::uint64_t>(working.begin(), working.size()));
    }

private:
    GibbsSchedule(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws, std::uint64_t thinning)
        : chains_(chains), warmup_(warmup), draws_(draws), thinning_(thinning), total_(warmup + draws * thinning) {}

    std::uint64_t chains_;    // independent chains, >= 1
    std::uint64_t warmup_;    // discarded iterations at the start of each chain
    std::uint64_t draws_;     // retained draws per chain, >= 1
    std::uint64_t thinning_;  // spacing of retained iterations, >= 1
    std::uint64_t total_;     // iterations per chain: warmup + draws * thinning
};

namespace forecast_common {

// The N paths one posterior draw simulates, in the model's order.
template <std::size_t N>
using DrawPaths = std::array<Path, N>;
// A forecast before splitting: per chain, per posterior draw, N paths.
template <std::size_t N>
using RawForecast = std::vector<std::vector<DrawPaths<N>>>;

// The stream of a Gibbs chain's start values, derived from the chain's own seed.
inline constexpr std::uint64_t start_tag = seeding::tag("START_PT");

// The start generator of chain `chain` of a fit seeded with `seed` under `tag`; it
// serves the chain's start values and nothing else.
inline random::ChaCha8 start_generator(std::uint64_t seed, std::uint64_t tag, std::uint64_t chain) {
    return random::ChaCha8(seeding::stream_seed(seeding::chain_seed(seed, tag, chain), start_tag));
}

// ---------------------------------------------------------------- start values

// Uniform on [-2, 2): the mantissa of one 64-bit output under the exponent of 1.0,
// minus 1, then f * 4 - 2 as two rounded operations (no fused multiply-add).
template <random::Generator G>
double uniform_start_offset(G& g) {
    for (;;) {
        const double f = std::bit_cast<double>(0x3FF0000000000000ULL | (g.next_u64() >> 12)) - 1.0;
        const double scaled = f * 4.0;
        const double u = scaled - 2.0;
        if (u < 2.0) return u;
    }
}

// A start value for a variance with an inverse-gamma(shape, scale) prior: the prior
// mode scale / (shape + 1) times exp(u) for a fresh offset u, or the mode itself when
// that product is not finite and strictly positive.
template <random::Generator G>
double variance_start_value(G& g, double shape, double scale) {
    const double mode = scale / (shape + 1.0);
    const double start = mode * std::exp(uniform_start_offset(g));
    return bayesian_forecast::finite_positive(start) ? start : mode;
}

// ---------------------------------------------------------------- chain runners
// Every runner carries the caller's stop flag (base/stop.hpp) into its tasks. Chain
// and path loops read it once per sweep, draw or path and give up with the model
// error's E::stopped(); tasks not yet started when it is raised do not start.

namespace detail {

template <class T>
struct ExpectedTraits : std::false_type {};
template <class T, class E>
struct ExpectedTraits<std::expected<T, E>> : std::true_type {
    using value_type = T;
    using error_type = E;
};

// The types of a chain task, which returns std::expected<Value, Error>, and of the
// collected values of all its indices.
template <class Task>
struct TaskTypes {
    using Out = std::invoke_result_t<Task&, std::size_t>;
    static_assert(ExpectedTraits<Out>::value, "a chain task returns std::expected");
    using Value = typename ExpectedTraits<Out>::value_type;
    using Error = typename ExpectedTraits<Out>::error_type;
    using Result = std::expected<std::vector<Value>, Error>;
};

// Calls body(i) for i = 0 ... count - 1, each index in a task of its own (simple
// partitioner, grain 1), in the arena of the caller: inside a batch cell that is the
// cell's dedicated pool. Each task works under the caller's stop flag.
template <class Body>
void for_each_index(std::size_t count, Body&& body) {
    const stop::Flag* flag = stop::current();
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            const stop::Scope scope(flag);
            for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::simple_partitioner{});
}

template <class E>
auto stopped() {
    return std::unexpected(E::stopped());
}

// Runs task(0) ... task(count - 1) as parallel tasks of the caller's pool, one index
// per task, and returns their values in index order or the first error recorded.
// After an error, tasks not yet started are skipped; running ones finish.
template <class Task>
auto collect_parallel(std::size_t count, Task& task) {
    using Types = TaskTypes<Task>;
    std::vector<std::optional<typename Types::Value>> results(count);
    std::mutex slot_lock;  // guards first_error only
    std::optional<typename Types::Error> first_error;
    std::atomic<bool> failed{false};
    for_each_index(count, [&](std::size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        typename Types::Out out = stop::requested() ? typename Types::Out(stopped<typename Types::Error>()) : task(i);
        if (out) {
            results[i].emplace(std::move(*out));
            return;
        }
        // A blocking lock: an error that merely found the slot busy must not be lost,
        // or a lone failing chain could vanish and the call succeed without its draws.
        // The error is stored before the flag is raised, so a skipped task always
        // implies a recorded error.
        {
            const std::lock_guard guard(slot_lock);
            if (!first_error) first_error.emplace(std::move(out.error()));
        }
        failed.store(true, std::memory_order_relaxed);
    });

    using Result = typename Types::Result;
    if (first_error) return Result(std::unexpect, std::move(*first_error));
    std::vector<typename Types::Value> values;
    values.reserve(count);
    for (auto& r : results) {
        assert(r.has_value() && "a chain was skipped without a recorded error");
        values.push_back(std::move(r.value()));
    }
    return Result(std::move(values));
}

// Runs task(0) ... task(count - 1) as parallel tasks of the caller's pool, one index
// per task, each to its own end or its own error in a slot of its own, and returns
// their values in index order or the error of the lowest index that failed. No task
// waits on or stops another, so which error is reported never depends on timing.
template <class Task>
auto collect_every(std::size_t count, Task& task) {
    using Types = TaskTypes<Task>;
    std::vector<std::optional<typename Types::Out>> slots(count);
    for_each_index(count, [&](std::size_t i) {
        if (stop::requested())
            slots[i].emplace(stopped<typename Types::Error>());
        else
            slots[i].emplace(task(i));
    });

    using Result = typename Types::Result;
    for (auto& slot : slots)
        if (!*slot) return Result(std::unexpect, std::move(slot->error()));
    std::vector<typename Types::Value> values;
    values.reserve(count);
    for (auto& slot : slots) values.push_back(std::move(**slot));
    return Result(std::move(values));
}

// Chain c's task: chain_fn(c, a ChaCha8 generator seeded with chain_seed(seed, tag, c)).
template <class ChainFn>
auto seeded_chain(std::uint64_t seed, std::uint64_t tag, ChainFn& chain_fn) {
    return [&chain_fn, seed, tag](std::size_t c) {
        random::ChaCha8 gen(seeding::chain_seed(seed, tag, c));
        return std::invoke(chain_fn, static_cast<std::uint64_t>(c), gen);
    };
}

}  // namespace detail

// Runs chains 0 ... chains - 1 in parallel on the caller's pool. Chain c receives its
// index and a ChaCha8 generator seeded with chain_seed(seed, tag, c) and returns
// std::expected<std::vector<Draw>, E>; the result is the chains in index order or the
// first error recorded. Results depend only on the seeds, never on the thread count.
template <class ChainFn>
auto run_chains(std::uint64_t chains, std::uint64_t seed, std::uint64_t tag, ChainFn&& chain_fn) {
    auto task = detail::seeded_chain(seed, tag, chain_fn);
    return detail::collect_parallel(static_cast<std::size_t>(chains), task);
}

// As run_chains, but every chain runs to its end or to its own error, and a failed
// call reports the error of the lowest-numbered failing chain: the same error on any
// pool and in any timing, at the cost of no early stop.
template <class ChainFn>
auto run_all_chains(std::uint64_t chains, std::uint64_t seed, std::uint64_t tag, ChainFn&& chain_fn) {
    auto task = detail::seeded_chain(seed, tag, chain_fn);
    return detail::collect_every(static_cast<std::size_t>(chains), task);
}

// A Gibbs fit: per chain, state = start(start generator), where the start generator
// is seeded from the chain seed and "START_PT" and serves nothing else; then `total`
// sweeps, sweep(state, chain generator) -> std::expected<Draw, E>, keeping the draws
// the schedule retains. start returns std::expected<State, E>.
template <class StartFn, class SweepFn>
auto run_gibbs_chains(const GibbsSchedule& schedule, std::uint64_t seed, std::uint64_t tag, StartFn&& start,
                      SweepFn&& sweep) {
    using StartOut = std::invoke_result_t<StartFn&, random::ChaCha8&>;
    static_assert(detail::ExpectedTraits<StartOut>::value, "the start function returns std::expected");
    using State = typename detail::ExpectedTraits<StartOut>::value_type;
    using E = typename detail::ExpectedTraits<StartOut>::error_type;
    using SweepOut = std::invoke_result_t<SweepFn&, State&, random::ChaCha8&>;
    static_assert(detail::ExpectedTraits<SweepOut>::value, "the sweep function returns std::expected");
    static_assert(std::same_as<typename detail::ExpectedTraits<SweepOut>::error_type, E>,
                  "start and sweep share the model's error type");
    using Draw = typename detail::ExpectedTraits<SweepOut>::value_type;

    return run_chains(schedule.chains(), seed, tag,
                      [&](std::uint64_t c, random::ChaCha8& gen) -> std::expected<std::vector<Draw>, E> {
                          random::ChaCha8 start_gen = start_generator(seed, tag, c);
                          StartOut state = std::invoke(start, start_gen);
                          if (!state) return std::unexpected(std::move(state.error()));
                          std::vector<Draw> draws;
                          draws.reserve(static_cast<std::size_t>(schedule.draws()));
                          const stop::Flag* flag = stop::current();
                          for (std::uint64_t i = 0; i < schedule.total(); ++i) {
                              if (stop::requested(flag)) return detail::stopped<E>();
                              SweepOut draw = std::invoke(sweep, *state, gen);
                              if (!draw) return std::unexpected(std::move(draw.error()));
                              if (schedule.retains(i)) draws.push_back(std::move(*draw));
                          }
                          return draws;
                      });
}

namespace detail {
// A per-draw function either takes (position, draw, generator) or, when its messages
// name the chain, (chain, position, draw, generator).
template <class DrawFn, class Draw>
inline constexpr bool takes_chain_index =
    std::is_invocable_v<DrawFn&, std::uint64_t, std::uint64_t, const Draw&, random::ChaCha8&>;
template <class DrawFn, class Draw, bool = takes_chain_index<DrawFn, Draw>>
struct DrawResult {
    using type = std::invoke_result_t<DrawFn&, std::uint64_t, std::uint64_t, const Draw&, random::ChaCha8&>;
};
template <class DrawFn, class Draw>
struct DrawResult<DrawFn, Draw, false> {
    using type = std::invoke_result_t<DrawFn&, std::uint64_t, const Draw&, random::ChaCha8&>;
};
}  // namespace detail

// Posterior-predictive simulation: chain c of `posterior` runs as a parallel task with
// a generator seeded by chain_seed(seed, tag, c), calling per_draw(position, draw,
// generator) -> std::expected<Paths, E> (or per_draw(c, position, draw, generator))
// for its draws in order. The result keeps chain and draw order; the first error
// recorded fails the call.
template <class Draw, class DrawFn>
auto simulate_draws(const std::vector<std::vector<Draw>>& posterior, std::uint64_t seed, std::uint64_t tag,
                    DrawFn&& per_draw) {
    using Out = typename detail::DrawResult<DrawFn, Draw>::type;
    static_assert(detail::ExpectedTraits<Out>::value, "the per-draw function returns std::expected");
    using Paths = typename detail::ExpectedTraits<Out>::value_type;
    using E = typename detail::ExpectedTraits<Out>::error_type;

    auto task = [&](std::size_t c) -> std::expected<std::vector<Paths>, E> {
        random::ChaCha8 gen(seeding::chain_seed(seed, tag, c));
        const auto& chain = posterior[c];
        std::vector<Paths> paths;
        paths.reserve(chain.size());
        const stop::Flag* flag = stop::current();
        for (std::size_t d = 0; d < chain.size(); ++d) {
            if (stop::requested(flag)) return detail::stopped<E>();
            Out out = [&] {
                if constexpr (detail::takes_chain_index<DrawFn, Draw>)
                    return std::invoke(per_draw, static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(d),
                                       chain[d], gen);
                else
                    return std::invoke(per_draw, static_cast<std::uint64_t>(d), chain[d], gen);
            }();
            if (!out) return std::unexpected(std::move(out.error()));
            paths.push_back(std::move(*out));
        }
        return paths;
    };
    return detail::collect_parallel(posterior.size(), task);
}

// The N path families of a forecast, family k holding path k of every draw in chain
// and draw order. The path buffers are moved, not copied.
template <std::size_t N>
std::array<PathFamily, N> split_paths(RawForecast<N>&& forecast) {
    std::array<PathFamily, N> families;
    for (auto& family : families) family.resize(forecast.size());
    for (std::size_t c = 0; c < forecast.size(); ++c) {
        for (auto& family : families) family[c].reserve(forecast[c].size());
        for (auto& draw : forecast[c])
            for (std::size_t k = 0; k < N; ++k) families[k][c].push_back(std::move(draw[k]));
    }
    forecast.clear();
    return families;
}

// ---------------------------------------------------------------- path summaries

// The horizon of a family after checking, over the whole family, that every chain
// holds a path and all paths share the first path's non-zero length, and only then
// that every value is finite.
std::expected<std::uint64_t, BayesianForecastError> validate_paths(const PathFamily& family);

// Per step, the mean of the pooled values (chain by chain, path by path), shifted by
// the first value and scaled so that huge values neither overflow nor cancel.
std::expected<std::vector<double>, BayesianForecastError> path_means(const PathFamily& family);

// Per step, linear interpolation between the order statistics of the pooled values at
// position p (n - 1), for each probability in the order given.
std::expected<std::vector<ForecastQuantile>, BayesianForecastError> path_quantiles(
    const PathFamily& family, std::span<const double> probabilities);

// Key whose signed order is the IEEE 754 total order of doubles: negative NaN below
// -inf, -0 below +0, positive NaN above +inf. Sorts and pivot choices compare by it,
// so that a NaN or a signed zero lands in the same place on every machine.
constexpr std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
// Sorts ascending by total_order_key; values of equal key are identical bits, so the
// result is the same as a stable sort's.
void sort_total_order(std::span<double> values);

// Where the p-quantile of n >= 1 sorted values lies: at position p (n - 1), the last
// value when that reaches n - 1, else between value `lower` and the next one, a
// `fraction` of the way.
struct QuantilePosition {
    std::size_t lower = 0;  // j = floor(p (n - 1)), or n - 1 for the last value
    double fraction = 0.0;  // p (n - 1) - j
    bool last = false;      // the quantile is the last value itself
};
QuantilePosition quantile_position(std::size_t n, double p);

// The value a `fraction` of the way from `lower` to `upper`, from the nearer of the
// two; as a weighted sum when their gap overflows.
double interpolate(double lower, double upper, double fraction);

// The p-quantile of n >= 1 values sorted by total_order_key, by the two rules above.
// Every quantile of the system, native or requested from Python, goes through them.
double interpolate(std::span<const double> sorted, double p);

// Running totals of every path, from 0.0 in step order; any shape is accepted.
std::expected<PathFamily, BayesianForecastError> cumulative_paths(const PathFamily& family);

// ---------------------------------------------------------------- dense helpers
// Matrices are n x n, row-major. Size mismatches are programming errors and throw
// std::invalid_argument.

// Writes the lower triangle of the Cholesky factor of A into `factor`, reading only
// A's lower triangle and leaving the buffer's upper entries untouched. Fails at the
// first pivot that is not finite and strictly positive (the buffer then holds the
// partial factor).
[[nodiscard]] bool cholesky_into(std::span<const double> a, std::size_t n, std::span<double> factor);
// The same, reading `flag` (null: none) before each block of rows, with the same bits: at
// 1,000 coordinates the factor takes a quarter of a second. False also when asked to
// stop, the buffer then holding the rows before the block; the caller tells the two
// apart by the flag.
[[nodiscard]] bool cholesky_into(std::span<const double> a, std::size_t n, std::span<double> factor,
                                 const stop::Flag* flag);

// The factor with zeros above the diagonal, or nothing when A is not positive definite.
std::optional<std::vector<double>> cholesky(std::span<const double> a, std::size_t n);

// x with L x = b (forward substitution); the diagonal is not tested.
std::vector<double> solve_lower(std::span<const double> factor, std::size_t n, std::span<const double> b);

// x with L' x = b (back substitution); the diagonal is not tested.
std::vector<double> solve_lower_transpose(std::span<const double> factor, std::size_t n, std::span<const double> b);
// The same in place: `x` holds b on entry and the solution on return; allocates nothing.
void solve_lower_transpose_in_place(std::span<const double> factor, std::size_t n, std::span<double> x);

// ---------------------------------------------------------------- conjugate draws

// Gamma variates with a fixed shape a and scale theta, the constants of the method
// computed once; each draw is bit for bit random::gamma(g, a, theta).
class GammaSource {
public:
    GammaSource(double shape, double scale)
        : shape_(shape),
          scale_(scale),
          d_((shape < 1.0 ? shape + 1.0 : shape) - 1.0 / 3.0),
          c_(1.0 / std::sqrt(9.0 * d_)),
          inv_shape_(1.0 / shape) {}

    double shape() const { return shape_; }
    double scale() const { return scale_; }

    template <random::Generator G>
    double draw(G& g) const {
        if (shape_ == 1.0) return scale_ * random::standard_exponential(g);
        if (shape_ > 1.0) return random::detail::gamma_marsaglia_tsang(g, d_, c_) * scale_;
        const double u0 = random::open_uniform(g);
        const double y = random::detail::gamma_marsaglia_tsang(g, d_, c_) * scale_;
        return y * std::pow(u0, inv_shape_);
    }

private:
    double shape_;      // a
    double scale_;      // theta
    double d_;          // a - 1/3, or (a + 1) - 1/3 below shape 1
    double c_;          // 1 / sqrt(9 d)
    double inv_shape_;  // 1 / a, the power of the boosting uniform below shape 1
};

// The gamma source behind an inverse-gamma(shape, scale) full conditional: the variance
// draw is 1 / g for g from the source with the given shape and scale 1 / `scale`.
std::expected<GammaSource, BayesianForecastError> inverse_gamma_conditional(double shape, double scale);

// A variance drawn as 1 / g, g from inverse_gamma_conditional(shape, scale), refused
// unless finite and strictly positive.
std::expected<double, BayesianForecastError> draw_inverse_gamma_variance(random::ChaCha8& gen, double shape,
                                                                         double scale);

// ---------------------------------------------------------------- data checks

// The number of finite observations, or an InvalidObservations error when it is below
// max(minimum, 1); `label` names the fit ("local-level").
std::expected<std::uint64_t, BayesianForecastError> require_finite_observations(std::span<const double> observations,
                                                                                std::uint64_t minimum,
                                                                                std::string_view label);

// A variance prior with the label its errors carry ("level-variance prior").
struct LabelledVariancePrior {
    std::string_view label;
    const bayesian_forecast::InverseGammaParameters* prior;
};

// The schedule and finite-observation count of a state-space Gibbs fit that passed its checks.
struct CheckedStateFit {
    GibbsSchedule schedule;
    std::uint64_t finite_observations;  // number of finite entries of y
};

// The checks the state-space Gibbs fits share once their own settings passed, in the
// order their errors are reported: each variance prior, the schedule, no infinite
// observation, then at least `minimum` finite observations (`label` names the fit).
std::expected<CheckedStateFit, BayesianForecastError> check_state_fit(
    std::initializer_list<LabelledVariancePrior> priors, std::uint64_t chains, std::uint64_t warmup,
    std::uint64_t draws, std::uint64_t thinning, std::span<const double> y, std::uint64_t minimum,
    std::string_view label);

// What every posterior-predictive forecast checks first: a positive horizon, a draw in
// every chain, and families x draws x horizon values within the forecasting limit,
// refused as `label` ("local-level forecast").
std::expected<void, BayesianForecastError> check_forecast_request(std::span<const std::size_t> chain_draws,
                                                                  std::uint64_t families, std::uint64_t horizon,
                                                                  std::string_view label);
template <class Draw>
std::expected<void, BayesianForecastError> check_forecast_request(const std::vector<std::vector<Draw>>& chains,
                                                                  std::uint64_t families, std::uint64_t horizon,
                                                                  std::string_view label) {
    std::vector<std::size_t> sizes;
    sizes.reserve(chains.size());
    for (const auto& chain : chains) sizes.push_back(chain.size());
    return check_forecast_request(sizes, families, horizon, label);
}

}  // namespace forecast_common

}  // namespace vornak
