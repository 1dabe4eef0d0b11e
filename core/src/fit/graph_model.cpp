// The graph model's construction, artifact, log density and prediction binding.
#include "fit/graph_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "evaluator/evaluator.hpp"
#include "fit/model_fit.hpp"
#include "graph/graph_validation.hpp"
#include "graph/schema_json.hpp"
#include "model/compile.hpp"
#include "model/spec_json.hpp"
#include "model/validate.hpp"

namespace vornak {

namespace {

// Wraps a message as the invalid-model error; every failure this file reports, whether from
// reading, rebuilding, binding or sampling, takes this one case.
ModelError invalid(std::string message) { return ModelError::invalid(std::move(message)); }

// Field names in document order: read_record hands the callback the index of the field it met, so
// cases 0, 1 and 2 of ModelArtifact::read follow this order and "schema" (index 3) falls to the
// default case.
constexpr std::string_view kArtifactFields[] = {"format", "version", "definition", "schema"};

// Every value a restored model's template matrices may hold together: the request-size
// rule of the compiler, applied before a document can make us allocate.
constexpr std::uint64_t kTemplateValueLimit = spec::kMaxParameterValues;

// Exact vector equality, so two schemas holding the same slots in a different order count as
// different.
bool same_slots(const std::vector<DataSlot>& a, const std::vector<DataSlot>& b) { return a == b; }

// Checks format and version, bounds and builds the template matrices, compiles the definition on
// template data and insists that the compiled schema equals the stored one. Only then is a model
// made, so a restored model never carries a data contract its own definition does not produce.
std::expected<GraphModel, ModelError> rebuild(ModelArtifact& artifact) {
    if (artifact.format != ModelArtifact::kFormat || artifact.version != ModelArtifact::kVersion)
        return std::unexpected(invalid("unsupported graph model artifact format/version"));
    // The restored definition carries no data maps; the matrix templates below are inserted into
    // this copy, never into the artifact.
    spec::ModelSpec definition = artifact.definition.structure_definition();

    // Every slot is checked and the total bounded before any template is made, so a
    // document naming many wide matrices is refused instead of allocated.
    std::uint64_t total = 0;
    // Remembers a wrap of the running total while the loop goes on, so every slot still has its
    // kind and column count checked.
    bool overflows = false;
    for (const DataSlot& slot : artifact.schema.matrices) {
        if (slot.kind.tag != SlotKind::Tag::Matrix) return std::unexpected(invalid("invalid matrix schema"));
        const std::uint64_t cols = slot.kind.n_cols;
        // Zero columns are refused as well as widths above kMaxArtifactMatrixColumns.
        if (cols < 1 || cols > native::kMaxArtifactMatrixColumns)
            return std::unexpected(invalid("matrix column count must be between 1 and 1000000"));
        // Tested before the addition, because after a wrap the total would look small again.
        if (total > std::numeric_limits<std::uint64_t>::max() - cols) overflows = true;
        total += cols;
    }
    {
        constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
        // On overflow both factors are the largest value so the request-size check sees an
        // enormous request; otherwise the total stands alone. Example: slots of 3 and 5 columns
        // give {8, 1}, i.e. 8 template values checked against kTemplateValueLimit.
        const std::array<std::uint64_t, 2> factors = overflows ? std::array{kAll, kAll} : std::array{total, 1ul};
        if (auto r = check_request_size("graph model artifact template matrices", std::span(factors),
                                        kTemplateValueLimit, "reduce the matrix slots or their columns");
            !r)
            return std::unexpected(invalid(std::move(r.error())));
    }
    // Each matrix slot gets a one-row template of zeros with its declared width, e.g. 4 columns
    // gives MatrixData{{0,0,0,0}, 1, 4}; insert_or_assign replaces any entry with the same key.
    for (const DataSlot& slot : artifact.schema.matrices)
        definition.matrix_data.insert_or_assign(
            slot.key, MatrixData{std::vector<double>(slot.kind.n_cols, 0.0), 1, slot.kind.n_cols});

    auto data = validate::template_data_for_spec(definition);
    if (!data) return std::unexpected(std::move(data.error()));
    // Compiled on template data only, so the graph's shapes come from the templates; the schema it
    // derives is what gets compared below.
    auto compiled = compile::compile(definition, data->vector_data, data->matrix_data);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    const DataSchema& schema = compiled->graph.schema;
    // All three slot lists must agree, in order; a schema that names a slot the definition does
    // not make, or in another place, is refused.
    if (!same_slots(schema.vectors, artifact.schema.vectors) ||
        !same_slots(schema.observations, artifact.schema.observations) ||
        !same_slots(schema.matrices, artifact.schema.matrices))
        return std::unexpected(invalid("artifact schema disagrees with its model definition"));
    return std::move(*compiled).into_model(definition);
}

}  // namespace

// Rvalue-only: the likelihood names and display records are moved out, so the compiled definition
// must not be used after this call.
GraphModel CompiledDefinition::into_model(const spec::ModelSpec& spec) && {
    GraphModel model;
    model.definition = spec.structure_definition();
    model.likelihood_names = std::move(likelihood_names);
    model.display_params = std::move(display_params);
    // The dataset-free graph goes behind a shared const pointer, so copies of the model share one
    // graph and none can change it.
    model.graph = std::make_shared<const Graph>(graph.structure_only());
    return model;
}

// ---------------------------------------------------------------- artifact

ModelArtifact GraphModel::artifact() const {
    // Format and version are always the current constants, so an artifact written here passes
    // rebuild's check when read back.
    return ModelArtifact{std::string(ModelArtifact::kFormat), ModelArtifact::kVersion,
                         definition.structure_definition(), graph->schema};
}

// Keys are written in the order of kArtifactFields; spec_json::serialize writes the "definition"
// key itself.
void ModelArtifact::write(json::Writer& out) const {
    out.begin_object();
    out.key("format");
    out.write_string(format);
    out.key("version");
    out.write_uint(version);
    spec_json::serialize(definition, out, "definition");
    out.key("schema");
    schema_json::serialize(schema, out);
    out.end_object();
}

// Only parses: the format, version and schema are checked against the definition later, in
// rebuild, not here.
json::Result<ModelArtifact> ModelArtifact::read(json::Reader& r) {
    ModelArtifact a;
    auto status = json::read_record(r, {"struct ModelArtifact", kArtifactFields}, [&](std::size_t field) -> json::Status {
        switch (field) {
            case 0: return r.read_string_into(a.format);
            case 1: {
                // The version must fit 32 bits; a larger number fails the read.
                auto v = r.read_u32();
                if (!v) return std::unexpected(std::move(v.error()));
                a.version = *v;
                return {};
            }
            case 2: {
                auto d = spec_json::deserialize(r);
                if (!d) return std::unexpected(std::move(d.error()));
                a.definition = std::move(*d);
                return {};
            }
            default: {
                auto s = schema_json::deserialize(r);
                if (!s) return std::unexpected(std::move(s.error()));
                a.schema = std::move(*s);
                return {};
            }
        }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return a;
}

// A failure of the writer's finish becomes the invalid-model error with the writer's message.
std::expected<std::string, ModelError> GraphModel::to_json() const {
    json::Writer out(1024);
    artifact().write(out);
    auto text = std::move(out).finish();
    if (!text) return std::unexpected(invalid(std::move(text.error().message)));
    return std::move(*text);
}

// Template allocation and compilation can both throw bad_alloc; it is turned into an error here
// instead of leaving the call.
std::expected<GraphModel, ModelError> GraphModel::from_artifact(ModelArtifact artifact) {
    try {
        return rebuild(artifact);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            invalid("graph model artifact could not allocate memory for its template data and compiled graph"));
    }
}

// The whole text must be one artifact object; parse failures are reported with the "invalid graph
// model artifact: " prefix.
std::expected<GraphModel, ModelError> GraphModel::from_json(std::string_view text) {
    auto read = json::read_document(text, [](json::Reader& r) { return ModelArtifact::read(r); });
    if (!read) return std::unexpected(invalid(fmt::format("invalid graph model artifact: {}", read.error().message)));
    return from_artifact(std::move(*read));
}

// Example with limit 4: a scalar prior, a vector prior of length 3 and another scalar give running
// totals 1, 4 and 5, so the third prior is refused. Each matrix width is compared with the limit
// by itself, not summed.
std::expected<void, ModelError> ModelArtifact::validate_parameter_limit(std::uint64_t limit) const {
    std::uint64_t total = 0;
    for (const PriorSpec& prior : definition.priors) {
        const auto* v = prior.as<PriorSpec::VectorNormal>();
        const std::uint64_t n = v ? v->n : 1;
        // Tested before adding, so a huge vector length cannot wrap the total below the limit.
        if (total > std::numeric_limits<std::uint64_t>::max() - n)
            return std::unexpected(invalid("artifact parameter count overflow"));
        total += n;
        if (total > limit) return std::unexpected(invalid("artifact model parameter dimensions exceed posterior axis"));
    }
    for (const DataSlot& slot : schema.matrices)
        if (slot.kind.n_cols > limit)
            return std::unexpected(invalid("artifact matrix width exceeds posterior parameter axis"));
    return {};
}

// ---------------------------------------------------------------- evaluation

std::expected<GraphModel::LogDensity, ModelError> GraphModel::log_density(const DataBinding& binding,
                                                                         std::span<const double> position) const {
    // The binding is checked against the graph here because checked_log_density requires it; a
    // fresh evaluator per call means nothing is reused between calls.
    if (auto r = binding.validate_for(*graph); !r) return std::unexpected(invalid(r.error().message()));
    std::optional<Evaluator> evaluator;
    return native::checked_log_density(*graph, binding, position, evaluator);
}

std::expected<GraphModel::LogDensity, ModelError> native::checked_log_density(const Graph& graph,
                                                                              const DataBinding& binding,
                                                                              std::span<const double> position,
                                                                              std::optional<Evaluator>& evaluator) {
    // Length and finiteness are checked before any evaluator is built; an empty position passes
    // only when the graph has no parameters.
    bool finite = position.size() == graph.n_params;
    for (double x : position) finite = finite && std::isfinite(x);
    if (!finite) return std::unexpected(invalid("position must match the finite unconstrained parameter axis"));
    try {
        // The evaluator reads the binding's payloads where they are: binding the
        // structure-only graph's own copy of the data first would copy every array
        // twice for nothing, since the checks that binding reruns have passed.
        if (!evaluator) {
            auto built = Evaluator::try_with_binding(graph, binding.clone());
            if (!built) return std::unexpected(invalid(std::move(built.error())));
            evaluator.emplace(std::move(*built));
        }
        // Backward runs after forward at the same position, and the gradient is read only after
        // backward.
        const double value = evaluator->forward(graph, position);
        evaluator->backward(graph, position);
        const auto gradient = evaluator->gradient();
        // The gradient is copied out, so the kept evaluator can be reused by the next call.
        return GraphModel::LogDensity{value, std::vector<double>(gradient.begin(), gradient.end())};
    } catch (const std::bad_alloc&) {
        // A throw can leave the evaluator half built or mid-evaluation, so it is dropped and the
        // next call builds a new one.
        evaluator.reset();
        return std::unexpected(invalid("log density could not allocate memory for the bound graph"));
    }
}

// ---------------------------------------------------------------- sampling

std::expected<ModelFit, ModelError> GraphModel::sample(DataBinding binding, const SamplerConfig& config,
                                                       std::optional<sampler::InitialValues> init) const {
    // The sampler gets a clone; the caller's binding is moved into the fit afterwards as its
    // training data.
    auto result = sampler::sample_bound_with_init(*graph, binding.clone(), config, std::move(init));
    if (!result) return std::unexpected(invalid(std::move(result.error())));
    // ModelFit::create checks the posterior against this model and the binding, so a sampler
    // result can still fail here.
    return ModelFit::create(*this, std::move(binding), std::move(*result));
}

std::expected<std::vector<CellFit>, ModelError> GraphModel::sample_batch(
    std::vector<std::pair<std::string, DatasetOrFailure>> cells, const BatchSamplerConfig& config,
    const BatchOptions& options, std::map<std::string, sampler::InitialValues, std::less<>> init) const {
    // The config and every initialization id are checked before any cell is moved, so a refused
    // call leaves the cell list unused.
    if (auto r = config.validate(); !r) return std::unexpected(invalid(std::move(r.error())));
    for (const auto& [id, starts] : init) {
        // A linear scan per initialization entry, so the check costs entries × cells comparisons.
        const bool known = std::any_of(cells.begin(), cells.end(), [&](const auto& c) { return c.first == id; });
        if (!known) return std::unexpected(invalid(fmt::format("initialization supplied for unknown dataset ID '{}'", id)));
    }
    std::vector<ModelBatchCell> batch;
    batch.reserve(cells.size());
    for (auto& [id, binding] : cells) {
        // A batch of many cells takes a while to lay out; a stop need not wait for it.
        if (stop::requested()) return std::unexpected(invalid(std::string(stop::kStoppedMessage)));
        std::optional<sampler::InitialValues> starts;
        // Taken out of the map: with repeated ids only the first cell gets the starts.
        if (auto node = init.extract(id)) starts = std::move(node.mapped());
        // Each cell holds a copy of this model, which shares the graph; a cell whose binding is
        // already failure text is passed on as it is.
        batch.push_back(ModelBatchCell{std::move(id), *this, std::move(binding), std::move(starts)});
    }
    return native::sample_model_batch(std::move(batch), config, options);
}

namespace native {

// Cells are kept whole because each fit is built from its cell after sampling; the sampler's
// results are read back by position, pairing result i with cell i.
std::expected<std::vector<CellFit>, ModelError> sample_model_batch(std::vector<ModelBatchCell> cells,
                                                                   const BatchSamplerConfig& config,
                                                                   const BatchOptions& options) {
    std::vector<BatchCell> work;
    work.reserve(cells.size());
    for (const ModelBatchCell& c : cells) {
        if (stop::requested()) return std::unexpected(invalid(std::string(stop::kStoppedMessage)));
        // The binding variant is copied, not moved, so the cell still owns it when its fit is
        // created below.
        work.push_back(BatchCell{c.id, c.model.graph, c.binding, c.init});
    }
    auto sampled = sampler::sample_batch_cells(std::move(work), config, options);
    if (!sampled) return std::unexpected(invalid(std::move(sampled.error())));
    std::vector<CellFit> out;
    out.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        ModelBatchCell& cell = cells[i];
        sampler::CellSample& result = (*sampled)[i];
        std::string failure;
        if (!result) {
            failure = std::move(result.error());
        } else {
            // A sampled cell's binding alternative moves into its fit; that fit's creation checks
            // can still fail and then count as the cell's failure.
            auto fit = ModelFit::create(std::move(cell.model), std::get<DataBinding>(std::move(cell.binding)),
                                        std::move(*result));
            if (fit) {
                out.emplace_back(std::move(*fit));
                continue;
            }
            failure = std::move(fit.error().text);
        }
        // Without collect, the first failing cell in order ends the whole batch with its id
        // prefixed; with collect, the failure stays in its slot so the output keeps the cells'
        // order.
        if (!options.collect)
            return std::unexpected(invalid(fmt::format("dataset '{}': {}", cell.id, failure)));
        out.emplace_back(std::unexpected(std::move(failure)));
    }
    return out;
}

}  // namespace native

// ---------------------------------------------------------------- prediction

namespace native {

namespace {

// Works in four stages: refuse sizes naming unknown dimensions, record each vector and matrix
// slot's length under its dimension, fill observation slots that are not supplied vectors with
// placeholders of the right length, then bind and shape-check.
std::expected<Graph, ModelError> bind_prediction_checked(const Graph& graph, DataInputs& data,
                                                         std::map<std::string, std::uint64_t, std::less<>>& sizes) {
    const DataSchema& schema = graph.schema;
    // A supplied size must name a dimension used by some vector, observation or matrix slot.
    for (const auto& [dim, size] : sizes) {
        bool known = false;
        for (const auto* list : {&schema.vectors, &schema.observations, &schema.matrices})
            for (const DataSlot& slot : *list) known = known || slot.dim == dim;
        if (!known) return std::unexpected(invalid(fmt::format("unknown prediction dimension '{}'", dim)));
    }
    // A slot's length comes from a vector payload (a null payload counts as 0) or else from a
    // matrix's rows; a key in neither map is refused.
    for (const auto* list : {&schema.vectors, &schema.matrices}) {
        for (const DataSlot& slot : *list) {
            std::uint64_t length = 0;
            if (auto v = data.vectors.find(slot.key); v != data.vectors.end())
                length = v->second ? v->second->size() : 0;
            else if (auto m = data.matrices.find(slot.key); m != data.matrices.end())
                length = m->second.rows;
            else
                return std::unexpected(invalid(fmt::format("missing prediction data key '{}'", slot.key)));
            // The first length recorded for a dimension wins, and user sizes are already present,
            // so data must agree with them. Example: sizes {"n": 5} with a vector of length 4 on
            // dimension n is refused as inconsistent.
            const auto [it, inserted] = sizes.try_emplace(slot.dim, length);
            if (!inserted && it->second != length)
                return std::unexpected(
                    invalid(fmt::format("prediction dimension '{}' has inconsistent lengths", slot.dim)));
        }
    }
    // Observation slots that are also vector slots were supplied as data above; the rest take
    // their size from sizes, then from the bound graph's observed vector at the same index, else
    // the call fails.
    for (std::size_t h = 0; h < schema.observations.size(); ++h) {
        const DataSlot& slot = schema.observations[h];
        bool is_vector = false;
        for (const DataSlot& v : schema.vectors) is_vector = is_vector || v.key == slot.key;
        if (is_vector) continue;
        std::uint64_t size = 0;
        if (auto s = sizes.find(slot.dim); s != sizes.end())
            size = s->second;
        else if (h < graph.observed.size())
            size = graph.observed[h]->size();
        else
            return std::unexpected(invalid(fmt::format("supply size for prediction dimension '{}'", slot.dim)));
        // A zero size is refused here, whether given or inherited from an empty observed vector.
        if (size == 0) return std::unexpected(invalid("prediction dimensions must be positive"));
        // Filled with 1.0 only so the binding has a vector of the right length; insert_or_assign
        // replaces any data passed under that key.
        data.vectors.insert_or_assign(slot.key, make_payload(std::vector<double>(size, 1.0)));
    }
    auto binding = DataBinding::bind(schema, std::move(data), "prediction", true, true);
    if (!binding) return std::unexpected(invalid(binding.error().message()));
    // The binding passes first, then the bound graph's shapes are checked as a whole.
    Graph bound = graph.with_binding(*binding);
    if (auto r = bound.validate_shapes(); !r) return std::unexpected(invalid(r.error().message()));
    return bound;
}

}  // namespace

// Data and sizes are taken by value because the checked helper fills them in.
std::expected<Graph, ModelError> bind_prediction(const Graph& graph, DataInputs data,
                                                 std::map<std::string, std::uint64_t, std::less<>> sizes) {
    try {
        return bind_prediction_checked(graph, data, sizes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(invalid("prediction binding could not allocate memory for the prediction data"));
    }
}

}  // namespace native

}  // namespace vornak
