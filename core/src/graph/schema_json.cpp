/*
 * Writes and reads a DataSchema as JSON through base/json's Writer and Reader. serialize emits the
 * three slot lists as named arrays, with each slot as an object of key, kind and dim. deserialize
 * reads the same shape back through read_record, read_seq and read_variant, which hand each
 * callback the index of the field or variant they met. The name tables at the top fix those
 * indexes, so each table's order must match the switch or pointer array that consumes it.
 */
#include "graph/schema_json.hpp"

namespace vornak::schema_json {

namespace {

// The order pairs with the lists arrays in serialize and deserialize: index 1 ties "observations"
// to schema.observations, so reordering one without the other swaps the lists.
constexpr std::string_view kSchemaFields[] = {"vectors", "observations", "matrices"};
constexpr std::string_view kSlotFields[] = {"key", "kind", "dim"};
constexpr std::string_view kObservationFields[] = {"likelihood"};
constexpr std::string_view kMatrixFields[] = {"n_cols"};
// Indexes 0, 1 and 2 are the cases of read_kind's switch, with Matrix reached through its default.
// Vector carries no fields, which is why write_slot writes it as a bare string.
constexpr json::VariantShape kKindVariants[] = {
    {"Vector", json::VariantForm::Unit},
    {"Observation", json::VariantForm::Struct},
    {"Matrix", json::VariantForm::Struct},
};

// {"Tag":{"field":value}}: the object form of a struct variant with one field.
template <class F>
void write_one_field_variant(json::Writer& out, std::string_view tag, std::string_view field, F&& write_value) {
    out.begin_object();
    out.key(tag);
    out.begin_object();
    out.key(field);
    write_value();
    out.end_object();
    out.end_object();
}

void write_slot(const DataSlot& slot, json::Writer& out) {
    out.begin_object();
    out.key("key");
    out.write_string(slot.key);
    out.key("kind");
    // A Vector slot writes "kind":"Vector"; an Observation slot with likelihood "y" writes
    // "kind":{"Observation":{"likelihood":"y"}}; a Matrix slot with 4 columns writes
    // "kind":{"Matrix":{"n_cols":4}}.
    switch (slot.kind.tag) {
        case SlotKind::Tag::Vector: out.write_string("Vector"); break;
        case SlotKind::Tag::Observation:
            write_one_field_variant(out, "Observation", "likelihood", [&] { out.write_string(slot.kind.likelihood); });
            break;
        case SlotKind::Tag::Matrix:
            write_one_field_variant(out, "Matrix", "n_cols", [&] { out.write_uint(slot.kind.n_cols); });
            break;
    }
    out.key("dim");
    out.write_string(slot.dim);
    out.end_object();
}

json::Status read_kind(json::Reader& in, SlotKind& kind) {
    return json::read_variant(in, kKindVariants, [&](std::size_t variant) -> json::Status {
        switch (variant) {
            case 0: kind = SlotKind::vector(); return {};
            case 1:
                // The variant is stored before its record is read, so the field callback can write
                // straight into kind.likelihood.
                kind = SlotKind::observation({});
                return json::read_record(in, {"struct variant SlotKind::Observation", kObservationFields},
                                         [&](std::size_t) { return in.read_string_into(kind.likelihood); });
            default:
                kind = SlotKind::matrix(0);
                return json::read_record(in, {"struct variant SlotKind::Matrix", kMatrixFields},
                                         [&](std::size_t) -> json::Status {
                                             // read_u64 returns an expected, and its error is
                                             // moved out unchanged as this record's status.
                                             auto n = in.read_u64();
                                             if (!n) return std::unexpected(std::move(n.error()));
                                             kind.n_cols = *n;
                                             return {};
                                         });
        }
    });
}

json::Status read_slot(json::Reader& in, DataSlot& slot) {
    return json::read_record(in, {"struct DataSlot", kSlotFields}, [&](std::size_t field) -> json::Status {
        switch (field) {
            case 0: return in.read_string_into(slot.key);
            case 1: return read_kind(in, slot.kind);
            default: return in.read_string_into(slot.dim);
        }
    });
}

json::Status read_slots(json::Reader& in, std::vector<DataSlot>& slots) {
    // Each element is appended before it is read and then filled in place, so the list grows by
    // one slot for every element the reader meets.
    return json::read_seq(in, [&] { return read_slot(in, slots.emplace_back()); });
}

}  // namespace

void serialize(const DataSchema& schema, json::Writer& out) {
    const std::vector<DataSlot>* lists[] = {&schema.vectors, &schema.observations, &schema.matrices};
    out.begin_object();
    for (std::size_t i = 0; i < 3; ++i) {
        out.key(kSchemaFields[i]);
        out.begin_array();
        for (const DataSlot& slot : *lists[i]) write_slot(slot, out);
        out.end_array();
    }
    out.end_object();
}

json::Result<DataSchema> deserialize(json::Reader& in) {
    DataSchema schema;
    std::vector<DataSlot>* lists[] = {&schema.vectors, &schema.observations, &schema.matrices};
    // read_record passes the index of each field it meets, and lists turns that index into the
    // matching vector of the schema being built.
    auto status = json::read_record(in, {"struct DataSchema", kSchemaFields},
                                    [&](std::size_t field) { return read_slots(in, *lists[field]); });
    if (!status) return std::unexpected(std::move(status.error()));
    return schema;
}

}  // namespace vornak::schema_json
