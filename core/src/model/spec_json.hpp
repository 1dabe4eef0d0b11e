// The JSON form of a model specification, stored as the `definition` member of the
// graph-model artifact. The writer and reader handle form only: names, references
// and values are checked when the artifact's definition is compiled.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "model/spec.hpp"

namespace vornak::spec_json {

// Writes the member `key` of the enclosing object being written: the key (after a
// comma unless it is the first member) and the specification document. The data maps
// are not part of the document. An expression nested too deep to be read back makes
// the writer's finish() refuse the whole document.
void serialize(const spec::ModelSpec& spec, json::Writer& out, std::string_view key);
// The specification document alone, at the writer's position.
void write_document(const spec::ModelSpec& spec, json::Writer& out);
void serialize_expr(const MuExpr& expr, json::Writer& out);

// Reads the specification document at the reader's position, up to its closing brace;
// the data maps of the result are empty.
json::Result<spec::ModelSpec> deserialize(json::Reader& in);
json::Result<PriorSpec> deserialize_prior(json::Reader& in);
json::Result<HyperParam> deserialize_hyper_param(json::Reader& in);
json::Result<SigmaSpec> deserialize_sigma(json::Reader& in);
json::Result<LikelihoodFamily> deserialize_family(json::Reader& in);
json::Result<LikelihoodSpec> deserialize_likelihood(json::Reader& in);
json::Result<MuExpr> deserialize_expr(json::Reader& in);

}  // namespace vornak::spec_json
