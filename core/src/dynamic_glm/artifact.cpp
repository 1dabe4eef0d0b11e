// Writing and strict reading of the dynamic GLM artifact on the shared JSON layer:
// numbers stream straight between the document and the posterior, no tree is built.
#include "dynamic_glm/artifact.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;
using json::Status;
using dynamic_glm::Family;

// Saves a fitted dynamic GLM posterior together with the observations it was fitted on as one
// versioned JSON document, and reads such a document back strictly. Writing checks the posterior
// and the observations first, reserves an output buffer sized from the number count, and then
// streams the configuration, the chains of draws, the sizes and the observation rows. Reading
// fills the posterior and a flat observation list through callbacks keyed by field position. It
// then checks the version, the posterior, the row shape and the support of each observed value, in
// that order. The family table is indexed by the Family enumerator value in both directions, so
// its order must follow the enum.
constexpr json::VariantShape kFamilies[] = {{"Poisson", json::VariantForm::Unit},
                                            {"NegativeBinomial", json::VariantForm::Unit},
                                            {"HurdleLogNormal", json::VariantForm::Unit},
                                            {"Gaussian", json::VariantForm::Unit}};

// Each reader's switch takes a field's position in these tables as its case number, so reordering
// a table without its switch reads values into the wrong member.
constexpr std::string_view kArtifactFields[] = {"version", "posterior", "observations"};
constexpr std::string_view kPosteriorFields[] = {"config",     "chains",   "groups",
                                                 "time_count", "features", "likelihood_evaluations",
                                                 "observed_count"};
constexpr std::string_view kDrawFields[] = {"population_coefficients", "coefficients", "states"};
// Position 0 is the family, 1 to 8 are doubles and 9 to 13 are counts; read_config's default
// branch takes position 13 (seed), so a new field needs its own case.
constexpr std::string_view kConfigFields[] = {
    "family",   "initial_mean",      "occurrence_initial_mean", "coefficient_sd", "group_sd",
    "process_sd", "shared_process_sd", "observation_sd",        "dispersion",     "chains",
    "draws",    "warmup",            "thin",                    "seed"};
constexpr json::RecordShape kArtifactRecord{"struct Artifact", kArtifactFields};
constexpr json::RecordShape kPosteriorRecord{"struct DynamicGlmPosterior", kPosteriorFields};
constexpr json::RecordShape kDrawRecord{"struct DynamicGlmDraw", kDrawFields};
constexpr json::RecordShape kConfigRecord{"struct DynamicGlmConfig", kConfigFields};

// Bytes the writer reserves per number: the longest shortest form is 24 characters
// plus its separator.
constexpr std::size_t kBytesPerNumber = 25;

// Every shape, count and support failure of the saved observations returns this same error.
E mismatch() { return E::invalid_configuration("saved observations do not match fitted metadata"); }

// Turns a failed json result into a Status failure by moving its error out; read_observations uses
// it when read_null fails.
template <class T>
std::unexpected<json::Error> fail(T&& result) {
    return std::unexpected(std::move(result.error()));
}

// ---------------------------------------------------------------- writing

void write_config(json::Writer& w, const DynamicGlmConfig& c) {
    w.begin_object();
    w.key("family");
    // The enumerator value indexes kFamilies, and read_config casts the variant index back, so the
    // two stay inverse only while the table follows the enum order.
    w.write_string(kFamilies[static_cast<std::size_t>(c.family)].name);
    // These keys must match kConfigFields entries 1 to 8 so the reader can accept them.
    const std::pair<std::string_view, double> numbers[] = {
        {"initial_mean", c.initial_mean},     {"occurrence_initial_mean", c.occurrence_initial_mean},
        {"coefficient_sd", c.coefficient_sd}, {"group_sd", c.group_sd},
        {"process_sd", c.process_sd},         {"shared_process_sd", c.shared_process_sd},
        {"observation_sd", c.observation_sd}, {"dispersion", c.dispersion}};
    for (const auto& [key, value] : numbers) {
        w.key(key);
        w.write_number(value);
    }
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"chains", c.chains}, {"draws", c.draws}, {"warmup", c.warmup}, {"thin", c.thin}, {"seed", c.seed}};
    for (const auto& [key, value] : counts) {
        w.key(key);
        w.write_uint(value);
    }
    w.end_object();
}

template <class Rows>
void write_rows(json::Writer& w, const Rows& rows) {
    w.begin_array();
    // Each row becomes one JSON array of numbers, so a rows value is an array of arrays.
    for (const auto& row : rows) w.write_numbers(row);
    w.end_array();
}

void write_draw(json::Writer& w, const DynamicGlmDraw& d) {
    w.begin_object();
    w.key("population_coefficients");
    write_rows(w, d.population_coefficients);
    w.key("coefficients");
    w.begin_array();
    // Coefficients and states hold one list of rows per component, written as an array of those
    // row arrays.
    for (const auto& component : d.coefficients) write_rows(w, component);
    w.end_array();
    w.key("states");
    w.begin_array();
    for (const auto& component : d.states) write_rows(w, component);
    w.end_array();
    w.end_object();
}

void write_posterior(json::Writer& w, const DynamicGlmPosterior& p) {
    w.begin_object();
    w.key("config");
    write_config(w, p.config);
    w.key("chains");
    w.begin_array();
    for (const auto& chain : p.chains) {
        w.begin_array();
        for (const auto& draw : chain) write_draw(w, draw);
        w.end_array();
    }
    w.end_array();
    const std::pair<std::string_view, std::uint64_t> sizes[] = {
        {"groups", p.groups}, {"time_count", p.time_count}, {"features", p.features}};
    for (const auto& [key, value] : sizes) {
        w.key(key);
        w.write_uint(value);
    }
    w.key("likelihood_evaluations");
    w.begin_array();
    for (const auto count : p.likelihood_evaluations) w.write_uint(count);
    w.end_array();
    w.key("observed_count");
    w.write_uint(p.observed_count);
    w.end_object();
}

// The numbers a document of a validated posterior holds, for the writer's reservation.
std::size_t number_count(const DynamicGlmPosterior& p) {
    // Example: C = 2, features = 3 (K = 4), 5 groups and 10 periods give 8 + 40 + 100 = 148
    // numbers per draw; 4 chains of 250 draws then give 148,000, plus 50 observations and 32
    // spare, 148,082. The count assumes each chain holds config.draws draws, which to_json checks
    // first through validate.
    const std::uint64_t C = dynamic_glm::component_count(p.config.family), K = p.features + 1;
    const std::uint64_t per_draw = C * K + C * p.groups * K + C * p.groups * p.time_count;
    return static_cast<std::size_t>(p.chains.size() * p.config.draws * per_draw + p.groups * p.time_count + 32);
}

// ---------------------------------------------------------------- reading

Status read_rows(json::Reader& r, std::vector<std::vector<double>>& rows) {
    // Appends a fresh row and reads one array of doubles into it; rows is never cleared, so the
    // caller passes an empty vector.
    return json::read_seq(r, [&]() -> Status { return r.read_f64_array(rows.emplace_back()); });
}

Status read_config(json::Reader& r, DynamicGlmConfig& c) {
    return json::read_record(r, kConfigRecord, [&](std::size_t field) -> Status {
        switch (field) {
            case 0:
                // The variant index is the family's position in kFamilies, cast straight to
                // Family.
                return json::read_variant(r, kFamilies, [&](std::size_t i) -> Status {
                    c.family = static_cast<Family>(i);
                    return {};
                });
            case 1: return json::read_into(r, c.initial_mean);
            case 2: return json::read_into(r, c.occurrence_initial_mean);
            case 3: return json::read_into(r, c.coefficient_sd);
            case 4: return json::read_into(r, c.group_sd);
            case 5: return json::read_into(r, c.process_sd);
            case 6: return json::read_into(r, c.shared_process_sd);
            case 7: return json::read_into(r, c.observation_sd);
            case 8: return json::read_into(r, c.dispersion);
            case 9: return json::read_into(r, c.chains);
            case 10: return json::read_into(r, c.draws);
            case 11: return json::read_into(r, c.warmup);
            case 12: return json::read_into(r, c.thin);
            // Position 13, the last config field.
            default: return json::read_into(r, c.seed);
        }
    });
}

Status read_draw(json::Reader& r, DynamicGlmDraw& d) {
    return json::read_record(r, kDrawRecord, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return read_rows(r, d.population_coefficients);
            // Each component list is appended before its rows are read, so a failure leaves a
            // partial last component behind the error.
            case 1: return json::read_seq(r, [&]() -> Status { return read_rows(r, d.coefficients.emplace_back()); });
            default: return json::read_seq(r, [&]() -> Status { return read_rows(r, d.states.emplace_back()); });
        }
    });
}

Status read_posterior(json::Reader& r, DynamicGlmPosterior& p) {
    return json::read_record(r, kPosteriorRecord, [&](std::size_t field) -> Status {
        switch (field) {
            case 0: return read_config(r, p.config);
            case 1:
                // Chains nest two sequences deep: the outer one appends a chain and the inner one
                // appends and fills each draw of it.
                return json::read_seq(r, [&]() -> Status {
                    auto& chain = p.chains.emplace_back();
                    return json::read_seq(r, [&]() -> Status { return read_draw(r, chain.emplace_back()); });
                });
            case 2: return json::read_into(r, p.groups);
            case 3: return json::read_into(r, p.time_count);
            case 4: return json::read_into(r, p.features);
            case 5:
                // Each count is appended and read in place, one per array element.
                return json::read_seq(r, [&]() -> Status { return json::read_into(r, p.likelihood_evaluations.emplace_back()); });
            default: return json::read_into(r, p.observed_count);
        }
    });
}

// Observations as read: the values row after row (null as NaN) and each row's length,
// checked against the posterior only once it has passed its own checks.
struct ReadObservations {
    std::vector<double> values;
    std::vector<std::size_t> row_lengths;
};

// Every row's entries go onto one flat vector; a null becomes NaN, the missing-value marker the
// later checks skip.
Status read_observations(json::Reader& r, ReadObservations& o) {
    return json::read_seq(r, [&]() -> Status {
        // The row's length is the growth of the flat vector, taken around the inner read.
        const std::size_t before = o.values.size();
        auto row = json::read_seq(r, [&]() -> Status {
            auto null = r.read_null();
            if (!null) return fail(null);
            if (*null) {
                o.values.push_back(std::numeric_limits<double>::quiet_NaN());
                return {};
            }
            return json::read_into(r, o.values.emplace_back());
        });
        // The length is recorded even when the row failed, but the failure is still returned and
        // ends the read.
        o.row_lengths.push_back(o.values.size() - before);
        return row;
    });
}

}  // namespace

namespace dynamic_glm {

std::expected<void, BayesianForecastError> validate_saved_observations(Panel observations,
                                                                       const DynamicGlmPosterior& posterior) {
    // A posterior with no groups cannot have observed values.
    if (posterior.groups == 0 && posterior.observed_count != 0) return std::unexpected(mismatch());
    if (observations.groups != posterior.groups || observations.time_count != posterior.time_count ||
        !observations.shaped())
        return std::unexpected(mismatch());
    std::uint64_t finite = 0;
    for (const double v : observations.values) {
        // Infinities are refused outright; NaN stands for a missing value and is neither counted
        // nor checked for support.
        if (std::isinf(v)) return std::unexpected(mismatch());
        if (!std::isnan(v)) ++finite;
    }
    // The non-missing values must match the posterior's recorded observed count exactly.
    if (finite != posterior.observed_count) return std::unexpected(mismatch());
    const Family family = posterior.config.family;
    for (const double v : observations.values) {
        if (std::isnan(v)) continue;
        // Gaussian accepts any finite value; the hurdle family accepts zero and positive amounts
        // (the negated comparison also lets -0.0 through); the count families need
        // is_supported_count.
        const bool supported = family == Family::Gaussian          ? true
                               : family == Family::HurdleLogNormal ? !(v < 0.0)
                                                                   : is_supported_count(v);
        if (!supported) return std::unexpected(mismatch());
    }
    return {};
}

}  // namespace dynamic_glm

std::expected<std::string, BayesianForecastError> DynamicGlmPosterior::to_json(dynamic_glm::Panel observations) const {
    // Validation comes first because number_count and the observation checks rely on the
    // posterior's shape being consistent.
    if (auto v = validate(); !v) return std::unexpected(std::move(v.error()));
    if (auto v = dynamic_glm::validate_saved_observations(observations, *this); !v)
        return std::unexpected(std::move(v.error()));
    // 256 bytes cover the keys and structure, and 25 bytes cover each number; the reservation only
    // sizes the buffer and does not limit the output.
    json::Writer w(256 + kBytesPerNumber * number_count(*this));
    w.begin_object();
    w.key("version");
    w.write_uint(dynamic_glm::artifact_version);
    w.key("posterior");
    write_posterior(w, *this);
    w.key("observations");
    w.begin_array();
    // Row g is the slice starting at g × time_count, so the flat values are read group after
    // group.
    for (std::size_t g = 0; g < observations.groups; ++g)
        w.write_numbers(observations.values.subspan(g * observations.time_count, observations.time_count));
    w.end_array();
    w.end_object();
    // The writer reports its own failure only at finish, and that failure is returned as an
    // invalid-configuration error.
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(E::invalid_configuration(std::move(text.error().message)));
    return std::move(*text);
}

std::expected<dynamic_glm::Artifact, BayesianForecastError> DynamicGlmPosterior::from_json(std::string_view text) {
    dynamic_glm::Artifact artifact;
    std::uint64_t version = 0;
    ReadObservations observations;
    auto read = json::read_document(text, [&](json::Reader& r) -> Status {
        return json::read_record(r, kArtifactRecord, [&](std::size_t field) -> Status {
            switch (field) {
                // The version may appear at any position in the record and is compared only after
                // the whole document has parsed.
                case 0: return json::read_into(r, version);
                case 1: return read_posterior(r, artifact.posterior);
                default: return read_observations(r, observations);
            }
        });
    });
    if (!read) return std::unexpected(E::invalid_configuration(std::move(read.error().message)));
    if (version != dynamic_glm::artifact_version)
        return std::unexpected(E::invalid_configuration("unsupported dynamic GLM artifact version"));
    const DynamicGlmPosterior& posterior = artifact.posterior;
    // The posterior is checked before the observations because those checks compare against its
    // group count, period count and observed count.
    if (auto v = posterior.validate(); !v) return std::unexpected(std::move(v.error()));
    // Rows of another count or length are refused before the values are laid out flat.
    if (observations.row_lengths.size() != posterior.groups) return std::unexpected(mismatch());
    for (const std::size_t length : observations.row_lengths)
        if (length != posterior.time_count) return std::unexpected(mismatch());
    // After the row checks, the flat vector holds exactly groups × time_count values, one row
    // after another, which is the layout the writer produced.
    artifact.observations = std::move(observations.values);
    // The last check runs on the panel view of the moved values: infinities, the observed count
    // and family support.
    if (auto v = dynamic_glm::validate_saved_observations(artifact.observation_panel(), posterior); !v)
        return std::unexpected(std::move(v.error()));
    return artifact;
}

}  // namespace vornak
