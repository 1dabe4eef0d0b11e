// Writing and reading the graph-fit artifact, and the checks that turn a read
// document back into a fit. The writer streams the fit's own arrays into one buffer;
// the reader fills flat per-draw arrays token by token and keeps no document tree.
#include "fit/artifact.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "base/stop.hpp"
#include "evaluator/evaluator.hpp"
#include "fit/model_fit.hpp"
#include "graph/data.hpp"
#include "model/validate.hpp"

namespace vornak {

namespace {

// Every artifact failure below goes through here, so its text always starts with the same prefix
// and ends with the specific reason.
ModelError invalid(std::string text) { return ModelError::invalid(std::move(text)); }
ModelError artifact_error(std::string_view reason) {
    return invalid(fmt::format("invalid graph fit artifact: {}", reason));
}
// T defaults to void so that a helper returning std::expected<void, ModelError>, such as
// add_vectors in ModelFit::training, can write fail("...") with no type argument.
template <class T = void>
std::expected<T, ModelError> fail(std::string_view reason) {
    return std::unexpected(artifact_error(reason));
}

// The index of each word is the numeric value of its SpecialEnergyError: write_transition indexes
// this array with the enum, and read_energy_error casts the matching index back to the enum.
// Reordering the words changes what every saved non-finite energy error reads back as.
constexpr std::array<std::string_view, 3> kSpecialWords = {"positive_infinity", "negative_infinity", "nan"};

// The position of each name is the field index that read_record hands to the matching switch in
// read, so the order here must match the case labels there; the writer emits the keys in the same
// order.
constexpr std::string_view kArtifactFields[] = {"format", "version", "model", "training", "posterior"};
constexpr std::string_view kTrainingFields[] = {"vectors", "matrices"};
constexpr std::string_view kPosteriorFields[] = {"coordinate_space", "param_names", "samples",
                                                 "unconstrained_samples", "accept_rates", "step_sizes",
                                                 "divergences", "transitions"};
// Indices 0 to 7 are the cases of read_transition, and write_transition writes the keys in this
// order.
constexpr std::string_view kTransitionFields[] = {"is_warmup",  "accepted",  "accept_prob",        "energy_error",
                                                  "divergent",  "step_size", "num_leapfrog_steps", "tree_depth"};
// Index of "unconstrained_samples" in kPosteriorFields; read_posterior passes its bit to
// read_record together with the field names.
constexpr std::uint64_t kUnconstrainedField = 3;
// Index of "tree_depth" in kTransitionFields, passed as a bit to read_record in the same way.
constexpr std::uint64_t kTreeDepthField = 7;

// ---------------------------------------------------------------- writing

// Draws are most of a large artifact, so a stop request is honoured between them: the
// text is left unfinished and to_json reports the stop instead.
void write_draws(const ChainDraws& draws, json::Writer& out) {
    // The flag is fetched once and then polled before every draw, so a stop is seen within one
    // draw's worth of writing.
    const stop::Flag* flag = stop::current();
    out.begin_array();
    for (const auto& chain : draws) {
        out.begin_array();
        for (const auto& draw : chain) {
            // Returning here leaves the open arrays unclosed; to_json checks stop::requested after
            // write_posterior and returns the stop message instead of the partial text.
            if (stop::requested(flag)) return;
            out.write_numbers(draw);
        }
        out.end_array();
    }
    out.end_array();
}

void write_transition(const TransitionStats& t, json::Writer& out) {
    out.begin_object();
    out.key("is_warmup");
    out.write_bool(t.is_warmup);
    out.key("accepted");
    out.write_bool(t.accepted);
    out.key("accept_prob");
    out.write_number(t.accept_prob);
    out.key("energy_error");
    // from_core turns NaN and the two infinities into SpecialEnergyError values; finite energy
    // errors stay numbers.
    const fit_artifact::EnergyError e = fit_artifact::Transition::from_core(t).energy_error;
    if (const double* v = std::get_if<double>(&e))
        out.write_number(*v);
    else
        out.write_string(kSpecialWords[static_cast<std::size_t>(std::get<fit_artifact::SpecialEnergyError>(e))]);
    out.key("divergent");
    out.write_bool(t.divergent);
    out.key("step_size");
    out.write_number(t.step_size);
    out.key("num_leapfrog_steps");
    out.write_uint(t.num_leapfrog_steps);
    out.key("tree_depth");
    // An absent tree depth is written as null, which the default case of read_transition reads
    // back as an empty optional.
    if (t.tree_depth)
        out.write_uint(*t.tree_depth);
    else
        out.write_null();
    out.end_object();
}

void write_training(const fit_artifact::TrainingData& training, json::Writer& out) {
    out.begin_object();
    out.key("vectors");
    out.begin_object();
    for (const auto& [key, values] : training.vectors) {
        out.key(key);
        out.write_numbers(values);
    }
    out.end_object();
    out.key("matrices");
    out.begin_object();
    // Each matrix is a three-element array of values, rows and cols, in the order that
    // read_training's tuple reader expects by index.
    for (const auto& [key, m] : training.matrices) {
        out.key(key);
        out.begin_array();
        out.write_numbers(m.values);
        out.write_uint(m.rows);
        out.write_uint(m.cols);
        out.end_array();
    }
    out.end_object();
    out.end_object();
}

void write_posterior(const SampleResult& r, json::Writer& out) {
    out.begin_object();
    out.key("coordinate_space");
    out.write_string(fit_artifact::kCoordinateSpace);
    out.key("param_names");
    out.begin_array();
    for (const std::string& name : r.param_names) out.write_string(name);
    out.end_array();
    out.key("samples");
    write_draws(r.samples, out);
    // The key is omitted when there are no saved positions; read_posterior also accepts a null
    // here.
    if (r.unconstrained_samples) {
        out.key("unconstrained_samples");
        write_draws(*r.unconstrained_samples, out);
    }
    out.key("accept_rates");
    out.write_numbers(r.accept_rates);
    out.key("step_sizes");
    out.write_numbers(r.step_sizes);
    out.key("divergences");
    out.begin_array();
    for (std::uint64_t d : r.divergences) out.write_uint(d);
    out.end_array();
    out.key("transitions");
    out.begin_array();
    for (const auto& chain : r.transitions) {
        out.begin_array();
        for (const TransitionStats& t : chain) write_transition(t, out);
        out.end_array();
    }
    out.end_array();
    out.end_object();
}

// to_json calls this on both sample sets and refuses to write an artifact that holds any NaN or
// infinite position.
bool all_finite(const ChainDraws& draws) {
    for (const auto& chain : draws)
        for (const auto& draw : chain)
            for (double v : draw)
                if (!std::isfinite(v)) return false;
    return true;
}

// A generous guess of the document's length, so that the buffer grows at most once:
// about 24 bytes per number and 180 per transition.
std::size_t expected_length(const SampleResult& r, const fit_artifact::TrainingData& training) {
    std::size_t numbers = 0;
    for (const auto& chain : r.samples)
        for (const auto& draw : chain) numbers += draw.size();
    if (r.unconstrained_samples) numbers *= 2;
    for (const auto& [key, v] : training.vectors) numbers += v.size() + key.size() / 8 + 1;
    for (const auto& [key, m] : training.matrices) numbers += m.values.size() + key.size() / 8 + 3;
    std::size_t transitions = 0;
    for (const auto& chain : r.transitions) transitions += chain.size();
    return 4096 + 24 * numbers + 180 * transitions;
}

// ---------------------------------------------------------------- reading

template <class T>
json::Status assign(json::Result<T> value, T& target) {
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

// Chains and draws are appended to out, so callers clear it first. A stop request between draws
// becomes a reader error that carries the stop message.
json::Status read_draws(json::Reader& r, ChainDraws& out) {
    const stop::Flag* flag = stop::current();
    return json::read_seq(r, [&]() -> json::Status {
        auto& chain = out.emplace_back();
        return json::read_seq(r, [&]() -> json::Status {
            if (stop::requested(flag)) return std::unexpected(r.error(stop::kStoppedMessage));
            return r.read_f64_array(chain.emplace_back());
        });
    });
}

// Three spellings are accepted: a number, one of kSpecialWords as a string, or an object with
// exactly one member whose value is null and whose key is such a word, for example {"nan": null}.
// Anything else is an error.
json::Status read_energy_error(json::Reader& r, fit_artifact::EnergyError& out) {
    auto value = r.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    using Kind = json::Value::Kind;
    auto word = [](std::string_view text) -> std::optional<fit_artifact::SpecialEnergyError> {
        for (std::size_t i = 0; i < kSpecialWords.size(); ++i)
            if (text == kSpecialWords[i]) return static_cast<fit_artifact::SpecialEnergyError>(i);
        return std::nullopt;
    };
    std::optional<fit_artifact::SpecialEnergyError> special;
    // A number is stored as it is, even a non-finite one; Transition::into_core rejects a
    // non-finite number later.
    if (value->kind == Kind::Number) {
        out = value->number;
        return {};
    }
    if (value->kind == Kind::String) special = word(value->text);
    if (value->kind == Kind::Object && value->members.size() == 1 && value->members[0].value.kind == Kind::Null)
        special = word(value->members[0].key);
    if (!special) return std::unexpected(r.error("data did not match any variant of untagged enum EnergyError"));
    out = *special;
    return {};
}

// Unknown field handling and required fields are left to read_record; this switch only maps each
// field index to its reader.
json::Status read_transition(json::Reader& r, fit_artifact::Transition& t) {
    return json::read_record(
        r, {"struct Transition", kTransitionFields, std::uint64_t{1} << kTreeDepthField},
        [&](std::size_t field) -> json::Status {
            switch (field) {
                case 0: return assign(r.read_bool(), t.is_warmup);
                case 1: return assign(r.read_bool(), t.accepted);
                case 2: return assign(r.read_f64(), t.accept_prob);
                case 3: return read_energy_error(r, t.energy_error);
                case 4: return assign(r.read_bool(), t.divergent);
                case 5: return assign(r.read_f64(), t.step_size);
                case 6: return assign(r.read_u64(), t.num_leapfrog_steps);
                default: {
                    // read_null reports whether the next value is null. When it is not, the same
                    // value is read as an unsigned depth.
                    auto null = r.read_null();
                    if (!null) return std::unexpected(std::move(null.error()));
                    if (*null) {
                        t.tree_depth.reset();
                        return {};
                    }
                    auto depth = r.read_u64();
                    if (!depth) return std::unexpected(std::move(depth.error()));
                    t.tree_depth = *depth;
                    return {};
                }
            }
        });
}

// Field 0 is "vectors"; any other index reaching this lambda is "matrices".
json::Status read_training(json::Reader& r, fit_artifact::TrainingData& training) {
    return json::read_record(r, {"struct TrainingData", kTrainingFields}, [&](std::size_t field) -> json::Status {
        if (field == 0) {
            training.vectors.clear();
            return json::read_map(r, [&](std::string_view key) {
                // The entry is cleared before it is filled, so a key that repeats within the map
                // keeps only its last value.
                auto& values = training.vectors[std::string(key)];
                values.clear();
                return r.read_f64_array(values);
            });
        }
        training.matrices.clear();
        return json::read_map(r, [&](std::string_view key) {
            MatrixData& m = training.matrices[std::string(key)];
            // The matrix is reset for the same reason: a repeated key keeps only its last tuple.
            m = MatrixData{};
            // Element 0 is the flat value array, 1 the row count and 2 the column count, matching
            // write_training.
            return json::read_tuple(r, "a tuple of size 3", "a tuple of size 3", 3, [&](std::size_t i) -> json::Status {
                if (i == 0) return r.read_f64_array(m.values);
                return assign(r.read_u64(), i == 1 ? m.rows : m.cols);
            });
        });
    });
}

json::Status read_posterior(json::Reader& r, fit_artifact::Posterior& p) {
    return json::read_record(
        r, {"struct Posterior", kPosteriorFields, std::uint64_t{1} << kUnconstrainedField},
        [&](std::size_t field) -> json::Status {
            switch (field) {
                case 0: return r.read_string_into(p.coordinate_space);
                case 1:
                    p.param_names.clear();
                    // Each name is read straight into a new slot at the end of the list, so the
                    // order of the names is kept.
                    return json::read_seq(r, [&]() { return r.read_string_into(p.param_names.emplace_back()); });
                case 2: p.samples.clear(); return read_draws(r, p.samples);
                case 3: {
                    auto null = r.read_null();
                    if (!null) return std::unexpected(std::move(null.error()));
                    if (*null) {
                        p.unconstrained_samples.reset();
                        return {};
                    }
                    // The optional is engaged before reading, so read_draws appends into an empty
                    // set of chains.
                    p.unconstrained_samples.emplace();
                    return read_draws(r, *p.unconstrained_samples);
                }
                case 4: p.accept_rates.clear(); return r.read_f64_array(p.accept_rates);
                case 5: p.step_sizes.clear(); return r.read_f64_array(p.step_sizes);
                case 6:
                    p.divergences.clear();
                    return json::read_seq(r, [&]() { return assign(r.read_u64(), p.divergences.emplace_back()); });
                default:
                    p.transitions.clear();
                    return json::read_seq(r, [&]() -> json::Status {
                        auto& chain = p.transitions.emplace_back();
                        return json::read_seq(r, [&]() { return read_transition(r, chain.emplace_back()); });
                    });
            }
        });
}

// ---------------------------------------------------------------- checking

bool finite_values(std::span<const double> values) {
    return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

// Positions of one chain when the result keeps them; the first failure otherwise.
std::expected<std::vector<std::vector<double>>, ModelError> check_chain(fit_artifact::Posterior& posterior,
                                                                         std::size_t c, const Graph& graph,
                                                                         std::size_t draws, bool keep) {
    const auto& chain = posterior.samples[c];
    if (chain.size() != draws) return fail<std::vector<std::vector<double>>>("posterior draw counts differ between chains");
    auto built = Evaluator::try_new(graph);
    if (!built) return std::unexpected(artifact_error(built.error()));
    Evaluator& evaluator = *built;
    const std::uint64_t p = graph.n_params;
    const std::span<const ParamTransform> transforms = graph.transforms;
    // Parameters past the end of the transform list are not compared against their constrained
    // values.
    const std::size_t paired = std::min<std::size_t>(p, transforms.size());
    std::vector<std::vector<double>> positions;
    if (keep) positions.reserve(draws);
    std::vector<double> scratch;
    for (std::size_t d = 0; d < draws; ++d) {
        const std::vector<double>& x = chain[d];
        if (x.size() != p || !finite_values(x))
            return fail<std::vector<std::vector<double>>>("posterior positions have invalid dimensions or nonfinite values");
        std::vector<double>* position = &scratch;
        if (posterior.unconstrained_samples) {
            std::vector<double>& z = (*posterior.unconstrained_samples)[c][d];
            if (z.size() != p || !finite_values(z))
                return fail<std::vector<std::vector<double>>>(
                    "unconstrained posterior positions have invalid dimensions or nonfinite values");
            for (std::size_t j = 0; j < paired; ++j) {
                const ParamTransform& t = transforms[j];
                const double y = t.apply(z[j]);
                // The tolerance is relative: 2^-49 of the larger magnitude, widened by the
                // interval width for Interval transforms. Example: for y = x = 5 on the interval
                // [0, 10] the tolerance base is 5 + 10 = 15.
                double tolerance = std::max(std::abs(y), std::abs(x[j]));
                if (t.kind == ParamTransform::Kind::Interval) tolerance += std::abs(t.upper - t.lower);
                // The negated <= also fails when the difference is NaN.
                if (!std::isfinite(y) || !(std::abs(y - x[j]) <= 0x1p-49 * tolerance))
                    return fail<std::vector<std::vector<double>>>(
                        "unconstrained posterior positions disagree with constrained samples");
            }
            position = &z;
        } else {
            // Without saved positions the raw position is derived from the constrained draw into
            // scratch, which is reused for every draw.
            fit::constrained_draw_to_raw(x, transforms, scratch);
        }
        // A constrained value on or beyond its transform's bounds maps to a non-finite raw value
        // and is caught here.
        if (!finite_values(*position))
            return fail<std::vector<std::vector<double>>>("posterior position is outside its parameter transform support");
        // The density and the gradient are taken at the same position, and the gradient is read
        // only after both calls.
        const double lp = evaluator.forward(graph, *position);
        evaluator.backward(graph, *position);
        if (!std::isfinite(lp) || !finite_values(evaluator.gradient()))
            return fail<std::vector<std::vector<double>>>("posterior position has a nonfinite target density or gradient");
        // The scratch buffer is copied because the next draw reuses it; a saved position is moved
        // out of the posterior, which is no longer needed once the result is built.
        if (keep) positions.push_back(position == &scratch ? scratch : std::move(*position));
    }
    return positions;
}

}  // namespace

// ---------------------------------------------------------------- records

namespace fit_artifact {

// NaN is tested before infinity, and the sign of an infinity picks the positive or negative word.
Transition Transition::from_core(const TransitionStats& s) {
    EnergyError e = s.energy_error;
    if (std::isnan(s.energy_error))
        e = SpecialEnergyError::Nan;
    else if (std::isinf(s.energy_error))
        e = std::signbit(s.energy_error) ? SpecialEnergyError::NegativeInfinity : SpecialEnergyError::PositiveInfinity;
    return Transition{s.is_warmup, s.accepted, s.accept_prob, e, s.divergent, s.step_size, s.num_leapfrog_steps,
                      s.tree_depth};
}

// An accept probability outside [0, 1], a step size that is not positive, or fewer than one
// leapfrog step rejects the transition. A special energy error is accepted only on a divergent
// transition, and a numeric one must be finite.
std::expected<TransitionStats, ModelError> Transition::into_core() const {
    if (!(std::isfinite(accept_prob) && accept_prob >= 0.0 && accept_prob <= 1.0) ||
        !(std::isfinite(step_size) && step_size > 0.0) || num_leapfrog_steps < 1)
        return fail<TransitionStats>("transition probabilities, step sizes, or trajectory lengths");
    double energy = 0.0;
    if (const auto* special = std::get_if<SpecialEnergyError>(&energy_error)) {
        if (!divergent) return fail<TransitionStats>("nonfinite energy error on a nondivergent transition");
        constexpr double inf = std::numeric_limits<double>::infinity();
        energy = *special == SpecialEnergyError::PositiveInfinity   ? inf
                 : *special == SpecialEnergyError::NegativeInfinity ? -inf
                                                                    : std::numeric_limits<double>::quiet_NaN();
    } else {
        energy = std::get<double>(energy_error);
        if (!std::isfinite(energy)) return fail<TransitionStats>("nonfinite numeric energy error");
    }
    return TransitionStats{tree_depth, accept_prob, energy, step_size, num_leapfrog_steps, is_warmup, accepted, divergent};
}

// Field indices follow kArtifactFields; the default case is "posterior". The first error from any
// field stops the read.
json::Result<Artifact> read(std::string_view text) {
    return json::read_document(text, [](json::Reader& r) -> json::Result<Artifact> {
        Artifact a;
        auto status = json::read_record(r, {"struct Artifact", kArtifactFields}, [&](std::size_t field) -> json::Status {
            switch (field) {
                case 0: return r.read_string_into(a.format);
                case 1: return assign(r.read_u32(), a.version);
                case 2: return assign(ModelArtifact::read(r), a.model);
                case 3: return read_training(r, a.training);
                default: return read_posterior(r, a.posterior);
            }
        });
        if (!status) return std::unexpected(std::move(status.error()));
        return a;
    });
}

std::expected<SampleResult, ModelError> validate_posterior(Posterior posterior, const Graph& graph,
                                                           std::uint32_t version) {
    if (posterior.coordinate_space != kCoordinateSpace) return fail<SampleResult>("unsupported posterior coordinate space");
    if (!(graph.param_names == posterior.param_names))
        return fail<SampleResult>("posterior parameter names/order differ from the model");
    const std::size_t chains = posterior.samples.size();
    // Chain 0 sets the draw count that check_chain requires of every other chain.
    const std::size_t draws = chains > 0 ? posterior.samples[0].size() : 0;
    // A model without parameters is sampled and saved with empty draws, so it must
    // read back too; only chains and draws are required then.
    if (chains == 0 || draws == 0) return fail<SampleResult>("posterior must contain chains, draws, and parameters");

    const bool transformed = std::ranges::any_of(
        graph.transforms, [](const ParamTransform& t) { return t.kind != ParamTransform::Kind::Identity; });
    const bool saved_positions = posterior.unconstrained_samples.has_value();
    // Version 1 artifacts carry no saved positions, so for them the positions are derived from the
    // constrained draws.
    if (transformed && !saved_positions && version == 2)
        return fail<SampleResult>("version 2 requires unconstrained posterior positions for transformed parameters");
    // Positions are kept whenever some parameter is transformed or positions were saved, and then
    // become the result's unconstrained_samples.
    const bool keep = transformed || saved_positions;
    if (saved_positions) {
        const ChainDraws& z = *posterior.unconstrained_samples;
        if (z.size() != chains || std::ranges::any_of(z, [&](const auto& chain) { return chain.size() != draws; }))
            return fail<SampleResult>("unconstrained posterior chain/draw dimensions differ from samples");
    }

    // Each slot starts as an error, so a chain whose task never stores a result still fails the
    // check.
    std::vector<std::expected<std::vector<std::vector<double>>, ModelError>> checked(
        chains, std::unexpected(artifact_error("posterior chain was not checked")));
    // An allocation failure is caught inside each task and becomes that chain's own error, instead
    // of escaping parallel_for.
    tbb::parallel_for(std::size_t{0}, chains, [&](std::size_t c) {
        try {
            checked[c] = check_chain(posterior, c, graph, draws, keep);
        } catch (const std::bad_alloc&) {
            checked[c] = std::unexpected(artifact_error("posterior positions could not be allocated"));
        }
    });
    // The first failing chain in index order is reported, whatever order the tasks ran in.
    for (auto& outcome : checked)
        if (!outcome) return std::unexpected(std::move(outcome.error()));

    // Each diagnostic array must hold exactly one entry per chain.
    if (posterior.accept_rates.size() != chains || posterior.step_sizes.size() != chains ||
        posterior.divergences.size() != chains || posterior.transitions.size() != chains)
        return fail<SampleResult>("diagnostic chain dimensions do not match posterior");
    const bool rates_ok = std::ranges::all_of(posterior.accept_rates, [](double a) {
        return std::isfinite(a) && a >= 0.0 && a <= 1.0;
    });
    const bool steps_ok = std::ranges::all_of(posterior.step_sizes, [](double h) { return std::isfinite(h) && h > 0.0; });
    if (!rates_ok || !steps_ok) return fail<SampleResult>("invalid diagnostic acceptance rates or step sizes");

    SampleResult result;
    result.transitions.resize(chains);
    // Every chain must hold as many transitions as chain 0 and at least as many as there are
    // draws. The leading surplus is warmup: with 1500 transitions and 1000 draws, transitions 0 to
    // 499 must be flagged warmup and the rest must not.
    const std::size_t t0 = posterior.transitions[0].size();
    for (std::size_t c = 0; c < chains; ++c) {
        const auto& saved = posterior.transitions[c];
        if (saved.size() != t0 || saved.size() < draws)
            return fail<SampleResult>("diagnostic transition dimensions do not match posterior");
        const std::size_t warmup = saved.size() - draws;
        auto& converted = result.transitions[c];
        converted.reserve(saved.size());
        std::uint64_t divergent = 0;
        for (std::size_t i = 0; i < saved.size(); ++i) {
            auto stats = saved[i].into_core();
            if (!stats) return std::unexpected(std::move(stats.error()));
            if (stats->is_warmup != (i < warmup)) return fail<SampleResult>("warmup flags do not match the posterior draw count");
            // Only post-warmup divergences count, and the total must equal the saved count for the
            // chain.
            if (stats->divergent && !stats->is_warmup) ++divergent;
            converted.push_back(*stats);
        }
        if (divergent != posterior.divergences[c])
            return fail<SampleResult>("divergence counts disagree with transition diagnostics");
    }

    // The arrays are moved only after every check has passed.
    result.samples = std::move(posterior.samples);
    result.param_names = std::move(posterior.param_names);
    result.accept_rates = std::move(posterior.accept_rates);
    result.step_sizes = std::move(posterior.step_sizes);
    result.divergences = std::move(posterior.divergences);
    if (keep) {
        ChainDraws positions;
        positions.reserve(chains);
        // Each outcome is known to hold a value here, since the loop above returned on the first
        // error.
        for (auto& outcome : checked) positions.push_back(std::move(*outcome));
        result.unconstrained_samples = std::make_shared<const ChainDraws>(std::move(positions));
    }
    return result;
}

}  // namespace fit_artifact

// ---------------------------------------------------------------- the fit's methods

std::expected<fit_artifact::TrainingData, ModelError> ModelFit::training() const {
    const DataSchema& schema = model_.graph->schema;
    fit_artifact::TrainingData training;
    auto add_vectors = [&](const std::vector<DataSlot>& slots, const std::vector<Payload>& payloads)
        -> std::expected<void, ModelError> {
        // Slots without a payload, or payloads without a slot, are skipped.
        const std::size_t n = std::min(slots.size(), payloads.size());
        for (std::size_t i = 0; i < n; ++i) {
            const std::vector<double>& values = *payloads[i];
            auto [it, inserted] = training.vectors.try_emplace(slots[i].key, values);
            // NaN equals nothing, so a payload holding one conflicts even with itself.
            if (!inserted && !std::ranges::equal(it->second, values))
                return fail("one data key refers to conflicting training payloads");
        }
        return {};
    };
    if (auto ok = add_vectors(schema.vectors, training_binding_.vector_payloads()); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = add_vectors(schema.observations, training_binding_.observation_payloads()); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto& matrices = training_binding_.matrix_payloads();
    const std::size_t n = std::min(schema.matrices.size(), matrices.size());
    for (std::size_t i = 0; i < n; ++i)
        training.matrices.insert_or_assign(schema.matrices[i].key,
                                           MatrixData{*matrices[i].values, matrices[i].rows, matrices[i].cols});
    return training;
}

// The vectors and matrices are moved out of the temporary training record into the two maps.
std::expected<ModelFit::TrainingMaps, ModelError> ModelFit::training_data() const {
    auto training = this->training();
    if (!training) return std::unexpected(std::move(training.error()));
    TrainingMaps maps;
    for (auto& [key, values] : training->vectors) maps.first.emplace(key, std::move(values));
    for (auto& [key, m] : training->matrices) maps.second.emplace(key, std::move(m));
    return maps;
}

// The keys are written in kArtifactFields order. Training is gathered before the writer is
// created, so a conflicting payload fails before any text is built.
std::expected<std::string, ModelError> ModelFit::to_json() const {
    const SampleResult& r = *posterior_;
    if (!all_finite(r.samples) || (r.unconstrained_samples && !all_finite(*r.unconstrained_samples)))
        return fail<std::string>("posterior positions must be finite");
    auto training = this->training();
    if (!training) return std::unexpected(std::move(training.error()));

    json::Writer out(expected_length(r, *training));
    out.begin_object();
    out.key("format");
    out.write_string(fit_artifact::kFormat);
    out.key("version");
    out.write_uint(fit_artifact::kVersion);
    out.key("model");
    model_.artifact().write(out);
    out.key("training");
    write_training(*training, out);
    out.key("posterior");
    write_posterior(r, out);
    // Checked before end_object because write_draws may have stopped midway, leaving unclosed
    // arrays.
    if (stop::requested()) return fail<std::string>(stop::kStoppedMessage);
    out.end_object();
    auto text = std::move(out).finish();
    if (!text) return fail<std::string>(text.error().message);
    return std::move(*text);
}

// The steps run in order: parse, check format and version, check the parameter limit, rebuild the
// model, reject discrete priors, bind the saved training data, validate shapes, and validate the
// posterior against the bound graph. The first failure is returned.
std::expected<ModelFit, ModelError> ModelFit::from_json(std::string_view text) {
    auto read = fit_artifact::read(text);
    if (!read) return fail<ModelFit>(read.error().message);
    fit_artifact::Artifact& a = *read;
    if (a.format != fit_artifact::kFormat || (a.version != 1 && a.version != 2))
        return fail<ModelFit>("unsupported format/version");
    // Saved positions are only valid in version 2.
    if (a.version == 1 && a.posterior.unconstrained_samples)
        return fail<ModelFit>("version 1 does not support unconstrained posterior positions");
    if (auto ok = a.model.validate_parameter_limit(a.posterior.param_names.size()); !ok)
        return std::unexpected(std::move(ok.error()));
    auto model = GraphModel::from_artifact(std::move(a.model));
    if (!model) return std::unexpected(std::move(model.error()));
    if (auto ok = validate::reject_discrete_priors_for_gradient_sampling(model->definition.priors); !ok)
        return std::unexpected(std::move(ok.error()));

    DataInputs inputs;
    // The training arrays are moved into shared buffers that the new binding holds.
    for (auto& [key, values] : a.training.vectors)
        inputs.vectors.emplace(key, std::make_shared<const std::vector<double>>(std::move(values)));
    for (auto& [key, m] : a.training.matrices)
        inputs.matrices.emplace(
            key, MatrixBinding{std::make_shared<const std::vector<double>>(std::move(m.values)), m.rows, m.cols});
    auto binding = DataBinding::bind(model->graph->schema, std::move(inputs), "restored", true, true);
    if (!binding) return std::unexpected(invalid(binding.error().message()));
    if (auto ok = binding->validate_for(*model->graph); !ok) return fail<ModelFit>(ok.error().message());
    const Graph bound = model->graph->with_binding(*binding);
    if (auto ok = bound.validate_shapes(); !ok) return fail<ModelFit>(ok.error().message());

    // The posterior is checked against the graph bound to the saved data, so densities and
    // gradients use that data.
    auto result = fit_artifact::validate_posterior(std::move(a.posterior), bound, a.version);
    if (!result) return std::unexpected(std::move(result.error()));
    auto fit = ModelFit::from_shared(std::move(*model), std::move(*binding),
                                     std::make_shared<const SampleResult>(std::move(*result)));
    if (!fit) return std::unexpected(std::move(fit.error()));
    // Derived parameter draws come from the built fit, so they are checked only after the fit
    // exists.
    if (!all_finite(fit->display_posterior()->samples)) return fail<ModelFit>("nonfinite derived parameter draws");
    return fit;
}

}  // namespace vornak
