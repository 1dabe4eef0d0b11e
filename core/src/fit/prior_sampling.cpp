// Prior predictive sampling: every variate of a call comes from one generator in a
// fixed order (draws, then priors in declaration order, then observation heads
// element by element), so a seed reproduces the result and a longer run extends a
// shorter one.
#include "fit/prior_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "evaluator/evaluator.hpp"
#include "fit/display.hpp"
#include "graph/observation.hpp"
#include "model/compile.hpp"
#include "sampler/sampler.hpp"

namespace vornak::prior_sampling {

namespace {

// Wraps plain error text from the helpers below in the model's invalid-input error, so every
// failure in this file reaches the caller as a ModelError.
ModelError invalid(std::string text) { return ModelError::invalid(std::move(text)); }

// Saturating sum: an overflowing count must still fail the size check.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    // Without saturation the sum would wrap. With a = max - 5 and b = 10, a exceeds max - 10, so
    // the result is max rather than 4, and max still fails the size check.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The draw state of one prior: its raw values are appended to `raw`, and its name
// gets the support value of its first raw value in the available map.
class PriorDrawer {
public:
    // The drawer holds references only, so the generator, the raw vector and the scratch must
    // outlive it; sample_prior_draw builds one drawer for each draw.
    PriorDrawer(random::ChaCha8& gen, std::vector<double>& raw, DrawScratch& scratch)
        : gen_(gen), raw_(raw), scratch_(scratch) {}

    // Draws n values for one prior, appending each raw value to raw in order. n is the prior's
    // entry in matvec_columns, or 1 when it has none. On success the prior's name then maps to the
    // support value of its first element, so a later prior's hyperparameter can name it. On
    // failure the values already appended stay in raw, and sample_prior_draw clears raw at the
    // start of the next draw.
    std::expected<void, ModelError> draw(std::size_t index, const PriorSpec& prior,
                                         const spec::MatvecColumns& matvec_columns) {
        // The referrers are indexed by prior position; sample_prior_draw sizes them to the prior
        // count before the first call.
        const std::string& referrer = scratch_.referrers[index];
        const std::string& name = prior.name();
        const auto columns = matvec_columns.find(name);
        // For example, a prior whose name maps to 3 columns draws 3 raw values, and a prior with
        // no entry draws 1.
        const std::uint64_t n = columns != matvec_columns.end() ? columns->second : 1;
        // Only the first support value is kept, so a later prior that refers to a 3-column prior
        // sees element 0.
        std::optional<double> first;
        // raw is the unconstrained value, in the graph's parameter order; support is the value on
        // the prior's own scale, which is what a referring prior reads.
        auto record = [&](double raw, double support) {
            raw_.push_back(raw);
            if (!first) first = support;
        };
        // Turns the plain-string errors of finite, positive, log_gamma and the observation sampler
        // into ModelError.
        auto failed = [](std::string text) { return std::unexpected(invalid(std::move(text))); };

        std::expected<void, ModelError> outcome = std::visit(
            detail::Overloaded{
                [&](const PriorSpec::Normal& p) -> std::expected<void, ModelError> {
                    // In the non-centred form the raw value is z itself, and the support value is
                    // mu + z * sigma, with both hyperparameters resolved for each element. For
                    // example, mu 2, sigma 0.5 and z = -1 give raw -1 and support 1.5.
                    if (compile::should_auto_noncenter(prior, matvec_columns)) {
                        // z comes before the hyperparameters are read: the draw order
                        // is part of what a seed reproduces.
                        for (std::uint64_t k = 0; k < n; ++k) {
                            const double z = random::standard_normal(gen_);
                            auto scale = resolve_location_scale(p.mu, p.sigma, referrer);
                            if (!scale) return std::unexpected(std::move(scale.error()));
                            record(z, scale->first + z * scale->second);
                        }
                        return {};
                    }
                    // In the centred form the hyperparameters are resolved once, before any
                    // variate is drawn, so a failed reference consumes nothing from the generator.
                    auto scale = resolve_location_scale(p.mu, p.sigma, referrer);
                    if (!scale) return std::unexpected(std::move(scale.error()));
                    for (std::uint64_t k = 0; k < n; ++k) {
                        const double v = scale->first + scale->second * random::standard_normal(gen_);
                        record(v, v);
                    }
                    return {};
                },
                [&](const PriorSpec::HalfNormal& p) -> std::expected<void, ModelError> {
                    auto sigma = resolve_positive(p.sigma, "sigma", referrer);
                    if (!sigma) return std::unexpected(std::move(sigma.error()));
                    for (std::uint64_t k = 0; k < n; ++k) {
                        if (auto s = positive(*sigma); !s) return failed(std::move(s.error()));
                        // The raw value is ln(sigma * |z|), formed as a sum of logarithms so it
                        // stays finite where the product would underflow. For example, sigma 2 and
                        // z = -0.5 give raw ln 2 + ln 0.5 = 0 and support 1.
                        const double z = random::standard_normal(gen_);
                        // A z of exactly 0 fails here, because its logarithm would be minus
                        // infinity.
                        auto abs_z = positive(std::abs(z));
                        if (!abs_z) return failed(std::move(abs_z.error()));
                        auto r = finite(std::log(*sigma) + std::log(*abs_z));
                        if (!r) return failed(std::move(r.error()));
                        record(*r, std::exp(*r));
                    }
                    return {};
                },
                [&](const PriorSpec::Exponential& p) -> std::expected<void, ModelError> {
                    // The exponential prior is drawn as a gamma with shape 1 at this rate; raw is
                    // the logarithm of the variate and support is exp(raw).
                    auto rate = resolve_positive(p.rate, "rate", referrer);
                    if (!rate) return std::unexpected(std::move(rate.error()));
                    for (std::uint64_t k = 0; k < n; ++k) {
                        auto r = log_gamma(gen_, 1.0, *rate);
                        if (!r) return failed(std::move(r.error()));
                        record(*r, std::exp(*r));
                    }
                    return {};
                },
                [&](const PriorSpec::LogNormal& p) -> std::expected<void, ModelError> {
                    auto scale = resolve_location_scale(p.mu, p.sigma, referrer);
                    if (!scale) return std::unexpected(std::move(scale.error()));
                    // Raw is the normal variate on the log scale and support is its exponential.
                    // For example, mu 0, sigma 1 and z = 1 give raw 1 and support e.
                    for (std::uint64_t k = 0; k < n; ++k) {
                        const double v = scale->first + scale->second * random::standard_normal(gen_);
                        record(v, std::exp(v));
                    }
                    return {};
                },
                [&](const PriorSpec::StudentT& p) -> std::expected<void, ModelError> {
                    // mu, sigma and nu are read as plain numbers, not resolved through the
                    // available values. Each element draws z first and then the divisor variate c,
                    // and this order is part of what a seed reproduces.
                    for (std::uint64_t k = 0; k < n; ++k) {
                        const double z = random::standard_normal(gen_);
                        double c = 0.0;
                        // When nu is exactly 1, c is the square of a second standard normal
                        // instead of a gamma draw. The two branches consume different variates
                        // from the generator.
                        if (p.nu == 1.0) {
                            const double w = random::standard_normal(gen_);
                            c = w * w;
                        } else {
                            c = random::gamma(gen_, p.nu / 2.0, 2.0);
                        }
                        const double v = p.mu + p.sigma * z * std::sqrt(p.nu / c);
                        record(v, v);
                    }
                    return {};
                },
                [&](const PriorSpec::Uniform& p) -> std::expected<void, ModelError> {
                    // Raw is the logit of an open-uniform u, which stays finite because u never
                    // reaches 0 or 1. For example, u = 0.5 gives raw 0, and the interval transform
                    // takes raw to the prior's support.
                    const ParamTransform to_support = ParamTransform::interval(p.lower, p.upper);
                    for (std::uint64_t k = 0; k < n; ++k) {
                        const double v = logit_stable(random::open_uniform(gen_));
                        record(v, to_support.apply(v));
                    }
                    return {};
                },
                [&](const PriorSpec::Bernoulli& p) -> std::expected<void, ModelError> {
                    for (std::uint64_t k = 0; k < n; ++k) {
                        // Each element is 1 when the uniform falls below p and 0 otherwise; raw
                        // and support are the same value.
                        const double v = random::uniform01(gen_) < p.p ? 1.0 : 0.0;
                        record(v, v);
                    }
                    return {};
                },
                [&](const PriorSpec::Poisson& p) -> std::expected<void, ModelError> {
                    for (std::uint64_t k = 0; k < n; ++k) {
                        // Each element is a count from the observation sampler's PoissonLog
                        // family, with ln(lam) as the predictor and no dispersion. The count is
                        // stored as a double in both raw and support.
                        auto count = observation::sample(LikelihoodFamily::PoissonLog, std::log(p.lam),
                                                         std::nullopt, gen_);
                        if (!count) return failed(count.error().message());
                        record(*count, *count);
                    }
                    return {};
                },
                [&](const PriorSpec::Gamma& p) -> std::expected<void, ModelError> {
                    for (std::uint64_t k = 0; k < n; ++k) {
                        // Raw is the log of a gamma variate with shape alpha and rate beta, via
                        // log_gamma; support is exp(raw).
                        auto r = log_gamma(gen_, p.alpha, p.beta);
                        if (!r) return failed(std::move(r.error()));
                        record(*r, std::exp(*r));
                    }
                    return {};
                },
                [&](const PriorSpec::Beta& p) -> std::expected<void, ModelError> {
                    const ParamTransform to_support{ParamTransform::Kind::Logistic};
                    for (std::uint64_t k = 0; k < n; ++k) {
                        // The first gamma variate is drawn before the second, and each uses unit
                        // rate.
                        auto ga = log_gamma(gen_, p.alpha, 1.0);
                        if (!ga) return failed(std::move(ga.error()));
                        auto gb = log_gamma(gen_, p.beta, 1.0);
                        if (!gb) return failed(std::move(gb.error()));
                        // ln(X) - ln(Y) for two unit-rate gammas is the logit of X / (X + Y), so
                        // the logistic transform gives the beta value. For example, equal logs
                        // give raw 0 and support 0.5.
                        auto r = finite(*ga - *gb);
                        if (!r) return failed(std::move(r.error()));
                        record(*r, to_support.apply(*r));
                    }
                    return {};
                },
                [&](const PriorSpec::VectorNormal& p) -> std::expected<void, ModelError> {
                    // The element count comes from the prior's own n, not from matvec_columns, and
                    // mu and sigma are plain numbers.
                    for (std::uint64_t k = 0; k < p.n; ++k) {
                        const double v = p.mu + p.sigma * random::standard_normal(gen_);
                        record(v, v);
                    }
                    return {};
                },
            },
            prior.v);
        // A failed prior returns before make_available, so its name is not published for this
        // draw.
        if (!outcome) return outcome;
        // first is unset only when the prior drew no elements; its name then stays absent from the
        // available values.
        if (first) make_available(index, name, *first);
        return {};
    }

private:
    // mu may name an earlier prior through the available values; sigma must resolve to a finite
    // positive value. Returns the pair (mu, sigma), and the first failure found is the one
    // reported.
    std::expected<std::pair<double, double>, ModelError> resolve_location_scale(const HyperParam& mu,
                                                                                 const HyperParam& sigma,
                                                                                 std::string_view referrer) const {
        auto m = validate::resolve_hyper_value(mu, scratch_.available, referrer);
        if (!m) return std::unexpected(std::move(m.error()));
        auto s = resolve_positive(sigma, "sigma", referrer);
        if (!s) return std::unexpected(std::move(s.error()));
        return std::pair{*m, *s};
    }

    // label is the parameter name used in the positivity error message.
    std::expected<double, ModelError> resolve_positive(const HyperParam& hyper, std::string_view label,
                                                       std::string_view referrer) const {
        auto v = validate::resolve_hyper_value(hyper, scratch_.available, referrer);
        if (!v) return v;
        if (auto ok = validate::validate_positive_finite(label, *v); !ok) return std::unexpected(std::move(ok.error()));
        return v;
    }

    // Refills the spare node this prior left at the end of the previous draw (its key
    // is already the name), so that steady-state draws allocate nothing.
    void make_available(std::size_t index, const std::string& name, double value) {
        // On the second and later draws, the node extracted by recycle_available already carries
        // this name, so only its value is set.
        auto& available = scratch_.available;
        // The spare slot is empty on the first draw, or when recycle_available found no entry for
        // this name.
        if (index < scratch_.spare.size() && !scratch_.spare[index].empty()) {
            auto node = std::move(scratch_.spare[index]);
            node.mapped() = value;
            // Inserting a ready node allocates nothing.
            auto inserted = available.insert(std::move(node));
            // The key is already present when an earlier prior of this draw had the same name. The
            // value is overwritten and the unused node is kept in the slot for the next draw.
            if (!inserted.inserted) {
                inserted.position->second = value;
                scratch_.spare[index] = std::move(inserted.node);
            }
            return;
        }
        // This fallback allocates a node; recycle_available extracts it at the start of the next
        // draw.
        available.insert_or_assign(name, value);
    }

    // The generator is shared by every prior of the draw, so the order in which priors are drawn
    // decides which variates each one gets.
    random::ChaCha8& gen_;
    std::vector<double>& raw_;
    DrawScratch& scratch_;
};

// Empties the available values for the next draw, keeping each prior's node.
void recycle_available(std::span<const PriorSpec> priors, DrawScratch& scratch) {
    // Grows spare to one slot per prior; its size never shrinks.
    if (scratch.spare.size() < priors.size()) scratch.spare.resize(priors.size());
    for (std::size_t i = 0; i < priors.size(); ++i) {
        // A filled slot already holds a node, returned to it in make_available after a
        // duplicate-name insert.
        if (!scratch.spare[i].empty()) continue;
        // Extracting removes the entry but keeps its allocation for make_available to refill.
        auto node = scratch.available.extract(priors[i].name());
        if (!node.empty()) scratch.spare[i] = std::move(node);
    }
    // Clearing drops every remaining entry, including the second prior of a duplicated name, so no
    // value from the previous draw can be read by this one.
    scratch.available.clear();
}

}  // namespace

std::expected<double, std::string> log_gamma(random::ChaCha8& gen, double a, double b) {
    // Both parameters are checked before any variate is drawn, so a rejected call leaves the
    // generator untouched.
    if (auto ok = positive(a); !ok) return ok;
    if (auto ok = positive(b); !ok) return ok;
    // For example, a = 0.5 and b = 2 draw a gamma with shape 1.5 and give r = ln x - ln 2 + ln(u)
    // / 0.5. The gamma variate is drawn before the uniform.
    const bool boosted = a < 1.0;
    const double shape = boosted ? a + 1.0 : a;
    // A gamma variate of exactly 0 is rejected, because its logarithm would be minus infinity.
    auto x = positive(random::gamma(gen, shape, 1.0));
    if (!x) return x;
    double r = std::log(*x) - std::log(b);
    if (boosted) r += std::log(random::open_uniform(gen)) / a;
    return finite(r);
}

// For example, u = 0.5 gives 0 and u = 0.75 gives ln 0.75 - ln 0.25 = ln 3.
double logit_stable(double u) { return std::log(u) - std::log1p(-u); }

std::expected<double, std::string> finite(double x) {
    if (!std::isfinite(x)) return std::unexpected(std::string("unconstrained prior draw is not representable"));
    return x;
}

std::expected<double, std::string> positive(double x) {
    // A NaN fails both comparisons, so it is rejected as well.
    if (!(x > 0.0 && x < std::numeric_limits<double>::infinity()))
        return std::unexpected(std::string("prior parameters must be finite and positive"));
    return x;
}

std::expected<void, ModelError> sample_prior_draw(const Graph& graph, std::span<const PriorSpec> priors,
                                                  std::span<const DisplayParamSpec> display,
                                                  const spec::MatvecColumns& matvec_columns, random::ChaCha8& gen,
                                                  PriorDraw& draw, DrawScratch& scratch) {
    // Recycling comes first, so the previous draw's values can never satisfy a reference in this
    // one.
    recycle_available(priors, scratch);
    // The referrer texts are rebuilt only when the number of priors changes, which keeps
    // steady-state draws from formatting strings.
    if (scratch.referrers.size() != priors.size()) {
        scratch.referrers.clear();
        for (const PriorSpec& prior : priors) scratch.referrers.push_back(fmt::format("prior '{}'", prior.name()));
    }
    draw.raw.clear();
    PriorDrawer drawer(gen, draw.raw, scratch);
    // The first failing prior ends the draw, and the priors after it draw no variates.
    for (std::size_t i = 0; i < priors.size(); ++i)
        if (auto ok = drawer.draw(i, priors[i], matvec_columns); !ok) return ok;

    // For example, two scalar priors and one 3-column prior give 5 raw values, which must equal
    // the parameter count of the compiled graph.
    if (draw.raw.size() != graph.n_params)
        return std::unexpected(invalid(fmt::format("prior sampler produced {} raw values, but the compiled model requires {}",
                                                   draw.raw.size(), graph.n_params)));
    scratch.constrained.resize(draw.raw.size());
    // Each raw value is mapped through the graph's own transform at the same index, not through
    // the prior's support mapping.
    for (std::size_t i = 0; i < draw.raw.size(); ++i) scratch.constrained[i] = graph.transforms[i].apply(draw.raw[i]);
    auto shown = compile::derive_display_draw(scratch.constrained, display);
    if (!shown) return std::unexpected(std::move(shown.error()));
    draw.display = std::move(*shown);
    // This check runs after the display values are derived, so draw.display already holds this
    // draw's values when a non-finite raw value fails it.
    if (!std::ranges::all_of(draw.raw, [](double v) { return std::isfinite(v); }))
        return std::unexpected(invalid("prior draw is not representable"));
    return {};
}

std::expected<PriorPredictive, ModelError> prior_predictive(const Graph& graph, std::span<const PriorSpec> priors,
                                                            std::span<const DisplayParamSpec> display,
                                                            const spec::MatvecColumns& matvec_columns,
                                                            std::uint64_t n_samples, random::ChaCha8& gen) {
    // For each sample the run draws the priors, records display values, evaluates the graph
    // forward, reads every deterministic output and then simulates each observation head element
    // by element. All variates come from gen, so sample j's observations are drawn after its
    // priors and before sample j + 1.
    const std::vector<ObservationHead> heads = graph.observation_heads();
    auto built = Evaluator::try_new(graph);
    // The evaluator is built once and reused for every sample.
    if (!built) return std::unexpected(invalid(std::move(built.error())));
    Evaluator& evaluator = *built;

    PriorPredictive out;
    out.observation_lengths.reserve(heads.size());
    for (const ObservationHead& head : heads) out.observation_lengths.push_back(head.len);
    out.deterministic_lengths.reserve(graph.outputs.size());
    // The evaluator reports a length of 0 for a scalar output.
    for (const auto& output : graph.outputs) out.deterministic_lengths.push_back(evaluator.length(output.second));

    // Counts the values kept per sample: the display values, every observation length, and each
    // deterministic length with a scalar counted as 1. For example, 2 display values, a head of
    // length 100 and one scalar output give 103.
    std::uint64_t per_draw = display.size();
    for (std::uint64_t len : out.observation_lengths) per_draw = add_saturating(per_draw, len);
    for (std::uint64_t len : out.deterministic_lengths) per_draw = add_saturating(per_draw, std::max<std::uint64_t>(1, len));
    // The count is at least 1, so a model with nothing to store still checks n_samples against the
    // limit.
    per_draw = std::max<std::uint64_t>(per_draw, 1);
    const std::uint64_t dims[] = {n_samples, per_draw};
    // The check runs before any reservation, so the reserves below are bounded by kValueLimit.
    if (auto ok = check_request_size("prior predictive sampling", dims, kValueLimit,
                                              "reduce n_samples or the number of observations");
        !ok)
        return std::unexpected(invalid(std::move(ok.error())));

    out.display.assign(display.size(), {});
    for (auto& list : out.display) list.reserve(n_samples);
    out.observations.assign(heads.size(), {});
    for (std::size_t h = 0; h < heads.size(); ++h) out.observations[h].reserve(n_samples * heads[h].len);
    out.deterministics.assign(graph.outputs.size(), {});
    for (std::size_t o = 0; o < graph.outputs.size(); ++o)
        out.deterministics[o].reserve(n_samples * std::max<std::uint64_t>(1, out.deterministic_lengths[o]));

    PriorDraw draw;
    draw.raw.reserve(graph.n_params);
    DrawScratch scratch;
    for (std::uint64_t j = 0; j < n_samples; ++j) {
        // A stop request is polled once per sample and ends the run with no partial result.
        if (stop::requested()) return std::unexpected(invalid(std::string(stop::kStoppedMessage)));
        if (auto ok = sample_prior_draw(graph, priors, display, matvec_columns, gen, draw, scratch); !ok)
            return std::unexpected(std::move(ok.error()));
        // The index is bounded by both lists, so a display draw of another length cannot write
        // past out.display.
        for (std::size_t d = 0; d < draw.display.size() && d < out.display.size(); ++d)
            out.display[d].push_back(draw.display[d]);

        // The graph is evaluated at the raw, unconstrained vector.
        evaluator.forward(graph, draw.raw);
        for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
            const NodeId node = graph.outputs[o].second;
            // A scalar output is read as one element, at index 0.
            const std::uint64_t len = std::max<std::uint64_t>(1, out.deterministic_lengths[o]);
            for (std::uint64_t m = 0; m < len; ++m) {
                const double v = evaluator.vec_elem(node, m);
                // Any non-finite deterministic value ends the whole run.
                if (!std::isfinite(v))
                    return std::unexpected(invalid(
                        fmt::format("deterministic '{}' is nonfinite in a prior predictive draw", graph.outputs[o].first)));
                out.deterministics[o].push_back(v);
            }
        }
        for (std::size_t h = 0; h < heads.size(); ++h) {
            const ObservationHead& head = heads[h];
            // A zero-length head draws nothing and skips evaluating its dispersion.
            if (head.len == 0) continue;
            std::optional<double> dispersion;
            // The dispersion is evaluated once per head and sample, and shared by all of that
            // head's elements.
            if (head.dispersion) dispersion = evaluator.value(*head.dispersion);
            for (std::uint64_t l = 0; l < head.len; ++l) {
                // Element l is simulated from predictor element l, in element order, which a seed
                // reproduces.
                auto y = observation::sample(head.family, evaluator.vec_elem(head.predictor, l), dispersion, gen);
                if (!y) return std::unexpected(invalid(y.error().message()));
                out.observations[h].push_back(*y);
            }
        }
    }
    return out;
}

}  // namespace vornak::prior_sampling
