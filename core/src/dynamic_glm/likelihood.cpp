// The family log likelihoods of the dynamic GLM's observed cells and the cache fill.
#include "dynamic_glm/likelihood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numerics.hpp"
#include "graph/count_sampling.hpp"
#include "graph/negative_binomial.hpp"

namespace vornak::dynamic_glm {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// The smallest positive normal double. exp values below it are subnormal or zero and have lost
// relative precision.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// ln P(y) of a Poisson count at log rate lambda. Below the smallest normal rate the
// mass is formed on the log scale, where exp(lambda) has lost its digits.
double poisson_cell(double y, double lambda) {
    // A non-count y or a non-finite log rate has zero probability, so it returns -inf.
    if (!numerics::is_count(y) || !std::isfinite(lambda)) return kNegInf;
    const double rate = std::exp(lambda);
    if (std::isinf(rate) || std::isnan(rate)) return kNegInf;
    if (rate >= kSmallestNormal) return count_sampling::log_mass(y, rate);
    // The Poisson log mass y·lambda − rate − ln Γ(y + 1) uses lambda itself instead of log(rate).
    // At lambda = −800, exp gives 0; here y = 1 gives −800 and y = 0 gives 0, where log(0) would
    // have given −inf.
    return y * lambda - rate - numerics::ln_gamma(y + 1.0);
}

}  // namespace

// Only pointers to the configuration and layout are kept, so both must outlive this object.
// log_sigma_ is computed once for the Gaussian and hurdle terms.
PanelLikelihood::PanelLikelihood(Panel y, const DynamicGlmConfig& config, const Layout& layout,
                                 const std::optional<FeaturePanel>& exog, const std::optional<Panel>& exposure)
    : y_(y), config_(&config), layout_(&layout), exog_(exog), log_sigma_(std::log(config.observation_sd)) {
    const bool counts = is_count_family(config.family);
    const bool hurdle = config.family == Family::HurdleLogNormal;
    cell_begin_.reserve(y.groups + 1);
    cell_begin_.push_back(0);
    for (std::size_t g = 0; g < y.groups; ++g) {
        for (std::size_t t = 0; t < y.time_count; ++t) {
            const double v = y.at(g, t);
            // Missing cells are skipped, so the per-cell arrays hold only observed cells, in
            // group-then-time order. For group 0 with y = [1, NaN, 3], cell_time gets 0 and 2 and
            // cell_begin_ becomes [0, 2, …].
            if (std::isnan(v)) continue;
            cell_time_.push_back(t);
            cell_y_.push_back(v);
            double term = 0.0;
            if (counts && exposure) term = std::log(exposure->at(g, t));  // -inf at exposure 0 (or -0.0)
            // For a hurdle zero the term stays 0, because zeros use only the occurrence part.
            if (hurdle && v != 0.0) term = std::log(v);
            cell_term_.push_back(term);
            // count_terms_ grows only for the negative binomial, so index i lines up with the cell
            // arrays only in that family.
            if (config.family == Family::NegativeBinomial) count_terms_.emplace_back(v, config.dispersion);
        }
        cell_begin_.push_back(cell_time_.size());
    }
}

void PanelLikelihood::fill_predictor(std::span<const double> z, std::size_t component, std::size_t group,
                                     std::span<double> coefficients, std::span<double> predictor) const {
    const Layout& layout = *layout_;
    const DynamicGlmConfig& config = *config_;
    const std::size_t K = layout.coefficient_count(), T = layout.time_count();
    const double* p = z.data() + layout.population(component);
    const double* b = z.data() + layout.group_coefficients(component, group);
    const double* shared = z.data() + layout.shared_states(component);
    const double* own = z.data() + layout.group_states(component, group);
    double* beta = coefficients.data();

    // The coefficients are non-centered: the intercept is the component's prior mean plus
    // coefficient_sd times the population entry plus group_sd times the group entry. The slopes
    // have the same form without a mean.
    beta[0] = (intercept_mean(config, component) + config.coefficient_sd * p[0]) + config.group_sd * b[0];
    for (std::size_t k = 1; k < K; ++k) beta[k] = config.coefficient_sd * p[k] + config.group_sd * b[k];

    // The state is a running sum of scaled increments from t = 0. With shared_sd 0.1, process_sd
    // 0.2, shared [1, 1] and own [0, 2], the states are 0.1 and then 0.6.
    double state = 0.0;
    if (!exog_ || K == 1) {
        for (std::size_t t = 0; t < T; ++t) {
            state += config.shared_process_sd * shared[t] + config.process_sd * own[t];
            predictor[t] = beta[0] + state;
        }
        return;
    }
    const std::size_t J = std::min(K - 1, exog_->features);
    for (std::size_t t = 0; t < T; ++t) {
        state += config.shared_process_sd * shared[t] + config.process_sd * own[t];
        // This points at feature row (group, t) of exog's flat [G][T][F] values.
        const double* x = exog_->values.data() + (group * exog_->time_count + t) * exog_->features;
        double eta = beta[0] + state;
        for (std::size_t j = 0; j < J; ++j) eta += x[j] * beta[1 + j];
        predictor[t] = eta;
    }
}

double PanelLikelihood::group_log_likelihood(std::size_t group, std::span<const double> predictor,
                                             std::span<const double> occurrence) const {
    const std::size_t begin = cell_begin_[group], end = cell_begin_[group + 1];
    const std::size_t* time = cell_time_.data();
    const double* y = cell_y_.data();
    const double* term = cell_term_.data();
    const double* eta = predictor.data();
    const DynamicGlmConfig& config = *config_;
    double total = 0.0;
    switch (config.family) {
        case Family::Poisson:
            for (std::size_t i = begin; i < end; ++i) {
                // Exposure 0: its log is -inf, and only a zero count is possible there.
                if (term[i] == kNegInf)
                    total += y[i] == 0.0 ? 0.0 : kNegInf;
                else
                    total += poisson_cell(y[i], eta[time[i]] + term[i]);
            }
            break;
        case Family::NegativeBinomial:
            for (std::size_t i = begin; i < end; ++i) {
                if (term[i] == kNegInf)
                    total += y[i] == 0.0 ? 0.0 : kNegInf;
                else
                    total += negative_binomial::log_mass(count_terms_[i], eta[time[i]] + term[i]);
            }
            break;
        case Family::HurdleLogNormal: {
            const double sigma = config.observation_sd;
            for (std::size_t i = begin; i < end; ++i) {
                // An empty occurrence span means o = 0, which is an occurrence probability of 1/2.
                const double o = occurrence.empty() ? 0.0 : occurrence[time[i]];
                if (y[i] == 0.0) {
                    total += -numerics::softplus(o);  // ln(1 - logistic(o))
                    continue;
                }
                // ln logistic(o) plus the log-normal density of y with log-mean eta.
                const double d = (term[i] - eta[time[i]]) / sigma;
                // The −term is the ln(1/y) Jacobian that turns the normal density of ln y into a
                // density of y.
                total += -numerics::softplus_neg(o) - term[i] - log_sigma_ + numerics::kNegHalfLog2Pi - 0.5 * (d * d);
            }
            break;
        }
        case Family::Gaussian: {
            const double sigma = config.observation_sd;
            for (std::size_t i = begin; i < end; ++i) {
                const double d = (y[i] - eta[time[i]]) / sigma;
                // The normal log density of y with mean eta and sd sigma.
                total += -0.5 * (d * d) - log_sigma_ + numerics::kNegHalfLog2Pi;
            }
            break;
        }
    }
    return total;
}

// ---------------------------------------------------------------- cache

PanelCache PanelCache::create(const PanelLikelihood& likelihood, std::span<const double> z) {
    const Layout& layout = likelihood.layout();
    const std::size_t C = layout.component_count(), G = layout.groups(), T = layout.time_count(),
                      K = layout.coefficient_count();
    PanelCache cache;
    cache.groups_ = G;
    cache.time_count_ = T;
    // There is one G·T predictor row per component, but the proposal buffers hold a single
    // component, because an update changes one component at a time.
    cache.predictors_.assign(C, std::vector<double>(G * T));
    cache.group_log_likelihoods_.assign(G, 0.0);
    cache.proposal_predictors_.assign(G * T, 0.0);
    cache.proposal_log_likelihoods_.assign(G, 0.0);
    cache.coefficient_buffer_.assign(K, 0.0);
    cache.saved_.assign(std::max(K, T), 0.0);
    cache.direction_.assign(std::max(K, T), 0.0);
    // Every row is computed from z, and the coefficient buffer serves only as scratch for each
    // call.
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t g = 0; g < G; ++g)
            likelihood.fill_predictor(z, c, g, cache.coefficient_buffer_,
                                      std::span<double>(cache.predictors_[c].data() + g * T, T));
    std::fill(cache.coefficient_buffer_.begin(), cache.coefficient_buffer_.end(), 0.0);
    // The hurdle passes component 1's row as the occurrence predictor; the one-component families
    // pass an empty span.
    for (std::size_t g = 0; g < G; ++g)
        cache.group_log_likelihoods_[g] = likelihood.group_log_likelihood(
            g, cache.predictor_row(0, g), C == 2 ? cache.predictor_row(1, g) : std::span<const double>());
    return cache;
}

double PanelCache::total_log_likelihood() const {
    // A single group at −inf makes the total −inf.
    double total = 0.0;
    for (const double v : group_log_likelihoods_) total += v;
    return total;
}

}  // namespace vornak::dynamic_glm
