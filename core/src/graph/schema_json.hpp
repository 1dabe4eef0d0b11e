// The JSON form of a data schema, stored in the graph-model artifact so that a
// restored model checks datasets exactly as the model that wrote it.
#pragma once

#include "base/json.hpp"
#include "graph/data.hpp"

namespace vornak::schema_json {

// Appends {"vectors":[...],"observations":[...],"matrices":[...]} at the writer's position.
void serialize(const DataSchema& schema, json::Writer& out);

// Reads a schema object (or its three-element array form) at the reader's position.
// Only the form is checked; which slots may stand where is the artifact reader's concern.
json::Result<DataSchema> deserialize(json::Reader& in);

}  // namespace vornak::schema_json
