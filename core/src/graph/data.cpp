/*
 * Checks named input arrays against a data schema and keeps the accepted payload handles by slot
 * position, without duplicating their values. bind checks the presence and kind of every slot and
 * can optionally reject extra keys. It then requires slots that share a dimension to have equal
 * nonzero lengths and matrix shapes to agree, can optionally scan for non-finite values, and only
 * then finishes the binding. BindError turns each failure into a message, and shares_payload_with
 * compares two bindings' arrays by pointer.
 */
#include "graph/data.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/edit_distance.hpp"
#include "base/format.hpp"

namespace vornak {

// Builds the column-major copy once, under the lock, and later calls return the same cached
// vector. For example, a 2x3 row-major matrix a b c / d e f becomes a d b e c f.
const std::vector<double>& MatrixBinding::column_major() const {
    const std::lock_guard hold(columns->lock);
    if (!columns->made) {
        std::vector<double> copy(rows * cols);
        const double* m = values->data();
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t c = 0; c < cols; ++c) copy[c * rows + r] = m[r * cols + c];
        columns->values = std::move(copy);
        columns->made = true;
    }
    return columns->values;
}

std::string SlotKind::text() const {
    switch (tag) {
        case Tag::Vector: return "Vector";
        case Tag::Observation: return "Observation { likelihood: " + format::debug_quoted(likelihood) + " }";
        case Tag::Matrix: return fmt::format("Matrix {{ n_cols: {} }}", n_cols);
    }
    return "";
}

// Keys come in the order vectors, observations, matrices, with duplicates kept.
std::vector<std::string> DataSchema::required_keys() const {
    std::vector<std::string> keys;
    keys.reserve(vectors.size() + observations.size() + matrices.size());
    for (const auto* list : {&vectors, &observations, &matrices})
        for (const DataSlot& s : *list) keys.push_back(s.key);
    return keys;
}

// Produces one message per error variant. Any variant not named above gets the different-schema
// message.
std::string BindError::message() const {
    using namespace bind_error;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MissingKey>) {
                return fmt::format("missing required {} data key '{}'", e.kind.text(), e.key);
            } else if constexpr (std::is_same_v<T, UnknownKey>) {
                if (e.suggestion) return fmt::format("unexpected data key '{}'; did you mean '{}'?", e.key, *e.suggestion);
                return fmt::format("unexpected data key '{}'", e.key);
            } else if constexpr (std::is_same_v<T, KindMismatch>) {
                return fmt::format("data key '{}' has kind {}, expected {}", e.key, e.supplied.text(), e.expected.text());
            } else if constexpr (std::is_same_v<T, Empty>) {
                return fmt::format("data key '{}' must not be empty", e.key);
            } else if constexpr (std::is_same_v<T, LengthMismatch>) {
                return fmt::format("'{}' has length {}, expected {} (from '{}')", e.key, e.length, e.expected,
                                   e.reference);
            } else if constexpr (std::is_same_v<T, ColumnMismatch>) {
                return fmt::format("matrix '{}' has {} columns, expected {}", e.key, e.cols, e.expected);
            } else if constexpr (std::is_same_v<T, ShapeMismatch>) {
                return fmt::format("matrix '{}' declares shape {}x{} but contains {} values", e.key, e.rows, e.cols,
                                   e.values);
            } else if constexpr (std::is_same_v<T, NonFinite>) {
                return fmt::format("data key '{}' contains non-finite value {} at flat index {}", e.key,
                                   format::decimal(e.value), e.index);
            } else if constexpr (std::is_same_v<T, ObservedValue>) {
                return fmt::format("{} likelihood '{}' requires {} observed values; found {} at index {}",
                                   e.family_label, e.likelihood, e.requirement, format::decimal(e.value), e.index);
            } else if constexpr (std::is_same_v<T, GroupIndex>) {
                return fmt::format("group indices in '{}' must be integers in [0, {}); found {} at index {}", e.key,
                                   e.bound, format::decimal(e.value), e.index);
            } else if constexpr (std::is_same_v<T, OutOfMemory>) {
                return fmt::format("binding could not allocate {}", e.what);
            } else {
                return "binding was created for a different data schema";
            }
        },
        detail);
}

namespace data {
std::size_t edit_distance(std::string_view a, std::string_view b) { return levenshtein_distance(a, b); }
}  // namespace data

namespace {

BindError err(auto detail) { return BindError{std::move(detail)}; }

// Dimension name -> (length, key of the first slot of that dimension).
using DimensionMap = std::unordered_map<std::string, std::pair<std::uint64_t, std::string>>;

// Records the first length seen for a dimension together with that slot's key, and every later
// slot on the dimension must match it. An error names both keys, for instance 'x' with length 5
// against 4 taken from 'y'. A length of 0 fails before the map is touched.
std::expected<void, BindError> apply_dimension_rule(DimensionMap& dims, const DataSlot& slot, std::uint64_t length) {
    if (length == 0) return std::unexpected(err(bind_error::Empty{slot.key}));
    const auto it = dims.find(slot.dim);
    if (it == dims.end()) {
        dims.emplace(slot.dim, std::pair{length, slot.key});
    } else if (it->second.first != length) {
        return std::unexpected(err(bind_error::LengthMismatch{slot.key, it->second.second, length, it->second.first}));
    }
    return {};
}

std::optional<std::uint64_t> first_non_finite(const std::vector<double>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) return i;
    return std::nullopt;
}


}  // namespace

// n_obs_ is the length of the first observation, or else of the first vector, or else the first
// matrix's row count, and 1 when the schema has no slots.
void DataBinding::finish(DataSchema schema, std::string id) {
    schema_ = std::move(schema);
    id_ = std::move(id);
    if (!observations_.empty()) n_obs_ = observations_.front()->size();
    else if (!vectors_.empty()) n_obs_ = vectors_.front()->size();
    else if (!matrices_.empty()) n_obs_ = matrices_.front().rows;
    else n_obs_ = 1;
}

// The steps run in a fixed order and stop at the first failure, so a missing key is reported
// before a length mismatch. strict turns on the unknown-key check and check_finite the value scan.
// A bad_alloc anywhere in the steps becomes OutOfMemory.
std::expected<DataBinding, BindError> DataBinding::bind(const DataSchema& schema, DataInputs inputs, std::string id,
                                                        bool strict, bool check_finite) try {
    auto& V = inputs.vectors;
    auto& M = inputs.matrices;

    // 1. Presence and kind of observation and vector slots.
    for (const auto* slots : {&schema.observations, &schema.vectors}) {
        for (const DataSlot& slot : *slots) {
            // Observation and vector slots both read from inputs.vectors. A key present only among
            // the matrices is reported as a kind mismatch, not as a missing key.
            if (V.contains(slot.key)) continue;
            if (const auto m = M.find(slot.key); m != M.end())
                return std::unexpected(
                    err(bind_error::KindMismatch{slot.key, slot.kind, SlotKind::matrix(m->second.cols)}));
            return std::unexpected(err(bind_error::MissingKey{slot.key, slot.kind}));
        }
    }
    // 2. Presence and kind of matrix slots.
    for (const DataSlot& slot : schema.matrices) {
        if (M.contains(slot.key)) continue;
        if (V.contains(slot.key))
            return std::unexpected(err(bind_error::KindMismatch{slot.key, slot.kind, SlotKind::vector()}));
        return std::unexpected(err(bind_error::MissingKey{slot.key, slot.kind}));
    }
    // 3. Unexpected keys: the smallest by bytes, with the first schema key (in byte
    // order) within edit distance 2 as the suggestion.
    if (strict) {
        // Vector and observation keys are accepted only as vector inputs, and matrix keys only as
        // matrix inputs. all_keys is ordered, so the suggestion is the first close key in byte
        // order.
        std::set<std::string_view> known_vectors, known_matrices, all_keys;
        for (const auto* slots : {&schema.observations, &schema.vectors})
            for (const DataSlot& s : *slots) known_vectors.insert(s.key);
        for (const DataSlot& s : schema.matrices) known_matrices.insert(s.key);
        for (const auto* slots : {&schema.vectors, &schema.observations, &schema.matrices})
            for (const DataSlot& s : *slots) all_keys.insert(s.key);
        std::optional<std::string_view> unexpected;
        // Keeps the bytewise smallest unexpected key across both maps, so the reported key does
        // not depend on the inputs' iteration order.
        auto consider = [&](std::string_view key) {
            if (!unexpected || key < *unexpected) unexpected = key;
        };
        for (const auto& [key, _] : V)
            if (!known_vectors.contains(key)) consider(key);
        for (const auto& [key, _] : M)
            if (!known_matrices.contains(key)) consider(key);
        if (unexpected) {
            std::optional<std::string> suggestion;
            for (const std::string_view key : all_keys) {
                // A distance of 2 allows a swapped pair of letters, so 'sigam' suggests 'sigma'.
                if (data::edit_distance(*unexpected, key) <= 2) {
                    suggestion = std::string(key);
                    break;
                }
            }
            return std::unexpected(err(bind_error::UnknownKey{std::string(*unexpected), std::move(suggestion)}));
        }
    }
    // 4. Lengths per dimension, sharing the payloads.
    DataBinding b;
    DimensionMap dims;
    b.observations_.reserve(schema.observations.size());
    b.vectors_.reserve(schema.vectors.size());
    b.matrices_.reserve(schema.matrices.size());
    for (const auto& [slots, payloads] : {std::pair{&schema.observations, &b.observations_},
                                          std::pair{&schema.vectors, &b.vectors_}}) {
        for (const DataSlot& slot : *slots) {
            // This lookup cannot miss, because step 1 proved that every observation and vector key
            // is in inputs.vectors.
            Payload p = V.find(slot.key)->second;
            // Observations come first, so an observation slot sets a dimension's reference length
            // before any vector does.
            if (auto ok = apply_dimension_rule(dims, slot, p->size()); !ok) return std::unexpected(ok.error());
            payloads->push_back(std::move(p));
        }
    }
    for (const DataSlot& slot : schema.matrices) {
        MatrixBinding m = M.find(slot.key)->second;
        const std::uint64_t n_values = m.values->size();
        std::uint64_t product = 0;
        // An overflowing rows * cols is reported as a shape mismatch, the same as a product that
        // differs from the value count.
        if (__builtin_mul_overflow(m.rows, m.cols, &product) || product != n_values)
            return std::unexpected(err(bind_error::ShapeMismatch{slot.key, m.rows, m.cols, n_values}));
        // The column count is checked only when the schema slot is of matrix kind and so carries
        // n_cols.
        if (slot.kind.tag == SlotKind::Tag::Matrix && m.cols != slot.kind.n_cols)
            return std::unexpected(err(bind_error::ColumnMismatch{slot.key, m.cols, slot.kind.n_cols}));
        // The matrix's row count joins the same dimension check, so a matrix on "obs" must have as
        // many rows as the observation vectors.
        if (auto ok = apply_dimension_rule(dims, slot, m.rows); !ok) return std::unexpected(ok.error());
        b.matrices_.push_back(std::move(m));
    }
    // 5. Finiteness.
    if (check_finite) {
        // Reports the first non-finite value of slot i with its flat index. Slots and payloads
        // share positions because both were filled in schema order.
        auto scan = [](const std::vector<DataSlot>& slots, std::size_t i,
                       const std::vector<double>& values) -> std::expected<void, BindError> {
            if (const auto at = first_non_finite(values))
                return std::unexpected(err(bind_error::NonFinite{slots[i].key, *at, values[*at]}));
            return {};
        };
        // Observations are scanned first, then vectors, then matrices, so the first failure in
        // that order is the one reported.
        for (std::size_t i = 0; i < b.observations_.size(); ++i)
            if (auto ok = scan(schema.observations, i, *b.observations_[i]); !ok) return std::unexpected(ok.error());
        for (std::size_t i = 0; i < b.vectors_.size(); ++i)
            if (auto ok = scan(schema.vectors, i, *b.vectors_[i]); !ok) return std::unexpected(ok.error());
        for (std::size_t i = 0; i < b.matrices_.size(); ++i)
            if (auto ok = scan(schema.matrices, i, *b.matrices_[i].values); !ok) return std::unexpected(ok.error());
    }
    // 6. Build.
    b.finish(schema, std::move(id));
    return b;
} catch (const std::bad_alloc&) {
    return std::unexpected(err(bind_error::OutOfMemory{"the dataset's slots"}));
}

namespace {
// Searches vectors and then observations, each up to the smaller of the slot count and the payload
// count.
const Payload* find_vector_payload(const DataBinding& b, std::string_view key) {
    const DataSchema& s = b.schema();
    for (std::size_t i = 0; i < std::min(s.vectors.size(), b.vector_payloads().size()); ++i)
        if (s.vectors[i].key == key) return &b.vector_payloads()[i];
    for (std::size_t i = 0; i < std::min(s.observations.size(), b.observation_payloads().size()); ++i)
        if (s.observations[i].key == key) return &b.observation_payloads()[i];
    return nullptr;
}
const MatrixBinding* find_matrix_payload(const DataBinding& b, std::string_view key) {
    const DataSchema& s = b.schema();
    for (std::size_t i = 0; i < std::min(s.matrices.size(), b.matrix_payloads().size()); ++i)
        if (s.matrices[i].key == key) return &b.matrix_payloads()[i];
    return nullptr;
}
}  // namespace

// Returns true only when both bindings hold the key with the very same underlying array. A key
// that is a vector in one binding and a matrix in the other, or is missing from either, gives
// false.
bool DataBinding::shares_payload_with(const DataBinding& other, std::string_view key) const {
    const Payload* a = find_vector_payload(*this, key);
    const Payload* b = find_vector_payload(other, key);
    if (a && b) return a->get() == b->get();
    const MatrixBinding* ma = find_matrix_payload(*this, key);
    const MatrixBinding* mb = find_matrix_payload(other, key);
    if (ma && mb) return ma->values.get() == mb->values.get();
    return false;
}

}  // namespace vornak
