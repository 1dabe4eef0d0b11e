// Convergence diagnostics of Markov-chain draws (rank-normalised split R-hat, bulk and
// tail ESS, MCSE, HDI), aggregates of sampler telemetry, and the summary table users read.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sampler/sampler.hpp"

namespace vornak {

// One parameter's summary; NaN marks a statistic that cannot be formed.
struct ParamDiagnostics {
    std::string name;
    double mean = 0.0;       // posterior mean over all chains and draws
    double std = 0.0;        // sample standard deviation, divisor count - 1
    double hdi_3 = 0.0;      // lower end of the 94% highest-density interval
    double hdi_97 = 0.0;     // upper end of the 94% highest-density interval
    double ess_bulk = 0.0;   // ESS of the rank-normalised split chains
    double ess_tail = 0.0;   // min of the 5% and 95% quantile-indicator ESS
    double r_hat = 0.0;      // max of bulk and folded rank-normalised split R-hat
    double mcse_mean = 0.0;  // std / sqrt(ESS of the raw split chains)
};

struct DiagnosticsReport {
    std::vector<ParamDiagnostics> params;  // one per parameter name, in name order
    std::vector<double> accept_rates;      // per chain, as the caller passed them (may be empty)
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;  // draws of the first chain; 0 without chains
    std::uint64_t total_divergences = 0;

    // The table with the default line of mean accept rate and divergences.
    std::string to_table() const;
    // The table with the caller's sampler line in place of the default one; with a
    // line given, neither the accept rate nor the divergence warning is shown.
    std::string to_table_with_sampler(std::optional<std::string_view> sampler_line) const;
};

// One chain's telemetry aggregate. Draw transitions are those whose is_warmup is clear.
struct ChainTransitionDiagnostics {
    std::uint64_t chain = 0;
    std::uint64_t transitions = 0;           // warm-up included
    std::uint64_t warmup_transitions = 0;
    std::uint64_t draw_transitions = 0;
    std::uint64_t divergences = 0;           // draw transitions only
    std::uint64_t accepted_transitions = 0;  // draw transitions only
    double mean_accept_prob = 0.0;           // over draw transitions; 0 without any
    double mean_energy_error = 0.0;          // over all transitions; 0 without any
    double max_abs_energy_error = 0.0;       // NaN energies ignored; 0 without transitions
    double mean_step_size = 0.0;             // over all transitions; 0 without any
    std::optional<std::uint64_t> max_tree_depth;  // absent when no transition records one
    std::uint64_t total_leapfrog_steps = 0;
};

struct TransitionDiagnostics {
    std::vector<ChainTransitionDiagnostics> chains;  // in chain order
    std::uint64_t total_transitions = 0;
    std::uint64_t total_warmup_transitions = 0;
    std::uint64_t total_draw_transitions = 0;
    std::uint64_t total_divergences = 0;
    std::uint64_t total_leapfrog_steps = 0;
    double mean_accept_prob = 0.0;      // pooled over every chain's draw transitions
    double mean_energy_error = 0.0;     // pooled over every transition
    double max_abs_energy_error = 0.0;  // largest per-chain value
};

namespace diagnostics {

// Per-parameter diagnostics of draws indexed [chain][draw][parameter], computed in
// parallel on the current worker pool; ragged draws give rows of NaN. Never fails.
DiagnosticsReport compute_diagnostics(const ChainDraws& draws, std::span<const std::string> names,
                                      std::span<const double> accept_rates,
                                      std::uint64_t total_divergences);

TransitionDiagnostics compute_transition_diagnostics(
    std::span<const std::vector<TransitionStats>> transitions);

// (mean, sample standard deviation) of a sequence, summed after shifting by the first
// value and scaling by the largest deviation from it, so that a constant sequence
// returns its value exactly and huge values do not overflow the sums. Generic over
// the sequence so that callers can stream values (forecast paths) without copying;
// the range is walked four times (count, scale, sum, squares), so it must be re-iterable.
template <class Range>
std::pair<double, double> scaled_moments(const Range& values) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t n = 0;
    bool finite = true;
    double shift = 0.0;
    for (const double v : values) {
        if (n == 0) shift = v;
        finite = finite && std::isfinite(v);
        ++n;
    }
    if (n == 0 || !finite) return {nan, nan};
    double scale = 0.0;
    for (const double v : values) scale = std::fmax(scale, std::fabs(v - shift));
    if (!std::isfinite(scale)) {
        // The deviations overflow (values of both signs near the largest double).
        shift = 0.0;
        scale = 0.0;
        for (const double v : values) scale = std::fmax(scale, std::fabs(v));
    }
    const double divisor = scale > 0.0 ? scale : 1.0;
    double sum = 0.0;
    for (const double v : values) sum += (v - shift) / divisor;
    const double m = sum / static_cast<double>(n);
    const double mean = shift + scale * m;
    if (n < 2) return {mean, nan};
    double squares = 0.0;
    for (const double v : values) {
        const double d = (v - shift) / divisor - m;
        squares += d * d;
    }
    return {mean, scale * std::sqrt(squares / static_cast<double>(n - 1))};
}

// ---------------------------------------------------------------- internal steps
// Exposed so that each can be tested on its own.

// Equal-length chains stored chain after chain: value (c, d) at values[c * length + d].
struct Chains {
    std::size_t count = 0;   // m, number of chains
    std::size_t length = 0;  // n, draws per chain
    std::vector<double> values;

    std::span<const double> chain(std::size_t c) const { return {values.data() + c * length, length}; }
    std::span<double> chain(std::size_t c) { return {values.data() + c * length, length}; }
};

// Every chain of at least 2 draws gives its first and its last floor(n/2) draws, in
// chain order (chain 0 gives split chains 0 and 1); the middle draw of an odd chain is
// in neither half.
Chains split_chains(const Chains& x);

// Blom normal scores Phi^-1((rank - 3/8) / (N + 1/4)) of the average ranks over all chains.
Chains rank_normalize(const Chains& x);

// (v - c) / s with c the first value and s the largest deviation from it.
Chains normalize_chains(const Chains& x);

// Potential scale reduction of m >= 2 chains of n >= 2 draws.
double basic_r_hat(const Chains& x);

// Larger of the bulk and folded R-hat of the rank-normalised split chains.
double r_hat_chains(const Chains& x);

// ESS of chains already split (m >= 2 chains, n >= 2 draws), by Geyer's initial
// positive and monotone sequences.
double ess_split(const Chains& split);

// Smaller of the ESS of the indicators of the 5% and 95% quantiles.
double ess_tail_chains(const Chains& x);

// ESS of indicator chains; a constant indicator counts as every split draw.
double indicator_ess(const Chains& indicators);

// Inverse standard normal distribution function by Acklam's rational approximation
// (relative error below 1.15e-9), without a refinement step.
double inverse_normal_cdf(double p);

// Averaged lag-t autocovariances of standardised chains, computed directly for small
// lags as they are asked for and all at once through a transform beyond that.
class LazyAutocovariance {
public:
    LazyAutocovariance() = default;
    explicit LazyAutocovariance(const Chains& z) { reset(z); }
    // Starts over on new chains with an empty cache, keeping the buffers' capacity.
    void reset(const Chains& z);
    // gamma(t) = (1/(m n)) sum_j sum_{i < n-t} (z_j[i] - mean_j)(z_j[i+t] - mean_j), t < n.
    double at(std::size_t lag);
    std::size_t direct_limit() const { return limit_; }
    const std::vector<double>& chain_means() const { return means_; }

private:
    void compute_all_lags();

    const Chains* z_ = nullptr;  // standardised chains (borrowed)
    std::vector<double> means_;  // chain means
    std::vector<double> cache_;  // gamma(0), gamma(1), ... as computed so far
    std::size_t limit_ = 0;      // L = 4 * bit_width(2n - 1): lags computed directly
    std::vector<double> re_, im_, power_;                 // transform buffers
    std::vector<std::pair<double, double>> twiddles_;     // of the current length
};

// Forward DFT X_k = sum_j x_j e^(-2 pi i jk/f) in place, radix 2, f a power of two;
// twiddle[k] = (cos, sin)(-2 pi k / f) for k < f/2.
void fft_in_place(std::span<double> re, std::span<double> im,
                  std::span<const std::pair<double, double>> twiddle);

// Twiddle table of a length-f transform, into `out` (its capacity is reused).
void fft_twiddles(std::size_t f, std::vector<std::pair<double, double>>& out);

// Linear-interpolation quantile of sorted values at probability p.
double quantile_sorted(std::span<const double> sorted, double p);

// Narrowest interval holding ceil(prob * N) of the sorted values; the lowest start
// wins ties. (NaN, NaN) without values.
std::pair<double, double> hdi_interval_sorted(std::span<const double> sorted, double prob);

ParamDiagnostics parameter_diagnostics(std::string_view name, const Chains& x);
ParamDiagnostics unavailable_parameter(std::string_view name);

// ---------------------------------------------------------------- table

// Names shown in the first column: abbreviated to 48 characters when some name is
// longer, unless two abbreviations would coincide.
std::vector<std::string> display_names(std::span<const ParamDiagnostics> params);

// First head characters, "…" and the last tail characters (tail = max/3, head =
// max - tail - 1); characters are Unicode scalar values of UTF-8 text.
std::string abbreviate(std::string_view name, std::size_t max_chars);

// Largest of the minimum width, the header's and every cell's character count.
std::vector<std::size_t> column_widths(std::span<const std::string> headers,
                                       std::span<const std::size_t> minimum_widths,
                                       std::span<const std::vector<std::string>> rows);

// Cells padded to their widths (the first on the right, the rest on the left), joined
// by one space; cells are never cut.
std::string render_row(std::span<const std::string> cells, std::span<const std::size_t> widths);

}  // namespace diagnostics
}  // namespace vornak
