/*
 * Builds and queries the computation graph. Nodes are appended with dense ids. Parameters take
 * consecutive indices, each with its own transform and a compressed name run. Each data payload is
 * pushed in step with its schema slot, and every density node is listed in logp_terms. The same
 * graph structure can be rebound to other datasets by sharing their immutable payloads. The file
 * also holds the interval transform, elementwise op names, entry-name collision checks, and
 * structural queries.
 */
#include "graph/graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace vornak {

// Maps an unbounded x into (lower, upper) with a logistic curve. Each branch keeps the exp
// argument at or below zero, so e is at most 1 and never overflows; x = 0 takes the first branch
// and gives upper - w/2.
double interval_map(double x, double lower, double upper) {
    const double w = upper - lower;
    const bool plain_width = std::isinf(w) || std::isnan(w);
    if (x >= 0.0) {
        const double e = std::exp(-x);
        const double s = e / (e + 1.0);
        // When s underflows to zero or a subnormal, w * s loses the value; with h = e^(-x/2), h *
        // (h * w) scales w before the second small factor. For x = 1000 and w = 1e300, e
        // underflows to 0, while h is about 7e-218 and h * (h * w) is about 5e-135. Infinite or
        // NaN widths skip this path.
        if (plain_width || std::isnormal(s)) return upper - w * s;
        const double h = std::exp(-x / 2.0);
        return upper - h * (h * w);
    }
    const double e = std::exp(x);
    const double s = e / (e + 1.0);
    // Mirror of the branch above for negative x, measured up from lower instead of down from
    // upper.
    if (plain_width || std::isnormal(s)) return lower + s * w;
    const double h = std::exp(x / 2.0);
    return lower + h * (h * w);
}

double ParamTransform::apply(double x) const {
    switch (kind) {
        case Kind::Identity: return x;
        case Kind::Exp: return std::exp(x);
        case Kind::Logistic: return vornak::logistic(x);
        case Kind::Interval: return interval_map(x, lower, upper);
    }
    // Reached only for a kind value outside the enum; x comes back unchanged.
    return x;
}

namespace {
// Indexed by the numeric value of ElementwiseOp, so this order has to match the enum's values.
constexpr std::array<std::string_view, kElementwiseOpCount> kElementwiseNames = {
    "Add", "Sub", "Mul", "Div", "Pow", "Neg", "Exp", "Log", "Sigmoid", "Sqrt", "Tanh", "Softplus", "Sin", "Cos",
};
}  // namespace

std::string_view elementwise_name(ElementwiseOp f) { return kElementwiseNames[static_cast<std::size_t>(f)]; }

// Exact, case-sensitive match by linear search; an unknown name gives nullopt.
std::optional<ElementwiseOp> elementwise_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kElementwiseNames.size(); ++i)
        if (kElementwiseNames[i] == name) return static_cast<ElementwiseOp>(i);
    return std::nullopt;
}

// A scalar is a run of length 1; size_ counts every parameter index named so far.
void ParamNames::push_scalar(std::string name) {
    runs_.push_back(Run{std::move(name), size_, 1, false});
    ++size_;
}

// With n = 0 the run is kept but covers no index and shares its start with the run after it.
void ParamNames::push_vector(std::string name, std::uint64_t n) {
    runs_.push_back(Run{std::move(name), size_, n, true});
    size_ += n;
}

// Requires i below the total count. With a scalar a at 0 and a vector b of length 3 at 1, i = 2
// steps back from the end to b and gives "b[1]".
std::string ParamNames::operator[](std::uint64_t i) const {
    // The last run starting at or before i holds it; empty vector runs never do.
    auto run = std::upper_bound(runs_.begin(), runs_.end(), i,
                                [](std::uint64_t at, const Run& r) { return at < r.start; });
    do --run;
    while (run->len == 0 && run != runs_.begin());
    if (!run->vector) return run->name;
    return fmt::format("{}[{}]", run->name, i - run->start);
}

// Expands each run into its names in index order; zero-length vector runs add nothing, so the
// count matches size_.
std::vector<std::string> ParamNames::to_vector() const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (const Run& r : runs_) {
        if (!r.vector) out.push_back(r.name);
        else
            for (std::uint64_t k = 0; k < r.len; ++k) out.push_back(fmt::format("{}[{}]", r.name, k));
    }
    return out;
}

namespace {
// "v[k]" with k in plain decimal (no sign, no leading zero) split into (v, k).
std::optional<std::pair<std::string_view, std::uint64_t>> split_entry_name(std::string_view name) {
    // Three characters is the shortest accepted form, such as "[0]", which yields an empty vector
    // name.
    if (name.size() < 3 || name.back() != ']') return std::nullopt;
    // The last '[' is used, so "a[1][2]" splits into ("a[1]", 2).
    const std::size_t open = name.rfind('[');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(open + 1, name.size() - open - 2);
    // At most 19 digits keeps k within uint64_t, since every 19-digit number is below 2^64; "0" is
    // accepted but "07" is rejected, so each index has one spelling.
    if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t k = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        k = k * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return std::pair{name.substr(0, open), k};
}
}  // namespace

// Returns false and records nothing for an exact duplicate, or for "v[k]" when a vector v longer
// than k already names that entry. Otherwise an entry name's index is remembered under v so a
// later insert_vector can find the overlap.
bool EntryNameSet::insert(std::string_view name) {
    if (names_.contains(name)) return false;
    if (const auto entry = split_entry_name(name)) {
        if (const auto run = runs_.find(entry->first); run != runs_.end() && entry->second < run->second)
            return false;
        indexed_[entry->first].insert(entry->second);
    }
    names_.insert(name);
    return true;
}

// Returns the lowest index below n that is already taken, or nullopt: 0 when an earlier nonempty
// vector of this name overlaps, else the smallest recorded "name[k]" below n. The run length is
// raised to n either way. After insert("w[3]") alone, insert_vector("w", 5) gives 3, while a first
// insert_vector("w", 2) would give nullopt.
std::optional<std::uint64_t> EntryNameSet::insert_vector(std::string_view name, std::uint64_t n) {
    std::optional<std::uint64_t> first;
    if (const auto run = runs_.find(name); run != runs_.end() && run->second > 0 && n > 0) first = 0;
    if (const auto named = indexed_.find(name); named != indexed_.end() && !named->second.empty() &&
                                                *named->second.begin() < n)
        first = std::min(first.value_or(*named->second.begin()), *named->second.begin());
    auto& len = runs_[name];
    len = std::max(len, n);
    return first;
}

// Ids are positions in nodes, so they are dense and follow insertion order; reusing a name points
// name_index at the newer node.
NodeId Graph::add_node(Op op, std::optional<std::string> name) {
    const auto id = static_cast<NodeId>(nodes.size());
    if (name) name_index[*name] = id;
    nodes.push_back(Node{std::move(op), std::move(name), id});
    return id;
}

// The name is copied into param_names before it is moved into the node, so these steps must keep
// this order. The parameter gets one index, one transform and a span of length 1.
NodeId Graph::add_param_with_transform(std::string name, ParamTransform transform) {
    const std::uint64_t index = n_params++;
    param_names.push_scalar(name);
    transforms.push_back(transform);
    spans.push_back(ParamSpan{index, 1});
    return add_node(Op::Param{index}, std::move(name));
}

// Allocates n consecutive indices with one transform each but adds no node; callers address them
// from the returned start. With n = 0 a zero-length span and name run are still recorded.
std::uint64_t Graph::add_vector_params_with_transform(std::string_view name, std::uint64_t n,
                                                      ParamTransform transform) {
    const std::uint64_t start = n_params;
    n_params += n;
    spans.push_back(ParamSpan{start, n});
    param_names.push_vector(std::string(name), n);
    transforms.resize(transforms.size() + n, transform);
    return start;
}

// The slot number is the key's position in schema.vectors; the Data node is also named with the
// key.
NodeId Graph::add_data(std::string key, std::vector<double> values) {
    const std::uint64_t slot = store_named_data_vec(key, std::move(values));
    return add_node(Op::Data{slot}, std::move(key));
}

std::uint64_t Graph::store_named_data_vec(std::string key, std::vector<double> values) {
    // data and schema.vectors grow together, so data[i] stays paired with slot i; observed and
    // matrices are paired with their schema lists the same way below.
    data.push_back(make_payload(std::move(values)));
    schema.vectors.push_back(DataSlot{std::move(key), "obs", SlotKind::vector()});
    return schema.vectors.size() - 1;
}

std::uint64_t Graph::add_named_obs_data(std::string key, std::string likelihood, std::vector<double> values) {
    observed.push_back(make_payload(std::move(values)));
    schema.observations.push_back(DataSlot{std::move(key), "obs", SlotKind::observation(std::move(likelihood))});
    return schema.observations.size() - 1;
}

std::uint64_t Graph::store_named_matrix(std::string key, std::vector<double> values, std::uint64_t rows,
                                        std::uint64_t cols) {
    // The row count is kept only in the binding; the schema slot records just the column count.
    matrices.push_back(MatrixBinding{make_payload(std::move(values)), rows, cols});
    schema.matrices.push_back(DataSlot{std::move(key), "obs", SlotKind::matrix(cols)});
    return schema.matrices.size() - 1;
}

NodeId Graph::add_term(Op op) {
    const NodeId id = add_node(std::move(op));
    logp_terms.push_back(id);
    return id;
}

// The dispersion argument (sigma here, alpha below) fills the same ObsLogp operand; the family tag
// tells the likelihoods apart.
NodeId Graph::normal_obs_logp(NodeId predictor, NodeId sigma, std::uint64_t obs_slot) {
    return add_term(Op::ObsLogp{LikelihoodFamily::Normal, predictor, sigma, obs_slot});
}

NodeId Graph::obs_logp_lognormal(NodeId predictor, NodeId sigma, std::uint64_t obs_slot) {
    return add_term(Op::ObsLogp{LikelihoodFamily::LogNormal, predictor, sigma, obs_slot});
}

NodeId Graph::obs_logp_negative_binomial_log(NodeId predictor, NodeId alpha, std::uint64_t obs_slot) {
    return add_term(Op::ObsLogp{LikelihoodFamily::NegativeBinomialLog, predictor, alpha, obs_slot});
}

NodeId Graph::vector_normal_logp(std::uint64_t start, std::uint64_t len, double mu, double sigma) {
    return add_term(Op::SpanNormalLogp{ParamSpan{start, len}, mu, sigma});
}

// The guard is recorded as a log-density term like the others.
NodeId Graph::positive_support(NodeId node) { return add_term(Op::PositiveGuard{node}); }

// Copies everything except data, observed and matrices, which stay empty.
Graph Graph::structure_only() const {
    Graph g;
    g.nodes = nodes;
    g.schema = schema;
    g.param_names = param_names;
    g.transforms = transforms;
    g.spans = spans;
    g.logp_terms = logp_terms;
    g.outputs = outputs;
    g.name_index = name_index;
    g.n_params = n_params;
    return g;
}

// The graph keeps its own schema, and the binding's payload lists fill the slots in their order.
// Copied MatrixBinding values keep the binding's shared column-major copy.
Graph Graph::with_binding(const DataBinding& binding) const {
    // The payloads are immutable, so sharing them gives the bound graph the same
    // values a copy would, without copying a dataset for every graph bound to it.
    Graph g = structure_only();
    g.data = binding.vector_payloads();
    g.observed = binding.observation_payloads();
    g.matrices = binding.matrix_payloads();
    return g;
}

// Walks depth-first from start and returns the smallest parameter index that any reachable node
// reads, through Op::Param or a nonempty span; nullopt when none is reached. Ids past the node
// list are skipped, and seen keeps shared subgraphs from being walked twice.
std::optional<std::uint64_t> Graph::reachable_param(NodeId start) const {
    std::vector<bool> seen(nodes.size(), false);
    std::vector<NodeId> stack{start};
    std::optional<std::uint64_t> best;
    auto contribute = [&](std::uint64_t index) {
        if (!best || index < *best) best = index;
    };
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        if (id >= nodes.size() || seen[id]) continue;
        seen[id] = true;
        const Op& op = nodes[id].op;
        if (const auto* p = op.as<Op::Param>()) contribute(p->index);
        op.visit_dependencies([&](NodeId n) { stack.push_back(n); },
                              [&](ParamSpan s) {
                                  // Op::Param's own span is its index, contributed above.
                                  if (!op.is<Op::Param>() && s.len != 0) contribute(s.start);
                              });
    }
    return best;
}

// One head per ObsLogp node, in node order. The likelihood comes from the slot's kind when it is
// an observation slot, else from the node's name; a slot index past the schema falls back to dim
// "obs".
std::vector<ObservationHead> Graph::observation_heads() const {
    std::vector<ObservationHead> heads;
    for (const Node& node : nodes) {
        const auto* o = node.op.as<Op::ObsLogp>();
        if (!o) continue;
        ObservationHead h;
        h.dispersion = o->dispersion;
        h.predictor = o->predictor;
        h.observed_slot = o->obs_slot;
        h.family = o->family;
        if (o->obs_slot < schema.observations.size()) {
            const DataSlot& slot = schema.observations[o->obs_slot];
            h.dim = slot.dim;
            if (slot.kind.tag == SlotKind::Tag::Observation) h.likelihood = slot.kind.likelihood;
            else if (node.name) h.likelihood = *node.name;
        } else {
            h.dim = "obs";
            if (node.name) h.likelihood = *node.name;
        }
        // Length 0 when no payload is bound for the slot, as in a structure-only graph.
        h.len = o->obs_slot < observed.size() ? observed[o->obs_slot]->size() : 0;
        heads.push_back(std::move(h));
    }
    return heads;
}

}  // namespace vornak
