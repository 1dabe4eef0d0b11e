/*
 * Checks a graph and the data bound to it before evaluation. Graph::validate_shapes builds a
 * binding from the graph's own payloads with DataBinding::from_graph, which runs
 * DataBinding::validate_for: schema equality, one length per dimension name, non-empty payloads,
 * matrix shapes, group indices and observed values inside each family's support. It then checks
 * slot coverage and finally validate_node_lengths. That last check verifies topology and output
 * names, then walks the nodes once in id order, giving each a length (0 for a scalar) and a
 * dimension name. The walk relies on every operand being an earlier node, so the operand's entries
 * are already filled. Failures come back as strings or BindError values; the first failure found
 * stops the check.
 */
#include "graph/graph_validation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "graph/graph.hpp"

namespace vornak {

namespace {

// Wraps any bind_error alternative in a BindError, moving the detail in.
BindError err(auto detail) { return BindError{std::move(detail)}; }

// The key of a slot, or its kind and index when the schema has no such slot.
std::string slot_label(const std::vector<DataSlot>& slots, std::size_t index, const char* what) {
    // When the binding has more slots than the schema names, the label falls back to the kind and
    // index, e.g. "data vector slot 3".
    if (index < slots.size()) return slots[index].key;
    return fmt::format("{} slot {}", what, index);
}


// Shared by validate_slot_coverage and the uncovered return in validate_node_lengths, so both
// paths report the same text.
constexpr std::string_view kCoverageMessage = "binding does not provide every data slot referenced by graph";
// A static string, so slot_dim can return a reference that stays valid after the call;
// validate_node_lengths keeps pointers to it.
const std::string kObsDim = "obs";

using Fail = std::unexpected<std::string>;

// Largest slot index + 1 per slot family, without overflow at the top of the range.
struct SlotNeeds {
    std::uint64_t vectors = 0;
    std::uint64_t observations = 0;
    std::uint64_t matrices = 0;
};

void need(std::uint64_t& bound, std::uint64_t slot) {
    // A slot at the top of the range keeps the bound at that maximum instead of wrapping slot + 1
    // to 0, which would let the slot pass the coverage test; slot 4 raises the bound to at least
    // 5.
    const std::uint64_t n = slot == std::numeric_limits<std::uint64_t>::max() ? slot : slot + 1;
    bound = std::max(bound, n);
}

// Slot dimension names; indices beyond the schema read as "obs".
const std::string& slot_dim(const std::vector<DataSlot>& slots, std::uint64_t index) {
    // The reference is either into the schema or to kObsDim, so pointers taken from it live as
    // long as the schema.
    return index < slots.size() ? slots[index].dim : kObsDim;
}

bool valid_group_index(double v, std::uint64_t bound) {
    // With bound 3, the values 0, 1 and 2 pass and 3 fails; the value must also satisfy
    // numerics::is_count.
    return numerics::is_count(v) && v < static_cast<double>(bound);
}

bool span_fits(const ParamSpan& s, std::uint64_t n_params) {
    std::uint64_t end = 0;
    // The end is computed with an overflow check, so start 2 and len 3 against 5 parameters fits
    // (end 5). A start at the top of the range with len 1 overflows and fails instead of wrapping
    // below n_params.
    return !__builtin_add_overflow(s.start, s.len, &end) && end <= n_params;
}

// Operands that must be scalars, in the order they are tested.
template <class Fn>
void for_each_scalar_operand(const Op& op, Fn&& fn) {
    // Only the listed operands must have length 0. Kinds with no case here (Elementwise, Gather,
    // Sum, AddVectors and the leaf and span kinds) accept vectors or have no node operands. Unlike
    // visit_dependencies, a linear predictor's intercept is tested before its coefficients.
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Op::BroadcastObs> || std::is_same_v<T, Op::Exp> ||
                          std::is_same_v<T, Op::Sigmoid> || std::is_same_v<T, Op::Interval> ||
                          std::is_same_v<T, Op::BroadcastRows> || std::is_same_v<T, Op::PositiveGuard>) {
                fn(o.a);
            } else if constexpr (std::is_same_v<T, Op::ScaleVector> || std::is_same_v<T, Op::ShiftVector>) {
                fn(o.s);
            } else if constexpr (std::is_same_v<T, Op::Add> || std::is_same_v<T, Op::Mul>) {
                fn(o.a);
                fn(o.b);
            } else if constexpr (std::is_same_v<T, Op::HalfNormalLogp>) {
                fn(o.z);
                fn(o.sigma);
            } else if constexpr (std::is_same_v<T, Op::BernoulliLogp>) {
                fn(o.value);
                fn(o.prob);
            } else if constexpr (std::is_same_v<T, Op::PoissonLogp>) {
                fn(o.value);
                fn(o.rate);
            } else if constexpr (std::is_same_v<T, Op::NormalLogp>) {
                fn(o.x);
                fn(o.mu);
                fn(o.sigma);
            } else if constexpr (std::is_same_v<T, Op::GammaLogp>) {
                fn(o.z);
                fn(o.shape);
                fn(o.rate);
            } else if constexpr (std::is_same_v<T, Op::StudentTLogp>) {
                fn(o.x);
                fn(o.nu);
                fn(o.mu);
                fn(o.sigma);
            } else if constexpr (std::is_same_v<T, Op::ObsLogp>) {
                if (o.dispersion) fn(*o.dispersion);
            } else if constexpr (std::is_same_v<T, Op::MatVec>) {
                if (o.intercept) fn(*o.intercept);
            } else if constexpr (std::is_same_v<T, Op::LinearPredictor>) {
                if (o.intercept) fn(*o.intercept);
                for (const NodeId c : o.coefs) fn(c);
            }
        },
        op.v);
}

// These kinds are rejected after their length is computed if it is 0.
bool is_vector_operation(Op::Kind k) {
    switch (k) {
        case Op::Kind::Gather:
        case Op::Kind::BroadcastObs:
        case Op::Kind::ScaleVector:
        case Op::Kind::AddVectors:
        case Op::Kind::ShiftVector:
        case Op::Kind::BroadcastRows:
        case Op::Kind::LinearPredictor:
        case Op::Kind::MatVec: return true;
        default: return false;
    }
}

// A node's id must equal its position, and every operand id must be below it, which also excludes
// cycles. Only the first bad operand and the first bad span are kept, in visit_dependencies order,
// and an operand error is reported before a span error.
std::expected<void, std::string> check_topology(const Graph& graph) {
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const Node& node = graph.nodes[i];
        if (node.id != i) return Fail(fmt::format("node at position {} carries id {}", i, node.id));
        std::optional<NodeId> bad_operand;
        std::optional<ParamSpan> bad_span;
        node.op.visit_dependencies(
            [&](NodeId d) {
                if (!bad_operand && d >= i) bad_operand = d;
            },
            [&](ParamSpan s) {
                if (!bad_span && !span_fits(s, graph.n_params)) bad_span = s;
            });
        if (bad_operand) return Fail(fmt::format("node {} reads node {}, which is not an earlier node", i, *bad_operand));
        if (bad_span) {
            std::uint64_t end = 0;
            // The end is recomputed only for the message; on overflow it is clamped to the maximum
            // so a bound can still be printed.
            if (__builtin_add_overflow(bad_span->start, bad_span->len, &end))
                end = std::numeric_limits<std::uint64_t>::max();
            return Fail(fmt::format("node {} reads parameters {}..{} of {}", i, bad_span->start, end, graph.n_params));
        }
    }
    return {};
}

std::expected<void, std::string> check_output_names(const Graph& graph) {
    // Parameter entries may repeat among themselves here; outputs may not repeat them.
    EntryNameSet names;
    // The results of these inserts are ignored, so parameter names may repeat among themselves,
    // but every entry is recorded for the output checks below.
    for (const ParamNames::Run& run : graph.param_names.runs()) {
        if (run.vector) names.insert_vector(run.name, run.len);
        else names.insert(run.name);
    }
    auto add = [&](std::string_view name) -> std::expected<void, std::string> {
        // The name fails if it is empty or was met before as a parameter entry, an earlier
        // likelihood name or an earlier output. For example, "beta[2]" collides with a vector
        // parameter beta of length 3, but "beta[3]" does not.
        if (name.empty() || !names.insert(name)) return Fail(fmt::format("output name '{}' must be unique", name));
        return {};
    };
    // Likelihood names go in before outputs, so a clash between the two is reported against the
    // output.
    for (const DataSlot& slot : graph.schema.observations)
        if (slot.kind.tag == SlotKind::Tag::Observation)
            if (auto ok = add(slot.kind.likelihood); !ok) return ok;
    for (const auto& [name, _] : graph.outputs)
        if (auto ok = add(name); !ok) return ok;
    return {};
}

}  // namespace

namespace autodiff {

// Only slot-reading ops raise the needs, so a graph without them passes any binding. A Data node
// on slot 2 needs at least 3 vector payloads.
std::expected<void, std::string> validate_slot_coverage(const Graph& graph, const DataBinding& binding) {
    SlotNeeds needs;
    for (const Node& node : graph.nodes) {
        if (const auto* d = node.op.as<Op::Data>()) need(needs.vectors, d->slot);
        else if (const auto* lp = node.op.as<Op::LinearPredictor>())
            for (const std::uint64_t c : lp->columns) need(needs.vectors, c);
        else if (const auto* b = node.op.as<Op::BroadcastObs>()) need(needs.observations, b->obs_slot);
        else if (const auto* o = node.op.as<Op::ObsLogp>()) need(needs.observations, o->obs_slot);
        else if (const auto* m = node.op.as<Op::MatVec>()) need(needs.matrices, m->matrix_slot);
    }
    if (needs.vectors > binding.vector_payloads().size() ||
        needs.observations > binding.observation_payloads().size() ||
        needs.matrices > binding.matrix_payloads().size())
        return Fail(std::string(kCoverageMessage));
    return {};
}

// On success, each node's length: 0 means a scalar, n > 0 a vector of n elements.
std::expected<std::vector<std::uint64_t>, std::string> validate_node_lengths(const Graph& graph,
                                                                              const DataBinding& binding) {
    // Topology comes first because the pass below indexes lengths[operand] and
    // graph.nodes[o.index] on the assumption that operand < i.
    if (auto ok = check_topology(graph); !ok) return Fail(ok.error());
    const std::size_t n_nodes = graph.nodes.size();
    // logp_terms are read back after the pass, so an id past the last node must be rejected here.
    for (const NodeId t : graph.logp_terms)
        if (t >= n_nodes) return Fail(fmt::format("graph output refers to node {}, past the last node", t));
    for (const auto& [_, id] : graph.outputs)
        if (id >= n_nodes) return Fail(fmt::format("graph output refers to node {}, past the last node", id));
    if (auto ok = check_output_names(graph); !ok) return Fail(ok.error());

    const auto& vectors = binding.vector_payloads();
    const auto& observed = binding.observation_payloads();
    const auto& matrices = binding.matrix_payloads();
    const DataSchema& schema = graph.schema;
    // Slot indices beyond the payloads are a coverage failure; the evaluator entry
    // points check coverage first, this keeps a direct call from reading past the end.
    const Fail uncovered{std::string(kCoverageMessage)};

    std::vector<std::uint64_t> lengths(n_nodes, 0);
    // A null entry means the node carries no dimension name; scalars always have one.
    std::vector<const std::string*> dims(n_nodes, nullptr);

    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Op& op = graph.nodes[i].op;
        std::uint64_t len = 0;
        const std::string* dim = nullptr;

        // Broadcast rule: lengths must be equal, or one of them 0. Lengths 0 and 5 give 5, while 4
        // and 5 fail. The dimension is taken from whichever side has one; two names must match.
        auto combine = [&](NodeId a, NodeId b) -> std::expected<void, std::string> {
            const std::uint64_t la = lengths[a], lb = lengths[b];
            if (la != lb && la != 0 && lb != 0)
                return Fail(fmt::format("expression shape mismatch: lengths {} and {}", la, lb));
            len = std::max(la, lb);
            if (dims[a] && dims[b] && *dims[a] != *dims[b])
                return Fail(fmt::format("expression dimensions '{}' and '{}' differ", *dims[a], *dims[b]));
            dim = dims[a] ? dims[a] : dims[b];
            return {};
        };

        std::expected<void, std::string> row = std::visit(
            [&](const auto& o) -> std::expected<void, std::string> {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, Op::Elementwise>) {
                    if (o.b) return combine(o.a, *o.b);
                    // A unary elementwise op keeps its operand's length and dimension.
                    len = lengths[o.a];
                    dim = dims[o.a];
                } else if constexpr (std::is_same_v<T, Op::AddVectors>) {
                    return combine(o.a, o.b);
                } else if constexpr (std::is_same_v<T, Op::Gather>) {
                    if (!span_fits(o.span, graph.n_params)) return Fail(std::string("invalid parameter span"));
                    // The index operand must be a Data node itself, not an expression. Every index
                    // is checked against the span length, and the result has the index vector's
                    // length: span length 3 with indices [0, 2, 2, 1] gives length 4.
                    const auto* d = graph.nodes[o.index].op.template as<Op::Data>();
                    if (!d) return Fail(std::string("group indices must be data"));
                    if (d->slot >= vectors.size()) return uncovered;
                    for (const double v : *vectors[d->slot])
                        if (!valid_group_index(v, o.span.len))
                            return Fail(fmt::format("group indices must be integers in [0, {})", o.span.len));
                    len = lengths[o.index];
                    dim = dims[o.index];
                } else if constexpr (std::is_same_v<T, Op::BroadcastObs>) {
                    if (o.obs_slot >= observed.size()) return uncovered;
                    // The length is the observed payload's size, and the dimension is the
                    // dimension name of that observation slot.
                    len = observed[o.obs_slot]->size();
                    dim = &slot_dim(schema.observations, o.obs_slot);
                } else if constexpr (std::is_same_v<T, Op::Data>) {
                    if (o.slot >= vectors.size()) return uncovered;
                    len = vectors[o.slot]->size();
                    dim = &slot_dim(schema.vectors, o.slot);
                } else if constexpr (std::is_same_v<T, Op::ScaleVector> || std::is_same_v<T, Op::ShiftVector>) {
                    len = lengths[o.v];
                    dim = dims[o.v];
                } else if constexpr (std::is_same_v<T, Op::BroadcastRows>) {
                    // The length is the binding's row count and the dimension that of observation
                    // slot 0, or "obs" when the schema has none.
                    len = binding.n_obs();
                    dim = &slot_dim(schema.observations, 0);
                } else if constexpr (std::is_same_v<T, Op::ObsLogp>) {
                    if (o.obs_slot >= observed.size()) return uncovered;
                    // The predictor must match the observation length exactly, so a scalar
                    // predictor fails. The node itself keeps len 0: it yields a scalar log
                    // density.
                    if (lengths[o.predictor] != observed[o.obs_slot]->size())
                        return Fail(std::string("observation and predictor lengths differ"));
                    const std::string& want = slot_dim(schema.observations, o.obs_slot);
                    if (!dims[o.predictor] || *dims[o.predictor] != want)
                        return Fail(std::string("observation and predictor dimensions differ"));
                } else if constexpr (std::is_same_v<T, Op::LinearPredictor>) {
                    // Every column must have the same length, and the first column fixes it. With
                    // no columns, len stays 0 and the vector-operation check below rejects the
                    // node.
                    for (std::size_t k = 0; k < o.columns.size(); ++k) {
                        const std::uint64_t c = o.columns[k];
                        if (c >= vectors.size()) return uncovered;
                        const std::uint64_t l = vectors[c]->size();
                        if (k > 0 && l != len) return Fail(std::string("linear predictor data lengths differ"));
                        len = l;
                    }
                    for (std::size_t k = 0; k < o.columns.size(); ++k) {
                        // The first column sets the dimension, and every later column must carry
                        // the same name.
                        const std::string* d = &slot_dim(schema.vectors, o.columns[k]);
                        if (k > 0 && *d != *dim) return Fail(std::string("linear predictor dimensions differ"));
                        dim = d;
                    }
                } else if constexpr (std::is_same_v<T, Op::MatVec>) {
                    if (o.matrix_slot >= matrices.size()) return uncovered;
                    const MatrixBinding& m = matrices[o.matrix_slot];
                    std::uint64_t product = 0;
                    // The span must supply one parameter per column, and rows × cols must equal
                    // the stored value count without overflow. A 100×3 matrix with a span of
                    // length 3 yields a vector of length 100.
                    if (o.span.len != m.cols || __builtin_mul_overflow(m.rows, m.cols, &product) ||
                        product != m.values->size())
                        return Fail(std::string("matrix shape does not match parameter span"));
                    len = m.rows;
                    dim = &slot_dim(schema.matrices, o.matrix_slot);
                }
                // Kinds not handled above (Sum, Param, Const, the scalar log densities, the span
                // kinds) leave len 0 and no dimension, so they are scalars.
                return {};
            },
            op.v);
        if (!row) return Fail(row.error());
        lengths[i] = len;
        dims[i] = dim;

        // An empty result is rejected here, e.g. a Gather whose index data is empty.
        if (len == 0 && is_vector_operation(op.kind()))
            return Fail(fmt::format("vector operation at node {} has no elements", i));
        std::optional<std::string> scalar_error;
        // The lengths of earlier nodes are final, so the first operand that must be a scalar but
        // is a vector is reported.
        for_each_scalar_operand(op, [&](NodeId operand) {
            if (!scalar_error && lengths[operand] != 0)
                scalar_error = fmt::format("node {} reads node {} as a scalar, but it is a vector of length {}", i,
                                           operand, lengths[operand]);
        });
        if (scalar_error) return Fail(std::move(*scalar_error));
    }

    // Each log-density term must be a scalar; a vector term has to pass through a Sum node first.
    for (const NodeId t : graph.logp_terms)
        if (lengths[t] != 0)
            return Fail(fmt::format("log-density term node {} is a vector of length {}; sum it first", t, lengths[t]));
    return lengths;
}

// The binding's own checks run before coverage, so schema or payload errors are reported in
// preference to a coverage failure.
std::expected<void, std::string> validate_binding_slots(const Graph& graph, const DataBinding& binding) {
    if (auto ok = binding.validate_for(graph); !ok) return Fail(ok.error().message());
    return validate_slot_coverage(graph, binding);
}

}  // namespace autodiff

// The binding's checks against a graph, kept with the graph's other checks so that
// the binding itself never reads a graph.
std::expected<DataBinding, BindError> DataBinding::from_graph(const Graph& graph) try {
    // The graph's arrays are immutable payloads: shared, they hold the values copies would.
    DataBinding b;
    // Payloads are shared immutable arrays, so these assignments share the graph's data rather
    // than copying the values.
    b.vectors_ = graph.data;
    b.observations_ = graph.observed;
    b.matrices_ = graph.matrices;
    b.finish(graph.schema, "0");
    // A binding built from a graph passes the same checks as any other binding bound to it.
    if (auto ok = b.validate_for(graph); !ok) return std::unexpected(ok.error());
    return b;
} catch (const std::bad_alloc&) {
    // An allocation failure while assembling the slots becomes a BindError instead of escaping as
    // an exception.
    return std::unexpected(err(bind_error::OutOfMemory{"the slots of the graph's data"}));
}

std::expected<void, BindError> DataBinding::validate_for(const Graph& graph) const try {
    // 1. Schema.
    if (!(schema_ == graph.schema)) return std::unexpected(err(bind_error::SchemaMismatch{}));
    // 2. Lengths per dimension; the reference is the dimension name itself here.
    std::unordered_map<std::string_view, std::uint64_t> dims;
    auto check_dim = [&](const DataSlot& slot, std::uint64_t length) -> std::expected<void, BindError> {
        // The first slot seen on a dimension name fixes its length. If observation y has 100 rows
        // and vector x on the same dimension has 99, the result is LengthMismatch{x's key, that
        // dimension, 99, 100}. The string_view keys point into schema_, which outlives the map.
        const auto [it, inserted] = dims.emplace(slot.dim, length);
        if (!inserted && it->second != length)
            return std::unexpected(err(bind_error::LengthMismatch{slot.key, slot.dim, length, it->second}));
        return {};
    };
    // Observations are checked first, so they set the reference length for their dimensions; the
    // min bound skips slots that lack a schema entry or a payload.
    for (std::size_t i = 0; i < std::min(schema_.observations.size(), observations_.size()); ++i)
        if (auto ok = check_dim(schema_.observations[i], observations_[i]->size()); !ok) return ok;
    for (std::size_t i = 0; i < std::min(schema_.vectors.size(), vectors_.size()); ++i)
        if (auto ok = check_dim(schema_.vectors[i], vectors_[i]->size()); !ok) return ok;
    for (std::size_t i = 0; i < std::min(schema_.matrices.size(), matrices_.size()); ++i)
        if (auto ok = check_dim(schema_.matrices[i], matrices_[i].rows); !ok) return ok;
    // 3. Non-empty payloads.
    for (std::size_t i = 0; i < observations_.size(); ++i)
        if (observations_[i]->empty())
            return std::unexpected(err(bind_error::Empty{slot_label(schema_.observations, i, "observation")}));
    for (std::size_t i = 0; i < vectors_.size(); ++i)
        if (vectors_[i]->empty())
            return std::unexpected(err(bind_error::Empty{slot_label(schema_.vectors, i, "data vector")}));
    // A matrix is empty if it has no values or either dimension is 0.
    for (std::size_t i = 0; i < matrices_.size(); ++i)
        if (matrices_[i].values->empty() || matrices_[i].rows == 0 || matrices_[i].cols == 0)
            return std::unexpected(err(bind_error::Empty{slot_label(schema_.matrices, i, "matrix")}));
    // 4. Matrix shapes.
    for (std::size_t i = 0; i < matrices_.size(); ++i) {
        const MatrixBinding& m = matrices_[i];
        std::uint64_t product = 0;
        if (__builtin_mul_overflow(m.rows, m.cols, &product) || product != m.values->size())
            return std::unexpected(err(
                bind_error::ShapeMismatch{fmt::format("binding matrix slot {}", i), m.rows, m.cols, m.values->size()}));
    }
    // 5. Group indices.
    for (const Node& node : graph.nodes) {
        const auto* g = node.op.as<Op::Gather>();
        // A Gather whose index is out of range or not a Data node is skipped here;
        // validate_node_lengths reports those cases.
        if (!g || g->index >= graph.nodes.size()) continue;
        const auto* d = graph.nodes[g->index].op.as<Op::Data>();
        if (!d || d->slot >= vectors_.size()) continue;
        const std::vector<double>& idx = *vectors_[d->slot];
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const double v = idx[i];
            // This is the same test as valid_group_index, but the error reports the position and
            // value of the first bad index.
            if (!(numerics::is_count(v) && v < static_cast<double>(g->span.len)))
                return std::unexpected(err(bind_error::GroupIndex{
                    slot_label(schema_.vectors, d->slot, "data vector"), i, v, g->span.len}));
        }
    }
    // 6. Observed values inside each family's support.
    for (const Node& node : graph.nodes) {
        const auto* o = node.op.as<Op::ObsLogp>();
        if (!o) continue;
        // An observation slot past the payloads is reported as a schema mismatch.
        if (o->obs_slot >= observations_.size()) return std::unexpected(err(bind_error::SchemaMismatch{}));
        const FamilyTraits& family = family_traits(o->family);
        const std::vector<double>& values = *observations_[o->obs_slot];
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Only the first out-of-support value is reported. The name comes from the schema when
            // the slot is tagged as an observation, otherwise from the family label.
            if (in_support(family.support, values[i])) continue;
            std::string likelihood(family.label);
            if (o->obs_slot < graph.schema.observations.size() &&
                graph.schema.observations[o->obs_slot].kind.tag == SlotKind::Tag::Observation)
                likelihood = graph.schema.observations[o->obs_slot].kind.likelihood;
            return std::unexpected(
                err(bind_error::ObservedValue{std::move(likelihood), std::string(family.label),
                                              std::string(family.binding_requirement), i, values[i]}));
        }
    }
    return {};
} catch (const std::bad_alloc&) {
    // An allocation failure during the checks, such as a dims map insert, is returned as a
    // BindError instead of being thrown.
    return std::unexpected(err(bind_error::OutOfMemory{"the binding check"}));
}

std::expected<std::uint64_t, GraphShapeError> Graph::validate_shapes() const {
    // The three steps run in order: the binding's own checks, then slot coverage, then node
    // lengths. The returned row count is that of the graph's own data.
    auto binding = DataBinding::from_graph(*this);
    if (!binding) return std::unexpected(GraphShapeError(binding.error().message()));
    if (auto ok = autodiff::validate_slot_coverage(*this, *binding); !ok)
        return std::unexpected(GraphShapeError(std::move(ok.error())));
    if (auto ok = autodiff::validate_node_lengths(*this, *binding); !ok)
        return std::unexpected(GraphShapeError(std::move(ok.error())));
    return binding->n_obs();
}

}  // namespace vornak
