// Data schemas (the named slots a graph reads) and bindings (a dataset checked
// against a schema, its arrays held as shared immutable payloads in slot order).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornak {

class Graph;

using Payload = std::shared_ptr<const std::vector<double>>;

inline Payload make_payload(std::vector<double> values) {
    return std::make_shared<const std::vector<double>>(std::move(values));
}

struct SlotKind {
    enum class Tag : std::uint8_t { Vector, Observation, Matrix };
    Tag tag = Tag::Vector;
    std::string likelihood;   // Observation only
    std::uint64_t n_cols = 0; // Matrix only

    static SlotKind vector() { return {}; }
    static SlotKind observation(std::string likelihood) { return {Tag::Observation, std::move(likelihood), 0}; }
    static SlotKind matrix(std::uint64_t n_cols) { return {Tag::Matrix, {}, n_cols}; }

    // Vector / Observation { likelihood: "y" } / Matrix { n_cols: 3 }
    std::string text() const;
    friend bool operator==(const SlotKind& a, const SlotKind& b) {
        if (a.tag != b.tag) return false;
        switch (a.tag) {
            case Tag::Vector: return true;
            case Tag::Observation: return a.likelihood == b.likelihood;
            case Tag::Matrix: return a.n_cols == b.n_cols;
        }
        return false;
    }
};

struct DataSlot {
    std::string key;
    std::string dim;
    SlotKind kind;
    friend bool operator==(const DataSlot&, const DataSlot&) = default;
};

struct DataSchema {
    std::vector<DataSlot> vectors;
    std::vector<DataSlot> observations;
    std::vector<DataSlot> matrices;

    // Keys of vectors, then observations, then matrices, each in slot order; a key
    // held by several slots is listed once per slot.
    std::vector<std::string> required_keys() const;
    friend bool operator==(const DataSchema&, const DataSchema&) = default;
};

// A matrix's values in column order, made when an evaluator first asks for them.
struct ColumnMajorCopy {
    std::mutex lock;
    bool made = false;
    std::vector<double> values;
};

struct MatrixBinding {
    Payload values;  // row-major
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    // Shared by every copy of the binding, so that the chains of one model read one
    // copy rather than one each.
    std::shared_ptr<ColumnMajorCopy> columns = std::make_shared<ColumnMajorCopy>();

    // The values column by column (column c at c * rows). Made once; throws
    // std::bad_alloc, and a later call tries again, when the copy cannot be held.
    const std::vector<double>& column_major() const;
};

struct DataInputs {
    std::map<std::string, Payload, std::less<>> vectors;  // vector and observation slots
    std::map<std::string, MatrixBinding, std::less<>> matrices;
};

namespace bind_error {
struct MissingKey { std::string key; SlotKind kind; };
struct UnknownKey { std::string key; std::optional<std::string> suggestion; };
struct KindMismatch { std::string key; SlotKind expected; SlotKind supplied; };
struct Empty { std::string key; };
struct LengthMismatch { std::string key; std::string reference; std::uint64_t length; std::uint64_t expected; };
struct ColumnMismatch { std::string key; std::uint64_t cols; std::uint64_t expected; };
struct ShapeMismatch { std::string key; std::uint64_t rows; std::uint64_t cols; std::uint64_t values; };
struct NonFinite { std::string key; std::uint64_t index; double value; };
struct ObservedValue {
    std::string likelihood;
    std::string family_label;
    std::string requirement;
    std::uint64_t index;
    double value;
};
struct GroupIndex { std::string key; std::uint64_t index; double value; std::uint64_t bound; };
struct SchemaMismatch {};
// The machine could not hold what binding had to build (`what` names it).
struct OutOfMemory { std::string what; };
}  // namespace bind_error

// A failed binding or binding check; `message()` is the text the user sees.
struct BindError {
    enum class Kind : std::uint8_t {
        MissingKey, UnknownKey, KindMismatch, Empty, LengthMismatch, ColumnMismatch,
        ShapeMismatch, NonFinite, ObservedValue, GroupIndex, SchemaMismatch, OutOfMemory,
    };
    std::variant<bind_error::MissingKey, bind_error::UnknownKey, bind_error::KindMismatch, bind_error::Empty,
                 bind_error::LengthMismatch, bind_error::ColumnMismatch, bind_error::ShapeMismatch,
                 bind_error::NonFinite, bind_error::ObservedValue, bind_error::GroupIndex,
                 bind_error::SchemaMismatch, bind_error::OutOfMemory>
        detail;

    Kind kind() const { return static_cast<Kind>(detail.index()); }
    std::string message() const;
};

namespace data {
// Levenshtein distance over bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);
}  // namespace data

class DataBinding {
public:
    // Checks `inputs` against `schema` (presence, kind, unexpected keys when strict,
    // emptiness, lengths per dimension, matrix shapes, finiteness when asked) and
    // shares the payloads the slots use.
    static std::expected<DataBinding, BindError> bind(const DataSchema& schema, DataInputs inputs, std::string id,
                                                      bool strict, bool check_finite);
    // Binds the data a graph carries itself (its payloads shared), id "0", then validates it.
    static std::expected<DataBinding, BindError> from_graph(const Graph& graph);

    std::expected<void, BindError> validate_for(const Graph& graph) const;
    bool shares_payload_with(const DataBinding& other, std::string_view key) const;
    DataBinding clone() const { return *this; }
    // The same payloads, shared rather than copied, under another dataset id.
    DataBinding with_id(std::string id) const {
        DataBinding copy = *this;
        copy.id_ = std::move(id);
        return copy;
    }

    const std::vector<Payload>& vector_payloads() const { return vectors_; }
    const std::vector<Payload>& observation_payloads() const { return observations_; }
    const std::vector<MatrixBinding>& matrix_payloads() const { return matrices_; }
    const DataSchema& schema() const { return schema_; }
    const std::string& id() const { return id_; }
    std::uint64_t n_obs() const { return n_obs_; }

private:
    DataBinding() = default;
    void finish(DataSchema schema, std::string id);

    std::vector<Payload> vectors_;
    std::vector<Payload> observations_;
    std::vector<MatrixBinding> matrices_;
    DataSchema schema_;
    std::string id_;
    std::uint64_t n_obs_ = 1;
};

}  // namespace vornak
