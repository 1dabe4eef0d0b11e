// The expression objects users write predictors with: ParamRef (a scalar parameter),
// VectorParamRef (a vector parameter, usable only by index or matrix product) and
// Expr (an expression tree), each remembering the builder whose parameters it reads
// so that two models are never mixed in one expression.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "model/spec.hpp"

namespace vornak::bindings::expressions {

namespace py = pybind11;

struct ParamRef {
    std::string name;         // the parameter's name
    std::uint64_t builder_id; // the builder that declared it
};

struct VectorParamRef {
    std::string name;
    std::uint64_t builder_id;
};

// An expression and the builder whose parameters it reads (none when it is made of
// numbers and data keys alone).
struct Expr {
    std::optional<std::uint64_t> owner;
    MuExpr expr;
};

// Adds ParamRef, VectorParamRef and Expr to the module, creating their types on first use.
void add_classes(py::module_& m);
// Takes the types from an already initialised module instead of creating them, so that
// another extension built from the same code hands out the very same classes.
void adopt_classes(py::handle module);

py::object make_param_ref(ParamRef ref);
py::object make_vector_param_ref(VectorParamRef ref);
py::object make_expr(Expr expr);

// The object's contents, or null when it is not of that class.
const ParamRef* as_param_ref(py::handle value);
const VectorParamRef* as_vector_param_ref(py::handle value);
const Expr* as_expr(py::handle value);

// Any accepted operand as an expression: an Expr (copied), a ParamRef, a data-key
// str, or a finite number. ParameterError for a VectorParamRef, ValueError otherwise.
Expr extract_expr(py::handle value);

// The first parameter an expression reads, for messages, or "<constant>".
std::string first_param_name(const MuExpr& expr);

}  // namespace vornak::bindings::expressions
