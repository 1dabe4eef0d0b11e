// Convergence statistics of Markov-chain draws and aggregates of sampler telemetry.
// Every parameter is summarised from one sort of its pooled draws: the split chains'
// ranks and the folded ranks are read off that order rather than sorted again.
#include "sampler/diagnostics.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <numbers>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vornak::diagnostics {

namespace {

// Returned for any statistic the data cannot support, such as too few draws, constant values or a
// non-finite draw.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Share of the pooled draws the highest-density interval spans; its two ends go to hdi_3 and
// hdi_97.
constexpr double kHdiProb = 0.94;

// A value with its position in the chain layout it belongs to.
struct Ranked {
    double value;
    std::size_t index;
};

// Compares values only. std::sort is not stable, so equal values end in unspecified index order;
// that is harmless because assign_normal_scores gives a run of ties one shared score.
bool by_value(const Ranked& a, const Ranked& b) { return a.value < b.value; }

// Buffers of one parameter's computation, reused from parameter to parameter.
struct Workspace {
    Chains x;                          // the parameter's chains
    std::vector<Ranked> pool;          // every draw, ascending; index into x
    std::vector<double> sorted;        // the pooled values ascending
    std::vector<Ranked> split_order;   // split draws, ascending; index into split
    std::vector<Ranked> folded_order;  // |split draw - median|, ascending
    Chains split, scores, indicators, split_indicators, normalized;
    std::vector<double> rho;  // autocorrelation estimates by lag
    // Keeps a pointer to the Chains of its last reset (ws.normalized in ess_split_with), so its
    // cache is valid only until that buffer is rewritten.
    LazyAutocovariance acov;
};

// Cuts each chain into its first and last half, chain c giving split chains 2c and 2c + 1. With an
// odd length the middle draw is dropped, so 3 chains of 5 draws become 6 chains of 2. Fewer than 2
// draws gives an empty 0-by-0 result.
void split_into(const Chains& x, Chains& out) {
    const std::size_t half = x.length / 2;
    out.count = x.length >= 2 ? 2 * x.count : 0;
    out.length = x.length >= 2 ? half : 0;
    out.values.resize(out.count * out.length);
    for (std::size_t c = 0; out.length > 0 && c < x.count; ++c) {
        const auto chain = x.chain(c);
        std::copy_n(chain.begin(), half, out.chain(2 * c).begin());
        std::copy_n(chain.end() - static_cast<std::ptrdiff_t>(half), half, out.chain(2 * c + 1).begin());
    }
}

// Linear-interpolation quantile of n ascending values read through get(i).
template <class Get>
double quantile_of(std::size_t n, double p, Get get) {
    // Needs n of at least 1. For n = 4 and p = 0.5, h = 1.5, so the result averages entries 1 and
    // 2; hi is clamped to n - 1 so it can never index past the last entry.
    const double h = static_cast<double>(n - 1) * p;
    const double lo_d = std::floor(h);
    const auto lo = static_cast<std::size_t>(lo_d);
    const auto hi = std::min(static_cast<std::size_t>(std::ceil(h)), n - 1);
    const double frac = h - lo_d;
    return (1.0 - frac) * get(lo) + frac * get(hi);
}

// Blom scores of values given in ascending order with their positions in `out`
// (already shaped); equal values share their average rank.
void assign_normal_scores(std::span<const Ranked> order, Chains& out) {
    // Each rank r is scored as inverse_normal_cdf((r - 0.375) / (n + 0.25)) and written to out at
    // the value's own index, so the result keeps the chain layout the indices refer to.
    const std::size_t n = order.size();
    const double denominator = static_cast<double>(n) + 0.25;
    std::size_t first = 0;
    while (first < n) {
        std::size_t end = first + 1;
        while (end < n && order[end].value == order[first].value) ++end;
        // Averages the 1-based ranks first + 1 through end; for the ties at sorted positions 1 and
        // 2 of {1, 2, 2, 5} that is (2 + 3) / 2 = 2.5 for both.
        const double rank = static_cast<double>(first + 1 + end) / 2.0;
        const double z = inverse_normal_cdf((rank - 0.375) / denominator);
        for (std::size_t i = first; i < end; ++i) out.values[order[i].index] = z;
        first = end;
    }
}

// Only resizes; the caller overwrites every entry, or every entry an order lists in the case of
// assign_normal_scores.
void shape_like(const Chains& x, Chains& out) {
    out.count = x.count;
    out.length = x.length;
    out.values.resize(x.values.size());
}

// Shifts by the first value and divides by the largest deviation from it, so every result lies in
// [-1, 1]: {3, 5, 1} becomes {0, 1, -1}. The ESS built on this depends only on ratios of
// covariances, so the change reaches it only through rounding.
void normalize_into(const Chains& x, Chains& out) {
    shape_like(x, out);
    if (x.values.empty()) return;
    double shift = x.values.front();
    double scale = 0.0;
    for (const double v : x.values) scale = std::fmax(scale, std::fabs(v - shift));
    // The deviations can overflow when values of opposite sign are huge; scaling by the largest
    // magnitude instead avoids subtracting them.
    if (!std::isfinite(scale)) {
        shift = 0.0;
        scale = 0.0;
        for (const double v : x.values) scale = std::fmax(scale, std::fabs(v));
    }
    // All values equal gives scale 0; dividing by 1 then leaves all zeros, which ess_split_with
    // turns into NaN through its var_plus check.
    const double divisor = scale > 0.0 ? scale : 1.0;
    for (std::size_t i = 0; i < x.values.size(); ++i) out.values[i] = (x.values[i] - shift) / divisor;
}

// Lag autocovariances averaged over chains give correlations r(lag) = 1 - (W - γ(lag)) / var_plus,
// where W is the mean within-chain variance and var_plus adds the spread of chain means. These are
// truncated and smoothed by Geyer's rules into an integrated time tau, and the result is m·n /
// tau. Uses ws.normalized, ws.acov and ws.rho.
double ess_split_with(const Chains& split, Workspace& ws) {
    normalize_into(split, ws.normalized);
    const Chains& z = ws.normalized;
    const auto m = static_cast<std::ptrdiff_t>(z.count);
    const auto n = static_cast<std::ptrdiff_t>(z.length);
    const double md = static_cast<double>(m);
    const double nd = static_cast<double>(n);
    LazyAutocovariance& gamma = ws.acov;
    gamma.reset(z);

    const auto& means = gamma.chain_means();
    double grand = 0.0;
    for (const double mean : means) grand += mean;
    grand /= md;
    double between = 0.0;
    for (const double mean : means) between += (mean - grand) * (mean - grand);
    const double gamma0 = gamma.at(0);
    const double mean_var = gamma0 * nd / (nd - 1.0);
    const double var_plus = gamma0 + between / (md - 1.0);
    // Constant or non-finite input leaves var_plus zero or non-finite, so no ESS exists.
    if (!(std::isfinite(var_plus) && var_plus > 0.0)) return kNaN;

    auto& rho = ws.rho;
    // Lags past the truncation point stay 0.
    rho.assign(static_cast<std::size_t>(n), 0.0);
    const auto r = [&](std::ptrdiff_t lag) { return 1.0 - (mean_var - gamma.at(static_cast<std::size_t>(lag))) / var_plus; };
    const auto at = [&](std::ptrdiff_t i) -> double& { return rho[static_cast<std::size_t>(i)]; };
    double even = 1.0;
    double odd = r(1);
    at(0) = even;
    at(1) = odd;
    // Geyer's initial positive sequence. Indices are signed: max_t is -1 for split
    // chains of fewer than 5 draws.
    std::ptrdiff_t t = 1;
    // Pairs of lags are taken while the previous pair's sum is positive. The first pair with a
    // negative sum is not stored and ends the loop, as does running out of lags.
    while (t < n - 3 && even + odd > 0.0) {
        even = r(t + 1);
        odd = r(t + 2);
        if (even + odd >= 0.0) {
            at(t + 1) = even;
            at(t + 2) = odd;
        }
        t += 2;
    }
    // The last loop step covered lags t - 1 and t, so max_t is the odd lag closing the pair before
    // it, and at(max_t + 1) is set to that last pair's even lag when it is positive.
    const std::ptrdiff_t max_t = t - 2;
    if (even > 0.0) at(max_t + 1) = even;
    // Geyer's initial monotone sequence.
    for (t = 1; t <= max_t - 2; t += 2) {
        if (at(t + 1) + at(t + 2) > at(t - 1) + at(t)) {
            const double mid = (at(t - 1) + at(t)) / 2.0;
            at(t + 1) = mid;
            at(t + 2) = mid;
        }
    }
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i <= max_t; ++i) sum += at(i);
    // tau = -1 + 2·Σ rho(0..max_t) + rho(max_t + 1). For split chains of at most 4 draws max_t is
    // -1, so the sum is empty and tau = -1 + rho(0) = 0 before the floor below.
    double tau = -1.0 + 2.0 * sum + at(max_t + 1);
    for (const double v : rho)
        if (std::isnan(v)) return kNaN;
    const double total = md * nd;
    // The floor caps the ESS at total·log10(total): 4 split chains of 250 give total 1000, floor
    // 1/3 and an ESS of at most 3000. The tau of 0 for 4 chains of 4 gives 16·log10(16) ≈ 19.3.
    tau = std::max(tau, 1.0 / std::log10(total));
    return total / tau;
}

// Needs two split chains of two draws each, so the unsplit input needs at least one chain of at
// least 4 draws; chains of 3 split to length 1 and are too short.
bool too_short(const Chains& split) { return split.count < 2 || split.length < 2; }

// Rank order of the split draws, read off the sorted pool of the unsplit draws.
void split_order_from_pool(const Chains& x, std::span<const Ranked> pool, std::vector<Ranked>& out) {
    // Pool indices are c·n + d in the unsplit layout. A draw in the first half goes to split chain
    // 2c at d, one in the last half to chain 2c + 1 at d - (n - half), and the middle draw of an
    // odd length is skipped; n = 5, d = 3 becomes position 0 of chain 2c + 1. Walking the pool in
    // order keeps the output ascending.
    const std::size_t n = x.length;
    const std::size_t half = n / 2;
    out.clear();
    for (const Ranked& r : pool) {
        const std::size_t c = r.index / n;
        const std::size_t d = r.index % n;
        if (d < half) out.push_back({r.value, (2 * c) * half + d});
        else if (d >= n - half) out.push_back({r.value, (2 * c + 1) * half + (d - (n - half))});
    }
}

// The folded values |v - med| in ascending order, merged from the draws below the
// median (walked downwards) and those above it (walked upwards): no second sort.
void folded_order_from(std::span<const Ranked> order, double med, std::vector<Ranked>& out) {
    // Needs order ascending. split is the first value above med; lo walks down from the values at
    // or below it and hi up from the rest, so each walk meets distances in increasing order.
    // Taking the nearer one at each step yields all distances ascending, the lower side first on a
    // tie.
    out.clear();
    const auto split = std::partition_point(order.begin(), order.end(), [&](const Ranked& r) { return r.value <= med; });
    auto lo = std::make_reverse_iterator(split);
    const auto lo_end = order.rend();
    auto hi = split;
    while (lo != lo_end || hi != order.end()) {
        const bool take_lo = hi == order.end() ||
                             (lo != lo_end && std::fabs(lo->value - med) <= std::fabs(hi->value - med));
        const Ranked& r = take_lo ? *lo++ : *hi++;
        out.push_back({std::fabs(r.value - med), r.index});
    }
}

// Rank-normalised folded split draws give a second R-hat, one for spread, and the larger of it and
// bulk is returned. Needs ws.split_order filled and ws.scores shaped like the split chains. It
// overwrites ws.scores, so both callers compute bulk from ws.scores in the argument, which is
// evaluated before the body runs.
double r_hat_from_orders(Workspace& ws, double bulk) {
    const auto& order = ws.split_order;
    const double med = quantile_of(order.size(), 0.5, [&](std::size_t i) { return order[i].value; });
    folded_order_from(order, med, ws.folded_order);
    assign_normal_scores(ws.folded_order, ws.scores);
    return std::fmax(bulk, basic_r_hat(ws.scores));
}

// Split ESS of a 0/1 indicator series. When every split indicator is equal, var_plus would be 0
// and give NaN, so the full count m·n is returned instead.
double indicator_ess_with(const Chains& indicators, Workspace& ws) {
    split_into(indicators, ws.split_indicators);
    const Chains& s = ws.split_indicators;
    if (too_short(s)) return kNaN;
    const double first = s.values.front();
    if (std::all_of(s.values.begin(), s.values.end(), [&](double v) { return v == first; }))
        return static_cast<double>(s.count) * static_cast<double>(s.length);
    return ess_split_with(s, ws);
}

// Tail ESS is the smaller of the ESS of I(x ≤ q5) and of I(x ≤ q95). result starts as NaN and
// std::fmin ignores a NaN operand, so a NaN from one quantile falls back to the other, and only
// two NaNs give NaN. Empty or constant input has no tails and gives NaN.
double ess_tail_with(const Chains& x, std::span<const double> sorted, Workspace& ws) {
    if (sorted.empty() || sorted.front() == sorted.back()) return kNaN;
    double result = kNaN;
    for (const double p : {0.05, 0.95}) {
        const double q = quantile_sorted(sorted, p);
        shape_like(x, ws.indicators);
        for (std::size_t i = 0; i < x.values.size(); ++i) ws.indicators.values[i] = x.values[i] <= q ? 1.0 : 0.0;
        result = std::fmin(result, indicator_ess_with(ws.indicators, ws));
    }
    return result;
}

// The one sort of a parameter's draws: ws.pool keeps each value's chain-layout index for
// split_order_from_pool, and ws.sorted keeps the bare values for quantiles and the HDI.
void sort_pool(const Chains& x, Workspace& ws) {
    ws.pool.resize(x.values.size());
    for (std::size_t i = 0; i < x.values.size(); ++i) ws.pool[i] = {x.values[i], i};
    std::sort(ws.pool.begin(), ws.pool.end(), by_value);
    ws.sorted.resize(ws.pool.size());
    for (std::size_t i = 0; i < ws.pool.size(); ++i) ws.sorted[i] = ws.pool[i].value;
}

// Any non-finite draw makes the whole row NaN. The steps share ws, so their order matters:
// sort_pool precedes the HDI, the tail ESS and the split order read from the pool, and ess_bulk is
// taken from ws.scores before r_hat_from_orders overwrites them.
ParamDiagnostics parameter_diagnostics_with(std::string_view name, const Chains& x, Workspace& ws) {
    for (const double v : x.values)
        if (!std::isfinite(v)) return unavailable_parameter(name);
    ParamDiagnostics row;
    row.name = std::string(name);
    std::tie(row.mean, row.std) = scaled_moments(x.values);
    sort_pool(x, ws);
    std::tie(row.hdi_3, row.hdi_97) = hdi_interval_sorted(ws.sorted, kHdiProb);

    split_into(x, ws.split);
    // Too few draws for split statistics; ess_tail is still attempted below and meets its own
    // length check inside indicator_ess_with.
    if (too_short(ws.split)) {
        row.mcse_mean = row.ess_bulk = row.r_hat = kNaN;
    } else {
        const double e = ess_split_with(ws.split, ws);
        // Monte Carlo error of the mean from the ESS of the raw split draws: std 2 with ESS 400
        // gives 0.1. A NaN or non-positive ESS fails the test and gives NaN.
        row.mcse_mean = e > 0.0 ? row.std / std::sqrt(e) : kNaN;
        // The split draws' order comes from the pooled sort rather than from a second sort.
        split_order_from_pool(x, ws.pool, ws.split_order);
        shape_like(ws.split, ws.scores);
        assign_normal_scores(ws.split_order, ws.scores);
        row.ess_bulk = ess_split_with(ws.scores, ws);
        row.r_hat = r_hat_from_orders(ws, basic_r_hat(ws.scores));
    }
    row.ess_tail = ess_tail_with(x, ws.sorted, ws);
    return row;
}

}  // namespace

// ---------------------------------------------------------------- steps

Chains split_chains(const Chains& x) {
    Chains out;
    split_into(x, out);
    return out;
}

// Standalone bulk rank normalisation with its own sort; ties share a score.
Chains rank_normalize(const Chains& x) {
    std::vector<Ranked> order(x.values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = {x.values[i], i};
    std::sort(order.begin(), order.end(), by_value);
    Chains out;
    shape_like(x, out);
    assign_normal_scores(order, out);
    return out;
}

Chains normalize_chains(const Chains& x) {
    Chains out;
    normalize_into(x, out);
    return out;
}

// B = n/(m-1)·Σ(mean_c - grand)², W = mean of the chains' sample variances, result sqrt(((n-1)/n·W
// + B/n)/W). Needs at least 2 chains of at least 2 draws, which the callers in this file check
// through too_short.
double basic_r_hat(const Chains& x) {
    const double m = static_cast<double>(x.count);
    const double n = static_cast<double>(x.length);
    double grand = 0.0;
    double within = 0.0;
    std::vector<double> means(x.count);
    for (std::size_t c = 0; c < x.count; ++c) {
        double sum = 0.0;
        for (const double v : x.chain(c)) sum += v;
        means[c] = sum / n;
        grand += means[c];
    }
    grand /= m;
    double between = 0.0;
    for (std::size_t c = 0; c < x.count; ++c) {
        between += (means[c] - grand) * (means[c] - grand);
        double squares = 0.0;
        for (const double v : x.chain(c)) squares += (v - means[c]) * (v - means[c]);
        within += squares / (n - 1.0);
    }
    between *= n / (m - 1.0);
    within /= m;
    // Chains that are each constant: equal means give NaN, because there is nothing to compare,
    // and differing means give infinity, because the ratio is unbounded.
    if (within < 1e-30) return between < 1e-30 ? kNaN : kInf;
    return std::sqrt(((n - 1.0) / n * within + between / n) / within);
}

// No pooled sort exists here, so the split draws are sorted directly.
double r_hat_chains(const Chains& x) {
    Workspace ws;
    split_into(x, ws.split);
    if (too_short(ws.split)) return kNaN;
    ws.split_order.resize(ws.split.values.size());
    for (std::size_t i = 0; i < ws.split_order.size(); ++i) ws.split_order[i] = {ws.split.values[i], i};
    std::sort(ws.split_order.begin(), ws.split_order.end(), by_value);
    shape_like(ws.split, ws.scores);
    assign_normal_scores(ws.split_order, ws.scores);
    return r_hat_from_orders(ws, basic_r_hat(ws.scores));
}

double ess_split(const Chains& split) {
    Workspace ws;
    return ess_split_with(split, ws);
}

// Sorts a copy, leaving x in its chain layout for building the indicators.
double ess_tail_chains(const Chains& x) {
    Workspace ws;
    ws.sorted = x.values;
    std::sort(ws.sorted.begin(), ws.sorted.end());
    return ess_tail_with(x, ws.sorted, ws);
}

double indicator_ess(const Chains& indicators) {
    Workspace ws;
    return indicator_ess_with(indicators, ws);
}

// Inverse of the standard normal CDF by rational approximation. The central region uses a ratio of
// polynomials in (p - 0.5)², and each tail uses one in sqrt(-2 ln p), the upper tail through
// symmetry with 1 - p. NaN stays NaN, and p outside (0, 1) maps to ±infinity.
double inverse_normal_cdf(double p) {
    // Acklam's coefficients: central region, then both tails.
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01,  -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    constexpr double p_low = 0.02425;
    constexpr double p_high = 1.0 - p_low;
    if (std::isnan(p)) return kNaN;
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    const auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= p_high) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

// ---------------------------------------------------------------- autocovariance

void LazyAutocovariance::reset(const Chains& z) {
    // Stores a pointer, not a copy, so z must stay alive and unchanged while at() is used. limit_
    // bounds the lags computed directly: n = 100 gives 2n - 1 = 199, bit width 8, so 32 lags
    // before the FFT path takes over.
    z_ = &z;
    means_.resize(z.count);
    for (std::size_t c = 0; c < z.count; ++c) {
        double sum = 0.0;
        for (const double v : z.chain(c)) sum += v;
        means_[c] = sum / static_cast<double>(z.length);
    }
    cache_.clear();
    limit_ = z.length == 0 ? 0 : 4 * static_cast<std::size_t>(std::bit_width(2 * z.length - 1));
}

// Lag k is Σ over chains of Σ over i < n - k of (x_i - mean)(x_{i+k} - mean), divided by m·n for
// every lag. Lags are appended in order up to the one asked for, each costing a pass over the
// draws, until limit_ is reached.
double LazyAutocovariance::at(std::size_t lag) {
    const Chains& z = *z_;
    const std::size_t n = z.length;
    while (lag >= cache_.size() && cache_.size() < limit_) {
        const std::size_t k = cache_.size();
        double total = 0.0;
        // Four chains side by side: each keeps its own running sum in draw order (the
        // same bits as one chain at a time) while the additions overlap.
        for (std::size_t c = 0; c < z.count; c += 4) {
            const std::size_t group = std::min<std::size_t>(4, z.count - c);
            const double* x[4];
            double mean[4], sum[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t g = 0; g < 4; ++g) {
                // A short last group repeats its last chain in the unused slots so that all four
                // lanes read valid memory; only the first group sums are added.
                const std::size_t chain = c + std::min(g, group - 1);
                x[g] = z.chain(chain).data();
                mean[g] = means_[chain];
            }
            for (std::size_t i = 0; i + k < n; ++i)
                for (std::size_t g = 0; g < 4; ++g) sum[g] += (x[g][i] - mean[g]) * (x[g][i + k] - mean[g]);
            for (std::size_t g = 0; g < group; ++g) total += sum[g];
        }
        cache_.push_back(total / (static_cast<double>(z.count) * static_cast<double>(n)));
    }
    // Beyond limit_, one FFT computes all n lags at once and replaces the cache, so later calls
    // for any lag below n are lookups.
    if (lag >= cache_.size()) compute_all_lags();
    return cache_[lag];
}

// Padding each chain with zeros to f ≥ 2n - 1 (n = 100 gives f = 256) makes the FFT's circular
// correlation equal the plain one for every lag below n. The power spectra of all chains are
// summed and transformed back, giving the same sums and the same m·n divisor as at().
void LazyAutocovariance::compute_all_lags() {
    const Chains& z = *z_;
    const std::size_t n = z.length;
    const std::size_t f = std::size_t{1} << std::bit_width(2 * n - 1);
    fft_twiddles(f, twiddles_);
    power_.assign(f, 0.0);
    for (std::size_t c = 0; c < z.count; c += 2) {
        // Two real chains per complex transform: the first as real part, the second
        // (when there is one) as imaginary part.
        re_.assign(f, 0.0);
        im_.assign(f, 0.0);
        for (std::size_t i = 0; i < n; ++i) re_[i] = z.chain(c)[i] - means_[c];
        if (c + 1 < z.count)
            for (std::size_t i = 0; i < n; ++i) im_[i] = z.chain(c + 1)[i] - means_[c + 1];
        fft_in_place(re_, im_, twiddles_);
        for (std::size_t k = 0; k < f; ++k) {
            // For real a and b packed as a + ib, |A_k|² + |B_k|² = (|X_k|² + |X_{f-k}|²) / 2, so
            // one transform yields both chains' power. An odd last chain leaves b zero, and the
            // identity still holds.
            const std::size_t mirror = (f - k) % f;
            const double a = re_[k] * re_[k] + im_[k] * im_[k];
            const double b = re_[mirror] * re_[mirror] + im_[mirror] * im_[mirror];
            power_[k] += (a + b) / 2.0;
        }
    }
    im_.assign(f, 0.0);
    // The summed power is real and symmetric, so the forward transform equals f times the inverse
    // one; the f in scale removes that factor, and n and m give at()'s divisor.
    fft_in_place(power_, im_, twiddles_);
    const double scale = static_cast<double>(n) * static_cast<double>(f) * static_cast<double>(z.count);
    cache_.resize(n);
    for (std::size_t t = 0; t < n; ++t) cache_[t] = power_[t] / scale;
}

// Writes the f / 2 factors e^{-2πik/f}; a stage of block size s reads every (f/s)-th of them.
void fft_twiddles(std::size_t f, std::vector<std::pair<double, double>>& out) {
    out.resize(f / 2);
    for (std::size_t k = 0; k < f / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(f);
        out[k] = {std::cos(angle), std::sin(angle)};
    }
}

// Iterative radix-2 forward transform, not normalised. f must be a power of two, im as long as re,
// and twiddle built by fft_twiddles for the same f.
void fft_in_place(std::span<double> re, std::span<double> im, std::span<const std::pair<double, double>> twiddle) {
    const std::size_t f = re.size();
    if (f < 2) return;
    // Bit-reversal permutation; j is i's reversal, advanced by a reversed carry.
    for (std::size_t i = 1, j = 0; i < f; ++i) {
        std::size_t bit = f >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Each stage's twiddles gathered contiguously, so that the butterflies of a block
    // run as straight loops; every butterfly does the same operations as ever.
    std::vector<double> wr(f / 2), wi(f / 2);
    // Block size doubles from 2 to f; index k·f/size picks e^{-2πik/size} for butterfly k of each
    // block.
    for (std::size_t size = 2; size <= f; size *= 2) {
        const std::size_t half = size / 2;
        const std::size_t stride = f / size;
        for (std::size_t k = 0; k < half; ++k) std::tie(wr[k], wi[k]) = twiddle[k * stride];
        for (std::size_t s = 0; s < f; s += size) {
            double* ra = re.data() + s;
            double* ia = im.data() + s;
            double* rb = ra + half;
            double* ib = ia + half;
            for (std::size_t k = 0; k < half; ++k) {
                const double vr = wr[k] * rb[k] - wi[k] * ib[k];
                const double vi = wr[k] * ib[k] + wi[k] * rb[k];
                const double ur = ra[k];
                const double ui = ia[k];
                ra[k] = ur + vr;
                ia[k] = ui + vi;
                rb[k] = ur - vr;
                ib[k] = ui - vi;
            }
        }
    }
}

// ---------------------------------------------------------------- intervals

double quantile_sorted(std::span<const double> sorted, double p) {
    // An empty input has no quantile, so NaN rather than the n - 1 that quantile_of cannot form.
    if (sorted.empty()) return kNaN;
    return quantile_of(sorted.size(), p, [&](std::size_t i) { return sorted[i]; });
}

// The narrowest window of k = ceil(prob·n) consecutive sorted values, with k clamped to [1, n];
// the strict less-than keeps the earliest of equally narrow windows. n = 100 with prob 0.94 gives
// k = 94 and windows starting at 0 through 6.
std::pair<double, double> hdi_interval_sorted(std::span<const double> sorted, double prob) {
    const std::size_t n = sorted.size();
    if (n == 0) return {kNaN, kNaN};
    const double k_real = std::ceil(prob * static_cast<double>(n));
    std::size_t k = k_real <= 0.0 ? 0 : static_cast<std::size_t>(std::min(k_real, static_cast<double>(n)));
    k = std::clamp<std::size_t>(k, 1, n);
    std::size_t best = 0;
    double best_width = sorted[k - 1] - sorted[0];
    for (std::size_t i = 1; i + k <= n; ++i) {
        const double width = sorted[i + k - 1] - sorted[i];
        if (width < best_width) {
            best_width = width;
            best = i;
        }
    }
    return {sorted[best], sorted[best + k - 1]};
}

// ---------------------------------------------------------------- per parameter

ParamDiagnostics unavailable_parameter(std::string_view name) {
    // The name with NaN in each of the eight fields after it.
    return {std::string(name), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
}

ParamDiagnostics parameter_diagnostics(std::string_view name, const Chains& x) {
    Workspace ws;
    return parameter_diagnostics_with(name, x, ws);
}

// draws is indexed [chain][draw][parameter]. Unless there is at least one chain, every chain has
// the same non-zero length and every draw has one value per name, all rows are unavailable.
// Otherwise parameters are spread over TBB tasks, each with its own Workspace. params is sized
// beforehand, so each task writes only its own rows.
DiagnosticsReport compute_diagnostics(const ChainDraws& draws, std::span<const std::string> names,
                                      std::span<const double> accept_rates, std::uint64_t total_divergences) {
    DiagnosticsReport report;
    report.chains = draws.size();
    report.draws = draws.empty() ? 0 : draws.front().size();
    report.accept_rates.assign(accept_rates.begin(), accept_rates.end());
    report.total_divergences = total_divergences;

    const std::size_t n = report.draws;
    bool well_formed = !draws.empty() && n >= 1;
    for (const auto& chain : draws) {
        well_formed = well_formed && chain.size() == n;
        for (const auto& draw : chain) well_formed = well_formed && draw.size() == names.size();
    }
    report.params.resize(names.size());
    if (!well_formed) {
        for (std::size_t p = 0; p < names.size(); ++p) report.params[p] = unavailable_parameter(names[p]);
        return report;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, names.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        Workspace ws;
        Chains& x = ws.x;
        x.count = draws.size();
        x.length = n;
        x.values.resize(x.count * n);
        for (std::size_t p = r.begin(); p < r.end(); ++p) {
            for (std::size_t c = 0; c < x.count; ++c)
                for (std::size_t d = 0; d < n; ++d) x.values[c * n + d] = draws[c][d][p];
            report.params[p] = parameter_diagnostics_with(names[p], x, ws);
        }
    });
    return report;
}

// ---------------------------------------------------------------- telemetry

TransitionDiagnostics compute_transition_diagnostics(std::span<const std::vector<TransitionStats>> transitions) {
    // Divergences, acceptances and accept probabilities count draw transitions only; energy error,
    // step size, tree depth and leapfrog steps count warm-up too. Pooled means divide pooled sums
    // by pooled counts, so chains weigh by their numbers of transitions, and every mean is 0 when
    // its count is 0.
    TransitionDiagnostics out;
    double accept_sum = 0.0;
    double energy_sum = 0.0;
    for (std::size_t c = 0; c < transitions.size(); ++c) {
        ChainTransitionDiagnostics chain;
        chain.chain = c;
        double chain_accept = 0.0;
        double chain_energy = 0.0;
        double chain_step = 0.0;
        for (const TransitionStats& t : transitions[c]) {
            ++chain.transitions;
            if (t.is_warmup) {
                ++chain.warmup_transitions;
            } else {
                chain.divergences += t.divergent ? 1 : 0;
                chain.accepted_transitions += t.accepted ? 1 : 0;
                chain_accept += t.accept_prob;
            }
            chain_energy += t.energy_error;
            // std::fmax ignores NaN, so a NaN energy error leaves the maximum unchanged while
            // still making the sum, and so the mean, NaN.
            chain.max_abs_energy_error = std::fmax(chain.max_abs_energy_error, std::fabs(t.energy_error));
            chain_step += t.step_size;
            // Stays empty when no transition reports a depth, as with static HMC.
            if (t.tree_depth) chain.max_tree_depth = std::max(chain.max_tree_depth.value_or(0), *t.tree_depth);
            chain.total_leapfrog_steps += t.num_leapfrog_steps;
        }
        chain.draw_transitions = chain.transitions - chain.warmup_transitions;
        const auto mean_or_zero = [](double sum, std::uint64_t count) {
            return count == 0 ? 0.0 : sum / static_cast<double>(count);
        };
        chain.mean_accept_prob = mean_or_zero(chain_accept, chain.draw_transitions);
        chain.mean_energy_error = mean_or_zero(chain_energy, chain.transitions);
        chain.mean_step_size = mean_or_zero(chain_step, chain.transitions);

        out.total_transitions += chain.transitions;
        out.total_warmup_transitions += chain.warmup_transitions;
        out.total_draw_transitions += chain.draw_transitions;
        out.total_divergences += chain.divergences;
        out.total_leapfrog_steps += chain.total_leapfrog_steps;
        out.max_abs_energy_error = std::fmax(out.max_abs_energy_error, chain.max_abs_energy_error);
        accept_sum += chain_accept;
        energy_sum += chain_energy;
        out.chains.push_back(chain);
    }
    out.mean_accept_prob =
        out.total_draw_transitions == 0 ? 0.0 : accept_sum / static_cast<double>(out.total_draw_transitions);
    out.mean_energy_error = out.total_transitions == 0 ? 0.0 : energy_sum / static_cast<double>(out.total_transitions);
    return out;
}

}  // namespace vornak::diagnostics

// ---------------------------------------------------------------- sample results

namespace vornak {

namespace {

// Entry i applies `pick` to the moments of coordinate i over every draw, chain by chain.
template <class Pick>
std::vector<double> coordinate_moments(const SampleResult& r, Pick pick) {
    // All chains must hold the same non-zero number of draws, each with one value per name;
    // otherwise every entry is NaN. Each coordinate pools all chains' draws before its moments are
    // taken.
    const std::size_t n = r.param_names.size();
    const auto& s = r.samples;
    bool rectangular = !s.empty() && !s.front().empty();
    for (const auto& chain : s) {
        rectangular = rectangular && chain.size() == s.front().size();
        for (const auto& draw : chain) rectangular = rectangular && draw.size() == n;
    }
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    if (!rectangular) return out;
    std::vector<double> values;
    values.reserve(s.size() * s.front().size());
    for (std::size_t i = 0; i < n; ++i) {
        values.clear();
        for (const auto& chain : s)
            for (const auto& draw : chain) values.push_back(draw[i]);
        out[i] = pick(diagnostics::scaled_moments(values));
    }
    return out;
}

}  // namespace

std::vector<double> SampleResult::mean() const {
    // scaled_moments yields (mean, std), as its use in parameter_diagnostics_with shows; mean()
    // keeps the first and std() the second.
    return coordinate_moments(*this, [](const auto& m) { return m.first; });
}

std::vector<double> SampleResult::std() const {
    return coordinate_moments(*this, [](const auto& m) { return m.second; });
}

DiagnosticsReport SampleResult::diagnostics() const {
    return diagnostics::compute_diagnostics(samples, param_names, accept_rates, total_divergences());
}

TransitionDiagnostics SampleResult::transition_diagnostics() const {
    return diagnostics::compute_transition_diagnostics(transitions);
}

}  // namespace vornak
