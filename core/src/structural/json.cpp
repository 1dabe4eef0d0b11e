// Writing and strict reading of the structural model and posterior documents.
#include "structural/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "structural/posterior.hpp"

namespace vornak::structural {

namespace {

using json::Status;

// Index 0 is Fixed, written as a bare number, and index 1 is InverseGamma, written as an object.
// read_variance relies on this order, because its callback gets the index of the variant it found.
constexpr json::VariantShape kVarianceVariants[] = {{"Fixed", json::VariantForm::Newtype},
                                                    {"InverseGamma", json::VariantForm::Struct}};

// Bytes the writer reserves per number: the longest shortest form is 24 characters
// plus its separator.
constexpr std::size_t kBytesPerNumber = 25;

// Moves the error out of a failed reader result, so that a failed read_f64, read_bool, read_null
// or read_u32 can be returned from a Status callback. It must only be called on a result that
// holds an error.
template <class T>
std::unexpected<json::Error> fail(T&& result) {
    return std::unexpected(std::move(result.error()));
}

// ---------------------------------------------------------------- writing

void write_variance(json::Writer& w, const VarianceParameter& p) {
    // Writes the variant with its name as the single key: {"Fixed": v} or {"InverseGamma":
    // {"shape": a, "scale": b}}. read_variance reads back exactly this form through
    // kVarianceVariants.
    w.begin_object();
    if (const auto* f = std::get_if<VarianceParameter::Fixed>(&p.value)) {
        w.key("Fixed");
        w.write_number(f->value);
    } else {
        const auto& g = std::get<VarianceParameter::InverseGamma>(p.value);
        w.key("InverseGamma");
        w.begin_object();
        w.key("shape");
        w.write_number(g.shape);
        w.key("scale");
        w.write_number(g.scale);
        w.end_object();
    }
    w.end_object();
}

// The keys follow the order of kConfigFields and kComponentFields, and each innovation is one
// variance variant.
void write_config(json::Writer& w, const StructuralConfig& config) {
    w.begin_object();
    w.key("components");
    w.begin_array();
    for (const auto& c : config.components) {
        w.begin_object();
        w.key("name");
        w.write_string(c.name);
        w.key("transition");
        w.write_numbers(c.transition);
        w.key("observation");
        w.write_numbers(c.observation);
        w.key("initial_mean");
        w.write_numbers(c.initial_mean);
        w.key("initial_covariance");
        w.write_numbers(c.initial_covariance);
        w.key("innovations");
        w.begin_array();
        for (const auto& v : c.innovations) write_variance(w, v);
        w.end_array();
        w.key("regression");
        w.write_bool(c.regression);
        w.end_object();
    }
    w.end_array();
    w.key("observation_variance");
    write_variance(w, config.observation_variance);
    w.key("student_df");
    // When student_df is empty it is written as an explicit null rather than left out.
    // config_record marks this field (bit 2) as one that may be null or absent.
    if (config.student_df)
        w.write_number(*config.student_df);
    else
        w.write_null();
    w.end_object();
}

void write_draw(json::Writer& w, const StructuralDraw& draw) {
    w.begin_object();
    w.key("variances");
    w.write_numbers(draw.variances);
    w.key("observation_variance");
    w.write_number(draw.observation_variance);
    w.key("terminal_state");
    w.write_numbers(draw.terminal_state);
    w.key("states");
    // Draws fitted without kept states write null for "states"; draw_record marks field 3 as
    // nullable.
    if (draw.states) {
        w.begin_array();
        for (const auto& x : *draw.states) w.write_numbers(x);
        w.end_array();
    } else {
        w.write_null();
    }
    w.end_object();
}

// Counts the numbers a configuration writes, to size the writer's reserve. Each innovation counts
// 2 (the shape and scale of InverseGamma), and the extra 3 covers the observation variance's up to
// two numbers plus student_df. Example: one component with 4 transition, 2 observation, 2 mean and
// 4 covariance entries and two innovations gives 12 + 4 + 3 = 19.
std::size_t config_numbers(const StructuralConfig& config) {
    std::size_t count = 0;
    for (const auto& c : config.components)
        count += c.transition.size() + c.observation.size() + c.initial_mean.size() + c.initial_covariance.size() +
                 2 * c.innovations.size();
    return count + 3;
}

// Finishes a document; the writer's refusal (a name that is not UTF-8) is the error.
Expected<std::string> finish(json::Writer&& w) {
    // The writer is consumed here; a non-UTF-8 name only surfaces now, as the error of the whole
    // document.
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(to_state_space_error(text.error()));
    return std::move(*text);
}

// ---------------------------------------------------------------- reading

Status read_f64_into(json::Reader& r, double& out) {
    // Turns read_f64's value into a store through a reference, so record callbacks can point
    // straight at struct fields.
    auto v = r.read_f64();
    if (!v) return fail(v);
    out = *v;
    return {};
}

Status read_variance(json::Reader& r, VarianceParameter& out) {
    // out.value is only assigned after its variant has been read in full, so a failed read leaves
    // out's previous value in place.
    return json::read_variant(r, kVarianceVariants, [&](std::size_t variant) -> Status {
        if (variant == 0) {
            VarianceParameter::Fixed f;
            if (auto s = read_f64_into(r, f.value); !s) return s;
            out.value = f;
            return {};
        }
        VarianceParameter::InverseGamma g;
        if (auto s = json::read_record(r, inverse_gamma_record,
                                       [&](std::size_t field) { return read_f64_into(r, field == 0 ? g.shape : g.scale); });
            !s)
            return s;
        out.value = g;
        return {};
    });
}

Status read_component(json::Reader& r, Component& c) {
    // Field indices follow kComponentFields; the default branch is field 6, "regression".
    return json::read_record(r, component_record, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return r.read_string_into(c.name);
            case 1: return r.read_f64_array(c.transition);
            case 2: return r.read_f64_array(c.observation);
            case 3: return r.read_f64_array(c.initial_mean);
            case 4: return r.read_f64_array(c.initial_covariance);
            case 5:
                // Innovations are appended in document order, so their order is the component's
                // state order.
                return json::read_seq(r, [&]() -> Status {
                    VarianceParameter v;
                    if (auto s = read_variance(r, v); !s) return s;
                    c.innovations.push_back(v);
                    return {};
                });
            default: {
                auto b = r.read_bool();
                if (!b) return fail(b);
                c.regression = *b;
                return {};
            }
        }
    });
}

Status read_config(json::Reader& r, StructuralConfig& config) {
    // Field indices follow kConfigFields; the default branch is student_df.
    return json::read_record(r, config_record, [&](std::size_t field) -> Status {
        switch (field) {
            case 0:
                return json::read_seq(r, [&]() -> Status {
                    Component c;
                    if (auto s = read_component(r, c); !s) return s;
                    config.components.push_back(std::move(c));
                    return {};
                });
            case 1: return read_variance(r, config.observation_variance);
            default: {
                auto null = r.read_null();
                if (!null) return fail(null);
                // A null means no Student-t noise. Otherwise the value is read as a number, which
                // relies on read_null leaving a non-null value unread.
                if (*null) {
                    config.student_df.reset();
                    return {};
                }
                double nu = 0.0;
                if (auto s = read_f64_into(r, nu); !s) return s;
                config.student_df = nu;
                return {};
            }
        }
    });
}

Status read_rows(json::Reader& r, std::vector<std::vector<double>>& rows) {
    // Each inner array becomes a new row at the back. Row lengths are not checked here; validate
    // checks them against D after the whole document is read.
    return json::read_seq(r, [&]() -> Status {
        rows.emplace_back();
        return r.read_f64_array(rows.back());
    });
}

// `dimension` is the configuration's D when it came first (as written), else 0: room
// for the two vectors is made once instead of growing them number by number.
Status read_draw(json::Reader& r, StructuralDraw& draw, std::size_t dimension) {
    return json::read_record(r, draw_record, [&](std::size_t field) -> Status {
        switch (field) {
            case 0:
                // validate requires variances and terminal_state to have exactly D entries, so
                // this reservation matches a valid draw.
                draw.variances.reserve(dimension);
                return r.read_f64_array(draw.variances);
            case 1: return read_f64_into(r, draw.observation_variance);
            case 2:
                draw.terminal_state.reserve(dimension);
                return r.read_f64_array(draw.terminal_state);
            default: {
                auto null = r.read_null();
                if (!null) return fail(null);
                if (*null) {
                    draw.states.reset();
                    return {};
                }
                // Makes an empty row list and fills it; each stored state becomes one row.
                return read_rows(r, draw.states.emplace());
            }
        }
    });
}

Status read_posterior(json::Reader& r, StructuralPosterior& p) {
    // Field indices follow kPosteriorFields. Because config is field 0, a document written in
    // order has its configuration read before the chains, which gives read_draw its D hint.
    return json::read_record(r, posterior_record, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return read_config(r, p.config);
            case 1: {
                // A dimension too large for the configuration to pass validation is no hint.
                const std::uint64_t d = p.config.dimension();
                const std::size_t dimension = d <= 2500 ? static_cast<std::size_t>(d) : 0;
                // The outer sequence holds the chains and each inner sequence holds one chain's
                // draws in iteration order. Draws are built in place at the back of their chain.
                return json::read_seq(r, [&]() -> Status {
                    auto& chain = p.chains.emplace_back();
                    return json::read_seq(r, [&]() -> Status { return read_draw(r, chain.emplace_back(), dimension); });
                });
            }
            default: return read_rows(r, p.training_rows);
        }
    });
}

// Reads a document of `shape` whose payload `read_payload` reads, returning its format
// and version for the caller to check.
template <class ReadPayload>
Expected<std::pair<std::string, std::uint32_t>> read_saved(std::string_view text, const json::RecordShape& shape,
                                                           ReadPayload&& read_payload) {
    // The header is captured but not checked here; each from_json compares it to its own format
    // and to document_version.
    std::string format;
    std::uint32_t version = 0;
    auto read = json::read_document(text, [&](json::Reader& r) -> Status {
        return json::read_record(r, shape, [&](std::size_t field) -> Status {
            switch (field) {
                case 0: return r.read_string_into(format);
                case 1: {
                    auto v = r.read_u32();
                    if (!v) return fail(v);
                    version = *v;
                    return {};
                }
                default: return read_payload(r);
            }
        });
    });
    // Reader failures, including their position text, become StateSpaceError here.
    if (!read) return std::unexpected(to_state_space_error(read.error()));
    return std::pair{std::move(format), version};
}

}  // namespace

StateSpaceError to_state_space_error(const json::Error& error) { return invalid(error.message); }

// Validation comes before writing, so an inconsistent configuration is never serialized. The
// reserve is 128 bytes for the envelope and keys, plus 25 per counted number.
Expected<std::string> StructuralConfig::to_json() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    json::Writer w(128 + kBytesPerNumber * config_numbers(*this));
    w.begin_object();
    w.key("format");
    w.write_string(model_format);
    w.key("version");
    w.write_uint(document_version);
    w.key("model");
    write_config(w, *this);
    w.end_object();
    return finish(std::move(w));
}

Expected<StructuralConfig> StructuralConfig::from_json(std::string_view text) {
    StructuralConfig config;
    auto header = read_saved(text, saved_model_record, [&](json::Reader& r) { return read_config(r, config); });
    if (!header) return std::unexpected(std::move(header.error()));
    // The header is checked only after the whole payload has parsed, so malformed JSON reports its
    // parse error first. A wrong format or version then wins over semantic validation.
    if (header->first != model_format || header->second != document_version)
        return std::unexpected(invalid("unsupported structural model format/version"));
    if (auto ok = config.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return config;
}

Expected<std::string> StructuralPosterior::to_json() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    // The count is config numbers plus n·D training values, plus 2D + 1 per draw. Stored states
    // add D + 1 per row. Example: 2 chains × 100 draws with D = 3 and no states adds 200 × 7 =
    // 1400.
    std::size_t numbers = config_numbers(config) + training_rows.size() * static_cast<std::size_t>(config.dimension());
    for (const auto& chain : chains)
        for (const auto& draw : chain) {
            numbers += draw.variances.size() + 1 + draw.terminal_state.size();
            if (draw.states)
                for (const auto& x : *draw.states) numbers += x.size() + 1;
        }
    json::Writer w(256 + kBytesPerNumber * numbers);
    w.begin_object();
    w.key("format");
    w.write_string(posterior_format);
    w.key("version");
    w.write_uint(document_version);
    w.key("posterior");
    w.begin_object();
    w.key("config");
    write_config(w, config);
    w.key("chains");
    w.begin_array();
    for (const auto& chain : chains) {
        w.begin_array();
        for (const auto& draw : chain) write_draw(w, draw);
        w.end_array();
    }
    w.end_array();
    w.key("training_rows");
    w.begin_array();
    for (const auto& row : training_rows) w.write_numbers(row);
    w.end_array();
    w.end_object();
    w.end_object();
    return finish(std::move(w));
}

Expected<StructuralPosterior> StructuralPosterior::from_json(std::string_view text) {
    StructuralPosterior posterior;
    auto header = read_saved(text, saved_posterior_record, [&](json::Reader& r) { return read_posterior(r, posterior); });
    if (!header) return std::unexpected(std::move(header.error()));
    // The same order as the model reader applies: parse, then header, then validate, so a returned
    // posterior always passed validate.
    if (header->first != posterior_format || header->second != document_version)
        return std::unexpected(invalid("unsupported structural posterior format/version"));
    if (auto ok = posterior.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return posterior;
}

}  // namespace vornak::structural
