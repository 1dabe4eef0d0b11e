/*
 * Reads and writes a model specification's structure as JSON through json::Writer and
 * json::Reader. Each record kind has a table of field names and a list of variant shapes built
 * from the records' own kind names. The writer and the reader index both tables the same way, so a
 * field or kind order changed in one place must change in the others. Writing recurses over
 * expressions after refusing trees deeper than the reader allows, while reading an expression
 * keeps an explicit stack of half-read nodes instead of recursing. Only dimensions, potentials,
 * deterministics, priors and likelihoods travel; the two data maps are neither written nor read.
 */
#include "model/spec_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vornak::spec_json {

namespace {

using json::Status;
using json::VariantForm;
using json::VariantShape;

// Passes a failed result's error on as a Status; call it only when `r` holds an error, as every
// caller checks first.
template <class T>
Status fail(json::Result<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// ------------------------------------------------------------------ names and shapes

constexpr std::string_view kSpecFields[] = {"dimensions", "potentials", "deterministics", "priors", "likelihoods"};
// The indices of these names are the case labels deserialize_likelihood switches on, and
// write_document emits the keys in this order.
constexpr std::string_view kLikelihoodFields[] = {"family", "name", "mu_expr", "sigma", "observed_key"};
// Bit 3 marks index 3 of kLikelihoodFields, "sigma", so it has to move with that field.
constexpr std::uint64_t kLikelihoodOptional = 1u << 3;  // sigma: absent or null means no scale
constexpr std::string_view kParamDataFields[] = {"param_name", "data_key"};
// Index 0 is Const and 1 is Param: the two branches read_const_or_param takes and the two keys
// write_const_or_param writes.
constexpr VariantShape kConstOrParamVariants[] = {{"Const", VariantForm::Newtype}, {"Param", VariantForm::Newtype}};
// Serves read_pairs both as the expected text and in its length message for a potential or
// deterministic entry.
constexpr std::string_view kPair = "a tuple of size 2";

// Types that are not prior kinds get no fields. Each prior kind below lists its JSON keys in the
// order prior_fields ties its members, because writing and reading both pair key i with tuple
// element i.
template <class T>
constexpr std::array<std::string_view, 0> kPriorFields{};
template <>
constexpr std::array<std::string_view, 3> kPriorFields<PriorSpec::Normal>{"name", "mu", "sigma"};
template <>
constexpr std::array<std::string_view, 2> kPriorFields<PriorSpec::HalfNormal>{"name", "sigma"};
template <>
constexpr std::array<std::string_view, 2> kPriorFields<PriorSpec::Exponential>{"name", "rate"};
template <>
constexpr std::array<std::string_view, 3> kPriorFields<PriorSpec::LogNormal>{"name", "mu", "sigma"};
template <>
constexpr std::array<std::string_view, 4> kPriorFields<PriorSpec::StudentT>{"name", "nu", "mu", "sigma"};
template <>
constexpr std::array<std::string_view, 3> kPriorFields<PriorSpec::Uniform>{"name", "lower", "upper"};
template <>
constexpr std::array<std::string_view, 2> kPriorFields<PriorSpec::Bernoulli>{"name", "p"};
template <>
constexpr std::array<std::string_view, 2> kPriorFields<PriorSpec::Poisson>{"name", "lam"};
template <>
constexpr std::array<std::string_view, 3> kPriorFields<PriorSpec::Gamma>{"name", "alpha", "beta"};
template <>
constexpr std::array<std::string_view, 3> kPriorFields<PriorSpec::Beta>{"name", "alpha", "beta"};
template <>
constexpr std::array<std::string_view, 4> kPriorFields<PriorSpec::VectorNormal>{"name", "n", "mu", "sigma"};

// The fields of a prior kind in declaration order, as references.
template <class P>
auto prior_fields(P& p) {
    using T = std::remove_const_t<P>;
    // Normal and LogNormal share the layout name, mu, sigma, and the final else serves
    // VectorNormal, the only alternative left. With a const P the tied references are const, so
    // the writer uses the same function as the reader.
    if constexpr (std::is_same_v<T, PriorSpec::Normal> || std::is_same_v<T, PriorSpec::LogNormal>)
        return std::tie(p.name, p.mu, p.sigma);
    else if constexpr (std::is_same_v<T, PriorSpec::HalfNormal>)
        return std::tie(p.name, p.sigma);
    else if constexpr (std::is_same_v<T, PriorSpec::Exponential>)
        return std::tie(p.name, p.rate);
    else if constexpr (std::is_same_v<T, PriorSpec::StudentT>)
        return std::tie(p.name, p.nu, p.mu, p.sigma);
    else if constexpr (std::is_same_v<T, PriorSpec::Uniform>)
        return std::tie(p.name, p.lower, p.upper);
    else if constexpr (std::is_same_v<T, PriorSpec::Bernoulli>)
        return std::tie(p.name, p.p);
    else if constexpr (std::is_same_v<T, PriorSpec::Poisson>)
        return std::tie(p.name, p.lam);
    else if constexpr (std::is_same_v<T, PriorSpec::Gamma> || std::is_same_v<T, PriorSpec::Beta>)
        return std::tie(p.name, p.alpha, p.beta);
    else
        return std::tie(p.name, p.n, p.mu, p.sigma);
}

// Variant lists in kind order, from the names the records themselves give.
template <std::size_t N, class NameOf>
std::array<VariantShape, N> variant_shapes(NameOf name_of, VariantForm (*form_of)(std::size_t)) {
    // Shape i takes the name and form of kind i, so the kind enum's order must equal the variant's
    // alternative order for an index read back to name the right kind.
    std::array<VariantShape, N> shapes{};
    for (std::size_t i = 0; i < N; ++i) shapes[i] = {name_of(i), form_of(i)};
    return shapes;
}

const auto& prior_variants() {
    // Built once on first use and shared by every later call; every prior is an object of named
    // fields.
    static const auto shapes = variant_shapes<PriorSpec::kKindCount>(
        [](std::size_t i) { return PriorSpec::kind_name(static_cast<PriorSpec::Kind>(i)); },
        [](std::size_t) { return VariantForm::Struct; });
    return shapes;
}

const auto& expr_variants() {
    static const auto shapes = variant_shapes<MuExpr::kKindCount>(
        [](std::size_t i) { return MuExpr::kind_name(static_cast<MuExpr::Kind>(i)); },
        [](std::size_t i) {
            // Gather, ParamTimesData and MatVec are objects of param_name and data_key; Unary,
            // Binary and Add are arrays of their op and operands; Data, Sum, Const and Param carry
            // one value directly.
            switch (static_cast<MuExpr::Kind>(i)) {
                case MuExpr::Kind::Gather:
                case MuExpr::Kind::ParamTimesData:
                case MuExpr::Kind::MatVec: return VariantForm::Struct;
                case MuExpr::Kind::Unary:
                case MuExpr::Kind::Binary:
                case MuExpr::Kind::Add: return VariantForm::Tuple;
                default: return VariantForm::Newtype;
            }
        });
    return shapes;
}

const auto& family_variants() {
    // Families have no payload, and write_document writes them as bare name strings.
    static const auto shapes = variant_shapes<kLikelihoodFamilyCount>(
        [](std::size_t i) { return family_name(static_cast<LikelihoodFamily>(i)); },
        [](std::size_t) { return VariantForm::Unit; });
    return shapes;
}

const auto& elementwise_variants() {
    // Operators have no payload; their names are written as the first element of a Unary or Binary
    // array.
    static const auto shapes = variant_shapes<kElementwiseOpCount>(
        [](std::size_t i) { return elementwise_name(static_cast<ElementwiseOp>(i)); },
        [](std::size_t) { return VariantForm::Unit; });
    return shapes;
}

// ------------------------------------------------------------------ writing

template <class Derived>
void write_const_or_param(const vornak::detail::ConstOrParam<Derived>& value, json::Writer& out) {
    // Writes {"Param": name} for a named parameter and {"Const": number} otherwise; const_value is
    // always set when param_name is null.
    out.begin_object();
    if (const std::string* name = value.param_name()) {
        out.key("Param");
        out.write_string(*name);
    } else {
        out.key("Const");
        out.write_number(*value.const_value());
    }
    out.end_object();
}

// The overload is picked by each tied field's type: names as strings, literals as numbers,
// VectorNormal's n as an unsigned integer, hyperparameters as Const/Param objects.
void write_field(const std::string& value, json::Writer& out) { out.write_string(value); }
void write_field(double value, json::Writer& out) { out.write_number(value); }
void write_field(std::uint64_t value, json::Writer& out) { out.write_uint(value); }
void write_field(const HyperParam& value, json::Writer& out) { write_const_or_param(value, out); }

// Writes {"Kind": {fields}}, for instance {"Uniform": {"name": "u", "lower": 0, "upper": 1}}.
void write_prior(const PriorSpec& prior, json::Writer& out) {
    out.begin_object();
    out.key(PriorSpec::kind_name(prior.kind()));
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            out.begin_object();
            std::size_t i = 0;
            // The comma fold runs left to right, so the counter i walks the key table in step with
            // the tied fields.
            std::apply([&](const auto&... field) { ((out.key(kPriorFields<P>[i++]), write_field(field, out)), ...); },
                       prior_fields(p));
            out.end_object();
        },
        prior.v);
    out.end_object();
}

// Array and object levels one node of each kind adds to the document.
std::size_t expr_levels(MuExpr::Kind kind) {
    // Leaves and Sum add only their wrapping object, since Sum's operand sits directly as that
    // object's value; the other kinds add the object plus an array or an inner object.
    switch (kind) {
        case MuExpr::Kind::Data:
        case MuExpr::Kind::Sum:
        case MuExpr::Kind::Const:
        case MuExpr::Kind::Param: return 1;
        default: return 2;
    }
}

// The nesting an expression would take in the document, found without recursion.
std::size_t expr_nesting(const MuExpr& root) {
    // Each stack entry carries the levels above its node. For Add(Const, Sum(Data)): Add reaches
    // 2, Const and Sum reach 3, and Data reaches 4, so the result is 4, the nesting of
    // {"Add":[{"Const":1},{"Sum":{"Data":"x"}}]}.
    std::size_t deepest = 0;
    std::vector<std::pair<const MuExpr*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [e, above] = pending.back();
        pending.pop_back();
        const std::size_t here = above + expr_levels(e->kind());
        deepest = std::max(deepest, here);
        for (const MuExpr* operand : e->operands())
            if (operand) pending.emplace_back(operand, here);
    }
    return deepest;
}

// Keys go in kParamDataFields order, which read_param_data uses to tell field 0 from field 1.
void write_param_data(const std::string& param_name, const std::string& data_key, json::Writer& out) {
    out.begin_object();
    out.key("param_name");
    out.write_string(param_name);
    out.key("data_key");
    out.write_string(data_key);
    out.end_object();
}

// A potential or deterministic is the two-element array [name, expression], the shape read_pairs
// reads.
void write_pair(const spec::NamedExpr& pair, json::Writer& out) {
    out.begin_array();
    out.write_string(pair.first);
    serialize_expr(pair.second, out);
    out.end_array();
}

// ------------------------------------------------------------------ reading

Status read_field(json::Reader& in, std::string& out) { return in.read_string_into(out); }

Status read_field(json::Reader& in, double& out) { return json::read_into(in, out); }

Status read_field(json::Reader& in, std::uint64_t& out) { return json::read_into(in, out); }

// Hyperparameters are Const/Param objects; they are read by the public reader and moved into the
// tied member.
Status read_field(json::Reader& in, HyperParam& out) {
    auto v = deserialize_hyper_param(in);
    if (!v) return fail(v);
    out = std::move(*v);
    return {};
}

// Reads field `index` of a tuple of references.
template <class Tuple, std::size_t... I>
Status read_field_at(json::Reader& in, Tuple& fields, std::size_t index, std::index_sequence<I...>) {
    // The fold turns a runtime field index into a compile-time tuple access: only the element
    // whose position equals `index` is read.
    Status status;
    ((index == I ? (void)(status = read_field(in, std::get<I>(fields))) : void()), ...);
    return status;
}

template <class P>
Status read_prior_body(json::Reader& in, PriorSpec::Kind kind, std::optional<PriorSpec>& out) {
    // Members start at their defaults and are filled through the tied references as read_record
    // reports each key. The prior is stored in `out` only after the whole record succeeds.
    P prior;
    auto fields = prior_fields(prior);
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    // The text error messages give as expected, e.g. "struct variant PriorSpec::Gamma".
    const std::string expecting = fmt::format("struct variant PriorSpec::{}", PriorSpec::kind_name(kind));
    auto status = json::read_record(in, {expecting, kPriorFields<P>}, [&](std::size_t i) {
        return read_field_at(in, fields, i, std::make_index_sequence<n>{});
    });
    if (!status) return status;
    out.emplace(std::move(prior));
    return {};
}

template <std::size_t... I>
Status read_prior_kind(json::Reader& in, std::size_t kind, std::optional<PriorSpec>& out, std::index_sequence<I...>) {
    // Maps the runtime kind index to the variant's alternative type, so kind 9 reads a
    // PriorSpec::Beta body.
    Status status;
    ((kind == I ? (void)(status = read_prior_body<std::variant_alternative_t<I, PriorSpec::Variant>>(
                             in, static_cast<PriorSpec::Kind>(I), out))
                : void()),
     ...);
    return status;
}

template <class Derived>
json::Result<Derived> read_const_or_param(json::Reader& in) {
    std::optional<Derived> out;
    // A Const payload is a number and a Param payload a string. `out` is set whenever the callback
    // succeeds, which the dereference below relies on.
    auto status = json::read_variant(in, kConstOrParamVariants, [&](std::size_t variant) -> Status {
        if (variant == 0) {
            auto v = in.read_f64();
            if (!v) return fail(v);
            out = Derived::constant(*v);
        } else {
            auto name = in.read_string();
            if (!name) return fail(name);
            out = Derived::param(std::move(*name));
        }
        return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*out);
}

Status read_expr_into(json::Reader& in, MuExpr& out) {
    // Goes through deserialize_expr, so expressions inside records get the same non-recursive
    // reading.
    auto e = deserialize_expr(in);
    if (!e) return fail(e);
    out = std::move(*e);
    return {};
}

Status read_elementwise(json::Reader& in, ElementwiseOp& op) {
    // The variant index becomes the operator, so ElementwiseOp's order must match the order of the
    // names elementwise_name gives.
    return json::read_variant(in, elementwise_variants(), [&](std::size_t i) -> Status {
        op = static_cast<ElementwiseOp>(i);
        return {};
    });
}

Status read_param_data(json::Reader& in, MuExpr::Kind kind, std::string& param_name, std::string& data_key) {
    const std::string expecting = fmt::format("struct variant MuExpr::{}", MuExpr::kind_name(kind));
    // Field 0 is param_name and any other field is data_key, matching kParamDataFields.
    return json::read_record(in, {expecting, kParamDataFields}, [&](std::size_t field) {
        return in.read_string_into(field == 0 ? param_name : data_key);
    });
}

// An expression node whose operands are still being read. Expressions are read with
// a stack of these on the heap, so a document's nesting costs no machine stack.
struct OpenExpr {
    MuExpr::Kind kind;
    // Set only for Unary and Binary, when element 0 of their array is read.
    std::optional<ElementwiseOp> op;
    std::vector<MuExpr> operands;  // read so far, in order
    std::size_t elements = 0;      // elements of a tuple variant's array read so far
};

bool is_tuple(MuExpr::Kind kind) {
    // These are the kinds written as arrays; Sum wraps its single operand with no array.
    return kind == MuExpr::Kind::Unary || kind == MuExpr::Kind::Binary || kind == MuExpr::Kind::Add;
}

std::string tuple_expecting(MuExpr::Kind kind) { return fmt::format("tuple variant MuExpr::{}", MuExpr::kind_name(kind)); }

// Reads an expression's opening: a leaf whole into `done`, any other node up to its
// first operand, pushed onto `open` (a tuple variant's array opened).
Status open_expr(json::Reader& in, std::vector<OpenExpr>& open, std::optional<MuExpr>& done) {
    // Consumes the opening object and its key, yielding the kind's index in expr_variants.
    auto start = json::begin_variant(in, expr_variants());
    if (!start) return std::unexpected(std::move(start.error()));
    const auto kind = static_cast<MuExpr::Kind>(start->index);
    switch (kind) {
        case MuExpr::Kind::Data:
        case MuExpr::Kind::Param: {
            auto text = in.read_string();
            if (!text) return fail(text);
            done = kind == MuExpr::Kind::Data ? MuExpr::data(std::move(*text)) : MuExpr::param(std::move(*text));
            break;
        }
        case MuExpr::Kind::Const: {
            auto v = in.read_f64();
            if (!v) return fail(v);
            done = MuExpr::constant(*v);
            break;
        }
        case MuExpr::Kind::Gather:
        case MuExpr::Kind::ParamTimesData:
        case MuExpr::Kind::MatVec: {
            std::string param_name, data_key;
            if (auto s = read_param_data(in, kind, param_name, data_key); !s) return s;
            if (kind == MuExpr::Kind::Gather)
                done = MuExpr::gather(std::move(param_name), std::move(data_key));
            else if (kind == MuExpr::Kind::ParamTimesData)
                done = MuExpr::param_times_data(std::move(param_name), std::move(data_key));
            else
                done = MuExpr::matvec(std::move(param_name), std::move(data_key));
            break;
        }
        case MuExpr::Kind::Sum:
        case MuExpr::Kind::Unary:
        case MuExpr::Kind::Binary:
        case MuExpr::Kind::Add:
            // Sum needs no array, because its operand follows the key directly. Either way the
            // node waits on `open` with its object still open, and deserialize_expr closes that
            // object once the node is complete.
            if (is_tuple(kind)) {
                if (auto s = in.begin_array(tuple_expecting(kind)); !s) return s;
            }
            open.push_back(OpenExpr{kind, std::nullopt, {}, 0});
            return {};
    }
    // Reached only by leaves and struct kinds, whose wrapping object ends here; the open kinds
    // have already returned above.
    return in.close_single_member_object();
}

// Reads on in the innermost open node: true when its next operand starts here, false
// once its last one is read (a tuple variant's array then closed).
json::Result<bool> advance_expr(json::Reader& in, OpenExpr& node) {
    // A Sum takes exactly one operand: it wants more while none is read and is done once one is.
    if (node.kind == MuExpr::Kind::Sum) return node.operands.empty();
    // Array lengths: Binary is op, left, right (3); Unary is op, operand (2); Add is left, right
    // (2).
    const std::size_t n = node.kind == MuExpr::Kind::Binary ? 3 : 2;
    const bool with_op = node.kind != MuExpr::Kind::Add;
    for (;;) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // All n elements are read, so the array must end here, and another element is an error.
        if (node.elements == n) {
            if (*more) return std::unexpected(in.error_at_next("trailing characters"));
            return false;
        }
        // The array ended early; the message reports how many elements were read out of n.
        if (!*more)
            return std::unexpected(in.error(json::detail::invalid_length(
                node.elements, fmt::format("{} with {} elements", tuple_expecting(node.kind), n))));
        // The op fills element 0 of Unary and Binary; it is read in place and the loop goes on to
        // the first operand.
        if (with_op && node.elements == 0) {
            if (auto s = read_elementwise(in, node.op.emplace()); !s) return std::unexpected(std::move(s.error()));
            ++node.elements;
            continue;
        }
        // The operand element is counted before the caller reads it. For Binary, the first call
        // reads the op and returns true at 2, the second returns true at 3, and the third sees
        // elements equal to 3 and returns false as the array closes.
        ++node.elements;
        return true;
    }
}

// Relies on advance_expr having collected one operand for Sum and Unary and two for Binary and
// Add. The factories then set the node's depth and scalarness.
MuExpr close_expr(OpenExpr&& node) {
    auto& x = node.operands;
    switch (node.kind) {
        case MuExpr::Kind::Sum: return MuExpr::sum(std::move(x[0]));
        case MuExpr::Kind::Unary: return MuExpr::unary(*node.op, std::move(x[0]));
        case MuExpr::Kind::Binary: return MuExpr::binary(*node.op, std::move(x[0]), std::move(x[1]));
        // Only Add reaches here, since leaves and struct kinds never become open nodes.
        default: return MuExpr::add(std::move(x[0]), std::move(x[1]));
    }
}

Status read_pairs(json::Reader& in, std::vector<spec::NamedExpr>& pairs) {
    return json::read_seq(in, [&] {
        // The entry is appended first and then filled in place by read_tuple: element 0 is the
        // name, element 1 the expression.
        spec::NamedExpr& pair = pairs.emplace_back();
        return json::read_tuple(in, kPair, kPair, 2, [&](std::size_t i) {
            return i == 0 ? in.read_string_into(pair.first) : read_expr_into(in, pair.second);
        });
    });
}

template <class T, class ReadOne>
Status read_list(json::Reader& in, std::vector<T>& items, ReadOne read_one) {
    // Each item is read whole by read_one and appended only when that succeeds.
    return json::read_seq(in, [&]() -> Status {
        auto item = read_one(in);
        if (!item) return fail(item);
        items.push_back(std::move(*item));
        return {};
    });
}

}  // namespace

// ------------------------------------------------------------------ public writers

void serialize_expr(const MuExpr& expr, json::Writer& out) {
    // Every node costs at least one level, so a tree deeper than the reader's limit can
    // never be read back; refusing it here also bounds the recursion below.
    if (expr.depth() > json::kMaxDepth) {
        // The omitted tree is reported with the nesting it would have in the document, found by
        // expr_nesting without recursion.
        out.omit_too_deep(expr_nesting(expr));
        return;
    }
    out.begin_object();
    out.key(MuExpr::kind_name(expr.kind()));
    // Every operand is shallower than its parent, so the depth check above bounds the whole
    // recursion below.
    std::visit(vornak::detail::Overloaded{
                   [&](const MuExpr::Data& d) { out.write_string(d.key); },
                   [&](const MuExpr::Gather& g) { write_param_data(g.param_name, g.data_key, out); },
                   [&](const MuExpr::Unary& u) {
                       out.begin_array();
                       out.write_string(elementwise_name(u.op));
                       serialize_expr(*u.operand, out);
                       out.end_array();
                   },
                   [&](const MuExpr::Binary& b) {
                       out.begin_array();
                       out.write_string(elementwise_name(b.op));
                       serialize_expr(*b.left, out);
                       serialize_expr(*b.right, out);
                       out.end_array();
                   },
                   [&](const MuExpr::Sum& s) { serialize_expr(*s.operand, out); },
                   [&](const MuExpr::Const& c) { out.write_number(c.value); },
                   [&](const MuExpr::ParamTimesData& p) { write_param_data(p.param_name, p.data_key, out); },
                   [&](const MuExpr::Add& a) {
                       out.begin_array();
                       serialize_expr(*a.left, out);
                       serialize_expr(*a.right, out);
                       out.end_array();
                   },
                   [&](const MuExpr::Param& p) { out.write_string(p.name); },
                   [&](const MuExpr::MatVec& m) { write_param_data(m.param_name, m.data_key, out); },
               },
               expr.node());
    out.end_object();
}

// Keys are written in kSpecFields order; vector_data and matrix_data are not part of the document.
void write_document(const spec::ModelSpec& spec, json::Writer& out) {
    out.begin_object();
    out.key("dimensions");
    out.begin_object();
    // The map iterates in ascending byte order of the keys (char_traits compares bytes
    // as unsigned), which is the order the document fixes.
    for (const auto& [key, dim] : spec.dimensions) {
        out.key(key);
        out.write_string(dim);
    }
    out.end_object();
    // Potentials and deterministics share one loop, and the key is chosen by which member the
    // pointer addresses.
    for (const auto* pairs : {&spec.potentials, &spec.deterministics}) {
        out.key(pairs == &spec.potentials ? "potentials" : "deterministics");
        out.begin_array();
        for (const spec::NamedExpr& pair : *pairs) write_pair(pair, out);
        out.end_array();
    }
    out.key("priors");
    out.begin_array();
    for (const PriorSpec& prior : spec.priors) write_prior(prior, out);
    out.end_array();
    out.key("likelihoods");
    out.begin_array();
    for (const LikelihoodSpec& lik : spec.likelihoods) {
        out.begin_object();
        out.key("family");
        out.write_string(family_name(lik.family));
        out.key("name");
        out.write_string(lik.name);
        out.key("mu_expr");
        serialize_expr(lik.mu_expr, out);
        out.key("sigma");
        // An absent scale is written as null, which deserialize_likelihood reads back as no scale.
        if (lik.sigma)
            write_const_or_param(*lik.sigma, out);
        else
            out.write_null();
        out.key("observed_key");
        out.write_string(lik.observed_key);
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

// Writes the document as the value of `key` inside an object the caller has already opened.
void serialize(const spec::ModelSpec& spec, json::Writer& out, std::string_view key) {
    out.key(key);
    write_document(spec, out);
}

// ------------------------------------------------------------------ public readers

json::Result<HyperParam> deserialize_hyper_param(json::Reader& in) { return read_const_or_param<HyperParam>(in); }

json::Result<SigmaSpec> deserialize_sigma(json::Reader& in) { return read_const_or_param<SigmaSpec>(in); }

json::Result<LikelihoodFamily> deserialize_family(json::Reader& in) {
    // The callback overwrites this default whenever the read succeeds.
    LikelihoodFamily family = LikelihoodFamily::Normal;
    auto status = json::read_variant(in, family_variants(), [&](std::size_t i) -> Status {
        family = static_cast<LikelihoodFamily>(i);
        return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return family;
}

json::Result<PriorSpec> deserialize_prior(json::Reader& in) {
    std::optional<PriorSpec> prior;
    // read_variant yields the kind index, and read_prior_kind reads the matching struct body into
    // `prior`.
    auto status = json::read_variant(in, prior_variants(), [&](std::size_t kind) {
        return read_prior_kind(in, kind, prior, std::make_index_sequence<PriorSpec::kKindCount>{});
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*prior);
}

json::Result<MuExpr> deserialize_expr(json::Reader& in) {
    // `open` holds the nodes still waiting for operands, innermost last; `done` holds a finished
    // node not yet attached to its parent.
    std::vector<OpenExpr> open;
    std::optional<MuExpr> done;
    for (;;) {
        // Starts the next expression: the root on the first pass, afterwards the operand that
        // advance_expr just announced.
        if (auto s = open_expr(in, open, done); !s) return std::unexpected(std::move(s.error()));
        // Close every node whose operands are all read, up to one that wants another.
        for (;;) {
            if (done) {
                // A finished node with no open parent is the root.
                if (open.empty()) return std::move(*done);
                open.back().operands.push_back(std::move(*done));
                done.reset();
            }
            // `open` is non-empty here, because either a node was just attached or open_expr just
            // pushed one. For {"Sum":{"Data":"x"}}, Sum is pushed and wants an operand, and Data
            // is read as done and attached. Sum then reports no more, is closed with its object
            // and becomes done, and with `open` empty it is returned.
            auto more = advance_expr(in, open.back());
            if (!more) return std::unexpected(std::move(more.error()));
            if (*more) break;
            MuExpr node = close_expr(std::move(open.back()));
            open.pop_back();
            // Ends the object the kind key opened, after any array that advance_expr closed.
            if (auto s = in.close_single_member_object(); !s) return std::unexpected(std::move(s.error()));
            done = std::move(node);
        }
    }
}

json::Result<LikelihoodSpec> deserialize_likelihood(json::Reader& in) {
    // Field indices follow kLikelihoodFields: family, name, mu_expr, sigma, observed_key.
    LikelihoodSpec lik;
    auto status = json::read_record(
        in, {"struct LikelihoodSpec", kLikelihoodFields, kLikelihoodOptional}, [&](std::size_t field) -> Status {
            switch (field) {
                case 0: {
                    auto family = deserialize_family(in);
                    if (!family) return fail(family);
                    lik.family = *family;
                    return {};
                }
                case 1: return in.read_string_into(lik.name);
                case 2: return read_expr_into(in, lik.mu_expr);
                case 3: {
                    // A literal null clears the scale; anything else must be a Const/Param object.
                    auto null = in.read_null();
                    if (!null) return fail(null);
                    if (*null) {
                        lik.sigma.reset();
                        return {};
                    }
                    auto sigma = deserialize_sigma(in);
                    if (!sigma) return fail(sigma);
                    lik.sigma = std::move(*sigma);
                    return {};
                }
                default: return in.read_string_into(lik.observed_key);
            }
        });
    if (!status) return std::unexpected(std::move(status.error()));
    return lik;
}

json::Result<spec::ModelSpec> deserialize(json::Reader& in) {
    spec::ModelSpec spec;
    // Field indices follow kSpecFields, and the data maps of the result stay empty.
    auto status = json::read_record(in, {"struct ModelSpec", kSpecFields}, [&](std::size_t field) -> Status {
        switch (field) {
            case 0:
                return json::read_map(in, [&](std::string_view key) -> Status {
                    std::string name(key);  // the view does not survive reading the value
                    auto dim = in.read_string();
                    if (!dim) return fail(dim);
                    // If the map yields a key twice, the later value replaces the earlier one.
                    spec.dimensions.insert_or_assign(std::move(name), std::move(*dim));
                    return {};
                });
            case 1: return read_pairs(in, spec.potentials);
            case 2: return read_pairs(in, spec.deterministics);
            case 3: return read_list(in, spec.priors, deserialize_prior);
            default: return read_list(in, spec.likelihoods, deserialize_likelihood);
        }
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return spec;
}

}  // namespace vornak::spec_json
