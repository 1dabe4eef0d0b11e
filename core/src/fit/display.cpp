/*
 * Turns sampled draws into the values shown for display records: a raw record copies one draw
 * entry, and a non-centered record computes mu + sigma times a standardised entry. mu and sigma
 * are each either a literal or the value already shown under an earlier record's name. DisplayPlan
 * resolves those sources once per display list, and its apply method then converts each draw in
 * order. When the records show exactly the sampled entries, display_sample_result returns the same
 * result object unchanged after checking that every value is finite; otherwise it builds a
 * converted copy.
 */
#include "fit/display.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "model/validate.hpp"

namespace vornak::compile {

namespace {

std::unexpected<ModelError> invalid(std::string message) {
    return std::unexpected(ModelError::invalid(std::move(message)));
}

// How each display record gets its value from a draw, resolved once per display
// list so that converting many draws needs no name lookups.
struct DisplayPlan {
    struct Source {
        std::optional<double> literal;
        std::size_t position = 0;  // earlier display value, when not a literal
    };
    struct Step {
        const DisplayParamSpec* record = nullptr;
        std::uint64_t index = 0;  // Raw: the entry; NonCentered: the standardised entry
        bool noncentered = false;
        Source mu, sigma;
        std::optional<ModelError> error;  // an unresolvable hyperparameter, reported when reached
    };
    std::vector<Step> steps;

    explicit DisplayPlan(std::span<const DisplayParamSpec> display) {
        steps.reserve(display.size());
        // The latest record of each name before the current one: a hyperparameter
        // reads the value displayed under that name so far.
        std::unordered_map<std::string_view, std::size_t> latest;
        for (std::size_t j = 0; j < display.size(); ++j) {
            Step step;
            step.record = &display[j];
            if (const auto* raw = display[j].as<DisplayParamSpec::Raw>()) {
                step.index = raw->index;
            } else {
                const auto& nc = *display[j].as<DisplayParamSpec::NonCentered>();
                step.noncentered = true;
                step.index = nc.raw_index;
                // Resolves mu or sigma to a literal or to the position of the latest earlier
                // record with that name. When neither exists, it keeps the step's error and
                // returns none.
                auto source = [&](const HyperParam& h) -> std::optional<Source> {
                    if (auto literal = h.const_value()) return Source{literal, 0};
                    if (auto found = latest.find(*h.param_name()); found != latest.end())
                        return Source{std::nullopt, found->second};
                    validate::AvailableValues available;
                    // The name lookup has already failed, so this call is used only for the error
                    // it produces. The names seen so far are passed with placeholder zeros.
                    for (const auto& entry : latest) available.emplace(entry.first, 0.0);
                    const std::string label = fmt::format("non-centered parameter '{}'", nc.name);
                    step.error = validate::resolve_hyper_value(h, available, label).error();
                    return std::nullopt;
                };
                // sigma is resolved only when mu resolves, so the step keeps only the first
                // failure.
                if (auto mu = source(nc.mu)) {
                    step.mu = *mu;
                    if (auto sigma = source(nc.sigma)) step.sigma = *sigma;
                }
            }
            // The record is added only after its own step is built, so a hyperparameter cannot
            // name its own record. A later record with the same name replaces the earlier one for
            // the records that follow.
            latest.insert_or_assign(display[j].name(), j);
            steps.push_back(std::move(step));
        }
    }

    // Fills out in record order, and each non-centered step reads positions that earlier steps
    // have already written. Example: records a (raw, entry 0) and b (non-centered, entry 1, mu
    // from a, sigma 2.0) turn the draw [1.0, 0.5] into [1.0, 1.0 + 2.0 × 0.5 = 2.0].
    std::expected<void, ModelError> apply(std::span<const double> values, std::vector<double>& out) const {
        out.clear();
        out.reserve(steps.size());
        auto entry = [&](const Step& s) -> std::expected<double, ModelError> {
            if (s.index >= values.size()) {
                return invalid(fmt::format("display parameter '{}' reads entry {} of a draw with {} values",
                                           s.record->name(), s.index, values.size()));
            }
            return values[s.index];
        };
        for (const Step& s : steps) {
            // Resolution errors appear only when a draw is converted, so a result with no draws
            // never reports them.
            if (s.error) return std::unexpected(*s.error);
            const auto x = entry(s);
            if (!x) return std::unexpected(x.error());
            double value = *x;
            if (s.noncentered) {
                const double mu = s.mu.literal ? *s.mu.literal : out[s.mu.position];
                const double sigma = s.sigma.literal ? *s.sigma.literal : out[s.sigma.position];
                value = mu + sigma * value;
            }
            if (!std::isfinite(value)) {
                return invalid(fmt::format("sampled parameter '{}' is nonfinite after display transformation",
                                           s.record->name()));
            }
            out.push_back(value);
        }
        return {};
    }
};

// Display records that show exactly the sampled entries, in order and by name.
bool shows_sampled_entries(const SampleResult& result, std::span<const DisplayParamSpec> display) {
    // Record i must be raw, read entry i and carry the name of sampled parameter i.
    if (display.size() != result.param_names.size()) return false;
    for (std::size_t i = 0; i < display.size(); ++i) {
        const auto* raw = display[i].as<DisplayParamSpec::Raw>();
        if (!raw || raw->index != i || raw->name != result.param_names[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<std::vector<double>, ModelError> derive_display_draw(std::span<const double> values,
                                                                   std::span<const DisplayParamSpec> display) {
    std::vector<double> out;
    // Builds a new plan on every call, so converting many draws should use one plan through
    // derive_display_sample_result.
    if (auto applied = DisplayPlan(display).apply(values, out); !applied) return std::unexpected(applied.error());
    return out;
}

std::expected<SampleResult, ModelError> derive_display_sample_result(const SampleResult& result,
                                                                     std::span<const DisplayParamSpec> display) {
    const DisplayPlan plan(display);
    SampleResult out;
    out.samples.reserve(result.samples.size());
    for (const auto& chain : result.samples) {
        auto& converted = out.samples.emplace_back();
        converted.reserve(chain.size());
        for (const auto& draw : chain) {
            // The draw's slot is added before it is filled, and an error returns at once without
            // the partial result.
            if (auto applied = plan.apply(draw, converted.emplace_back()); !applied)
                return std::unexpected(applied.error());
        }
    }
    out.param_names.reserve(display.size());
    for (const DisplayParamSpec& d : display) out.param_names.push_back(d.name());
    // Chain telemetry and unconstrained draws are copied unchanged; only the constrained draws and
    // the names change.
    out.accept_rates = result.accept_rates;
    out.step_sizes = result.step_sizes;
    out.divergences = result.divergences;
    out.transitions = result.transitions;
    out.unconstrained_samples = result.unconstrained_samples;
    return out;
}

std::expected<std::shared_ptr<const SampleResult>, ModelError> display_sample_result(
    std::shared_ptr<const SampleResult> result, std::span<const DisplayParamSpec> display) {
    if (shows_sampled_entries(*result, display)) {
        for (const auto& chain : result->samples) {
            for (const auto& draw : chain) {
                // Finite draws need no work on the identity path.
                if (std::ranges::all_of(draw, [](double v) { return std::isfinite(v); })) continue;
                // The conversion names the first non-finite entry of this draw.
                if (auto converted = derive_display_draw(draw, display); !converted)
                    return std::unexpected(std::move(converted.error()));
            }
        }
        // Returns the same shared object, with nothing copied.
        return result;
    }
    auto converted = derive_display_sample_result(*result, display);
    if (!converted) return std::unexpected(converted.error());
    return std::make_shared<const SampleResult>(std::move(*converted));
}

}  // namespace vornak::compile
