/*
 * Checks how a DataSchema is written to and read from JSON through schema_json::serialize and
 * deserialize. The writer emits a compact object with vectors, observations and matrices in that
 * order, each slot as key, kind, dim; a Vector kind is a bare string and the other kinds are
 * one-key objects. The reader also takes members in any order, a positional array form, whitespace
 * and {"Vector":null}. It checks only the shape of the JSON, not whether a slot's kind fits the
 * list it sits in. Errors are compared as full texts with 1-based line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "graph/schema_json.hpp"

using namespace vornak;

namespace {

// finish consumes the writer; a failure is recorded as a test failure and yields an empty string.
std::string write(const DataSchema& schema) {
    json::Writer w;
    schema_json::serialize(schema, w);
    auto text = std::move(w).finish();
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

// read_document hands the reader to deserialize and returns either the schema or an error carrying
// the message.
json::Result<DataSchema> read(std::string_view text) {
    return json::read_document(text, [](json::Reader& r) { return schema_json::deserialize(r); });
}

// Returns an empty string on success, so a malformed case that parses shows up as an empty
// message.
std::string read_error(std::string_view text) {
    auto schema = read(text);
    return schema ? std::string() : schema.error().message;
}

// The arguments go in key, dim, kind order, which differs from the key, kind, dim order in the
// JSON.
DataSlot slot(std::string key, std::string dim, SlotKind kind) { return {std::move(key), std::move(dim), std::move(kind)}; }

}  // namespace

TEST(SchemaJson, WritesCompactObjectsInFixedMemberOrder) {
    // Even an empty schema writes all three keys, with empty arrays.
    EXPECT_EQ(write(DataSchema{}), R"({"vectors":[],"observations":[],"matrices":[]})");
    DataSchema schema;
    schema.vectors = {slot("x", "obs", SlotKind::vector()), slot("g", "groups", SlotKind::vector())};
    schema.observations = {slot("y", "obs", SlotKind::observation("y_obs"))};
    schema.matrices = {slot("X", "obs", SlotKind::matrix(3))};
    EXPECT_EQ(write(schema),
              R"({"vectors":[{"key":"x","kind":"Vector","dim":"obs"},{"key":"g","kind":"Vector","dim":"groups"}],)"
              R"("observations":[{"key":"y","kind":{"Observation":{"likelihood":"y_obs"}},"dim":"obs"}],)"
              R"("matrices":[{"key":"X","kind":{"Matrix":{"n_cols":3}},"dim":"obs"}]})");
}

TEST(SchemaJson, WrittenSchemasReadBackEqual) {
    DataSchema schema;
    // Quotes, backslashes, control characters, multibyte UTF-8, empty strings, and n_cols at 0 and
    // at the largest u64 must all survive the round trip.
    schema.vectors = {slot("a\"b\\c", "d\x01m\n", SlotKind::vector()), slot("", "", SlotKind::vector())};
    schema.observations = {slot("\xce\xbc/\t", "obs", SlotKind::observation("l\"ik\x1f")),
                           slot("y", "obs", SlotKind::observation(""))};
    schema.matrices = {slot("X", "rows", SlotKind::matrix(18446744073709551615ull)),
                       slot("Z", "rows", SlotKind::matrix(0))};
    for (const DataSchema& s : {DataSchema{}, schema}) {
        const std::string text = write(s);
        auto back = read(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, s);
        // Writing the read-back value must reproduce the first text byte for byte.
        EXPECT_EQ(write(*back), text);
    }
}

TEST(SchemaJson, ReadsAnyMemberOrderArrayFormsAndTheNullVectorKind) {
    // Three equivalent texts: reversed member order with the {"Vector":null} form; the positional
    // form, with slots as [key, kind, dim] and variant fields as arrays; and a spaced-out text
    // that mixes an array slot with object slots.
    const char* texts[] = {
        R"({"matrices":[{"dim":"obs","kind":{"Matrix":{"n_cols":2}},"key":"X"}],)"
        R"("observations":[{"kind":{"Observation":{"likelihood":"lik"}},"dim":"obs","key":"y"}],)"
        R"("vectors":[{"dim":"obs","kind":{"Vector":null},"key":"x"}]})",
        R"([[["x","Vector","obs"]],[["y",{"Observation":["lik"]},"obs"]],[["X",{"Matrix":[2]},"obs"]]])",
        " {\n \"vectors\" : [ [ \"x\" , { \"Vector\" : null } , \"obs\" ] ] ,\n \"observations\":[{\"key\":\"y\","
        "\"kind\":{\"Observation\":{\"likelihood\":\"lik\"}},\"dim\":\"obs\"}],\"matrices\":[{\"key\":\"X\","
        "\"kind\":{\"Matrix\":{\"n_cols\":2}},\"dim\":\"obs\"}]} ",
    };
    DataSchema expected;
    expected.vectors = {slot("x", "obs", SlotKind::vector())};
    expected.observations = {slot("y", "obs", SlotKind::observation("lik"))};
    expected.matrices = {slot("X", "obs", SlotKind::matrix(2))};
    for (const char* text : texts) {
        auto schema = read(text);
        ASSERT_TRUE(schema) << text << ": " << schema.error().message;
        EXPECT_EQ(*schema, expected) << text;
    }
}

TEST(SchemaJson, ChecksOnlyTheFormNotWhereSlotsStand) {
    // A Matrix kind under vectors, a Vector kind under matrices, and an empty key and dim are all
    // accepted as written.
    auto schema = read(R"({"vectors":[{"key":"","kind":{"Matrix":{"n_cols":0}},"dim":""}],"observations":[],)"
                       R"("matrices":[{"key":"m","kind":"Vector","dim":"d"}]})");
    ASSERT_TRUE(schema) << schema.error().message;
    EXPECT_EQ(schema->vectors.at(0).kind, SlotKind::matrix(0));
    EXPECT_EQ(schema->matrices.at(0).kind, SlotKind::vector());
}

TEST(SchemaJson, RefusesMalformedSchemasWithTheReaderMessages) {
    const std::string empty_lists = R"("observations":[],"matrices":[])";
    // Wraps one slot as the only vector, so slot-error columns count past the 12-character prefix:
    // in one_slot("7") the 7 sits at column 13.
    const auto one_slot = [&](const std::string& slot_text) {
        return R"({"vectors":[)" + slot_text + "]," + empty_lists + "}";
    };
    // Columns point at the last character read. In the first case the text ends at the closing
    // brace, character 32, where matrices is found to be missing. A kind given as a number, as an
    // array, or as an object with two keys all fail with "expected value"; 3e0 is refused as
    // floating point even though it is integral.
    const struct { std::string text; const char* message; } cases[] = {
        {R"({"vectors":[],"observations":[]})", "missing field `matrices` at line 1 column 32"},
        {R"({"vectors":[],"vectors":[]})", "duplicate field `vectors` at line 1 column 23"},
        {R"({"vectors":[],"scalars":[]})",
         "unknown field `scalars`, expected one of `vectors`, `observations`, `matrices` at line 1 column 23"},
        {R"([[],[]])", "invalid length 2, expected struct DataSchema with 3 elements at line 1 column 7"},
        {R"("schema")", "invalid type: string \"schema\", expected struct DataSchema at line 1 column 8"},
        {R"({"vectors":{},)" + empty_lists + "}", "invalid type: map, expected a sequence at line 1 column 12"},
        {one_slot(R"({"key":"x","kind":"Vector"})"), "missing field `dim` at line 1 column 39"},
        {one_slot(R"({"key":"x","kind":"Vector","dim":"obs","note":"hi"})"),
         "unknown field `note`, expected one of `key`, `kind`, `dim` at line 1 column 57"},
        {one_slot(R"({"key":"x","key":"y"})"), "duplicate field `key` at line 1 column 28"},
        {one_slot(R"(["x","Vector"])"), "invalid length 2, expected struct DataSlot with 3 elements at line 1 column 26"},
        {one_slot(R"(["x","Vector","obs","extra"])"), "trailing characters at line 1 column 33"},
        {one_slot("7"), "invalid type: integer `7`, expected struct DataSlot at line 1 column 13"},
        {one_slot(R"({"key":7})"), "invalid type: integer `7`, expected a string at line 1 column 20"},
        {one_slot(R"({"key":"x","kind":"Observation","dim":"obs"})"),
         "invalid type: unit variant, expected struct variant at line 1 column 43"},
        {one_slot(R"({"key":"x","kind":"Matrix","dim":"obs"})"),
         "invalid type: unit variant, expected struct variant at line 1 column 38"},
        {one_slot(R"({"key":"x","kind":"Scalar","dim":"obs"})"),
         "unknown variant `Scalar`, expected one of `Vector`, `Observation`, `Matrix` at line 1 column 38"},
        {one_slot(R"({"key":"x","kind":{"vector":null},"dim":"obs"})"),
         "unknown variant `vector`, expected one of `Vector`, `Observation`, `Matrix` at line 1 column 39"},
        {one_slot(R"({"key":"x","kind":{"Vector":1},"dim":"obs"})"),
         "invalid type: integer `1`, expected unit at line 1 column 41"},
        {one_slot(R"({"key":"x","kind":5,"dim":"obs"})"), "expected value at line 1 column 31"},
        {one_slot(R"({"key":"x","kind":["Vector"],"dim":"obs"})"), "expected value at line 1 column 31"},
        {one_slot(R"({"key":"x","kind":{"Vector":null,"Matrix":{"n_cols":1}},"dim":"obs"})"),
         "expected value at line 1 column 45"},
        {one_slot(R"({"key":"x","kind":{"Observation":{}},"dim":"obs"})"),
         "missing field `likelihood` at line 1 column 47"},
        {one_slot(R"({"key":"x","kind":{"Observation":{"likelihood":"y","n":1}},"dim":"obs"})"),
         "unknown field `n`, expected `likelihood` at line 1 column 66"},
        {one_slot(R"({"key":"x","kind":{"Observation":[]},"dim":"obs"})"),
         "invalid length 0, expected struct variant SlotKind::Observation with 1 element at line 1 column 47"},
        {one_slot(R"({"key":"x","kind":{"Observation":"y"},"dim":"obs"})"),
         "invalid type: string \"y\", expected struct variant SlotKind::Observation at line 1 column 48"},
        {one_slot(R"({"key":"x","kind":{"Matrix":{"n_cols":-1}},"dim":"obs"})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 52"},
        {one_slot(R"({"key":"x","kind":{"Matrix":{"n_cols":2.5}},"dim":"obs"})"),
         "invalid type: floating point `2.5`, expected u64 at line 1 column 53"},
        {one_slot(R"({"key":"x","kind":{"Matrix":{"n_cols":3e0}},"dim":"obs"})"),
         "invalid type: floating point `3`, expected u64 at line 1 column 53"},
        {one_slot(R"({"key":"x","kind":{"Matrix":[1,2]},"dim":"obs"})"), "trailing characters at line 1 column 44"},
        {one_slot(R"({"key":"x","kind":{"Matrix":null},"dim":"obs"})"),
         "invalid type: null, expected struct variant SlotKind::Matrix at line 1 column 44"},
        {R"({"vectors":[],"observations":[],"matrices":[]} x)", "trailing characters at line 1 column 48"},
    };
    // Whole messages are compared, so any change in wording or position fails.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}
