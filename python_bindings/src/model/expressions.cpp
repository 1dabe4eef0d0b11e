// ParamRef, VectorParamRef and Expr, written against the C API: each operator is one
// number-protocol slot called with both operands (and the modulus of a power), which
// is what lets pow(2, beta, 3) reach us at all (Python hands no modulus to a
// reflected __rpow__) and fixes the operand order of every reflected form.
#include "model/expressions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <utility>

#include "errors.hpp"
#include "model/validate.hpp"
#include "module.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::expressions {
namespace {

enum class Class { Param, Vector, Expr };

// The layout of each instance: the Python object header followed by the C++ value. `make` builds
// the value in place and `dealloc` destroys it, because the allocator only gives raw memory.
template <class T>
struct Object {
    PyObject_HEAD
    T value;
};

// The three types, created once per process and never freed.
PyTypeObject* g_types[3] = {nullptr, nullptr, nullptr};

// Gives null until `add_classes` or `adopt_classes` has filled that slot. The index follows the
// order of `Class`, which is also the order of `kClassNames`.
PyTypeObject* type_of(Class c) { return g_types[static_cast<int>(c)]; }

// An exact type match, with no subclass check. That is enough here because the type flags leave
// out Py_TPFLAGS_BASETYPE, so these classes cannot be subclassed. Before the types exist, every
// value is refused.
template <Class C>
bool is(PyObject* value) {
    return type_of(C) != nullptr && Py_IS_TYPE(value, type_of(C));
}

// Performs no check of its own, so callers reach it only after `is<C>` has confirmed the class
// that matches T.
template <class T>
const T& contents(PyObject* value) {
    return reinterpret_cast<Object<T>*>(value)->value;
}

// Takes the single reference returned by tp_alloc and gives it to the returned object. If
// allocation fails, the pending Python error is rethrown and T is never constructed.
template <class T>
py::object make(Class c, T value) {
    PyTypeObject* type = type_of(c);
    if (type == nullptr) raise(PyExc_RuntimeError, "vornak's expression classes are not initialised");
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) throw py::error_already_set();
    new (&reinterpret_cast<Object<T>*>(object)->value) T(std::move(value));
    return py::reinterpret_steal<py::object>(object);
}

// Reads the type before the object is freed. Objects of types made by PyType_FromSpec hold a
// reference to their type, which is released last.
template <class T>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Object<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// Always throws a ParameterError, so a caller never continues past it.
[[noreturn]] void refuse_vector(const std::string& name) {
    raise(errors::parameter_error(),
          fmt::format("vector parameter '{}' has no single value, so it cannot be used directly in arithmetic. Select "
                      "one element per observation with {}['group_key'], or take a matrix-vector product with {} @ "
                      "'matrix_key'.",
                      name, name, name));
}

// Every combination refuses a tree that could not be compiled anyway; refusing it
// here also keeps the copying of each step, quadratic in the depth, bounded.
void check_depth(std::uint64_t depth) {
    // The depth passed in is already the depth of the would-be result. For example, combining
    // trees of depth 3 and 5 gives 6, which is refused only above kMaxDepth.
    if (depth > MuExpr::kMaxDepth)
        raise(PyExc_ValueError, fmt::format("expression would be nested {} levels deep, above the limit of {} levels",
                                            depth, MuExpr::kMaxDepth));
}

// An Expr's contents, or a ParamRef as the expression of its parameter.
Expr receiver_of(PyObject* self) {
    // `self` must be an Expr or a ParamRef. The Expr is copied, and a ParamRef becomes a single
    // parameter leaf owned by its builder.
    if (is<Class::Expr>(self)) return contents<Expr>(self);
    const auto& ref = contents<ParamRef>(self);
    return Expr{ref.builder_id, MuExpr::param(ref.name)};
}

// The other operand combined with the receiver: receiver first unless `reflected`.
Expr binary(Expr receiver, py::handle other_value, ElementwiseOp op, bool reflected) {
    // The other operand is converted first. A vector parameter or an unusable value therefore
    // raises an error before the owners are compared.
    Expr other = extract_expr(other_value);
    std::optional<std::uint64_t> owner = receiver.owner;
    // An owner-less receiver, such as an Expr of constants and data keys, takes the other side's
    // owner. If both sides have owners, they must be equal.
    if (!receiver.owner) {
        owner = other.owner;
    } else if (other.owner && *other.owner != *receiver.owner) {
        raise(errors::parameter_error(),
              fmt::format("expression mixes parameters from two different models (offending parameter: '{}'). Build "
                          "the whole linear predictor from a single ModelBuilder.",
                          first_param_name(receiver.expr)));
    }
    // Runs before either tree is moved, so a refused combination leaves both operands untouched.
    check_depth(1 + std::max(receiver.expr.depth(), other.expr.depth()));
    // `reflected` swaps the tree order. For 1 - beta, the receiver is beta and the other operand
    // is 1, so `first` becomes 1 and `second` becomes beta.
    MuExpr first = std::move(reflected ? other.expr : receiver.expr);
    MuExpr second = std::move(reflected ? receiver.expr : other.expr);
    return Expr{owner, op == ElementwiseOp::Add ? MuExpr::add(std::move(first), std::move(second))
                                                : MuExpr::binary(op, std::move(first), std::move(second))};
}

Expr unary(PyObject* self, ElementwiseOp op) {
    Expr e = receiver_of(self);
    check_depth(e.expr.depth() + 1);
    return Expr{e.owner, MuExpr::unary(op, std::move(e.expr))};
}

// ParamRef * str multiplies the parameter into a data column, whichever side the str is on.
py::object param_mul(PyObject* receiver, PyObject* other) {
    // A str operand becomes a parameter-times-data node instead of a separate data leaf. Any other
    // operand goes through the ordinary `binary` product.
    const auto& ref = contents<ParamRef>(receiver);
    if (PyUnicode_Check(other))
        return make_expr(Expr{ref.builder_id, MuExpr::param_times_data(ref.name, args::str(other, "other"))});
    return make_expr(binary(receiver_of(receiver), other, ElementwiseOp::Mul, false));
}

// ------------------------------------------------------------------ slots

PyObject* not_implemented() { return Py_NewRef(Py_NotImplemented); }

// One entry per operator and class: Python calls it with (left, right) whichever
// operand belongs to the class. Subtraction, division and power keep Python's order;
// addition and multiplication put the receiver first.
template <Class C, ElementwiseOp Op>
PyObject* binary_slot(PyObject* left, PyObject* right) {
    return call_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // `forward` is true when the left operand is of class C. If both operands are, the left
        // one is treated as the receiver.
        const bool forward = is<C>(left);
        // Answering NotImplemented lets Python try the other operand's slot, or raise its own
        // TypeError.
        if (!forward && !is<C>(right)) return not_implemented();
        PyObject* receiver = forward ? left : right;
        PyObject* other = forward ? right : left;
        // Only ParamRef gets the str shortcut. For Expr * 'x', the str goes through `extract_expr`
        // and becomes a data leaf.
        if constexpr (C == Class::Param && Op == ElementwiseOp::Mul) return param_mul(receiver, other).release().ptr();
        // For 2 - beta, the left operand is 2 and `forward` is false, so the operands are
        // reflected and 2 stays first. For 2 * beta, the order is instead beta * 2.
        constexpr bool keeps_order = Op == ElementwiseOp::Sub || Op == ElementwiseOp::Div || Op == ElementwiseOp::Pow;
        return make_expr(binary(receiver_of(receiver), other, Op, keeps_order && !forward)).release().ptr();
    });
}

template <Class C>
PyObject* power_slot(PyObject* left, PyObject* right, PyObject* modulus) {
    // The class check comes first, so pow with an unrelated pair of operands still answers
    // NotImplemented, whatever the modulus is.
    if (!is<C>(left) && !is<C>(right)) return not_implemented();
    // Two-argument pow and ** pass Py_None as the modulus. Any real modulus, as in pow(beta, 2,
    // 3), is refused.
    if (modulus != Py_None) {
        PyErr_SetString(PyExc_ValueError, "modular power is unsupported");
        return nullptr;
    }
    return binary_slot<C, ElementwiseOp::Pow>(left, right);
}

PyObject* negative_slot(PyObject* self) {
    return call_guarded<PyObject*>(nullptr, [&] { return make_expr(unary(self, ElementwiseOp::Neg)).release().ptr(); });
}

// handle @ 'matrix_key' only; anything else is left to Python's TypeError.
template <Class C>
PyObject* matmul_slot(PyObject* left, PyObject* right) {
    // Only `handle @ str` is accepted. A call such as 'x' @ beta, or a non-str right operand, gets
    // NotImplemented.
    if (!is<C>(left) || !PyUnicode_Check(right)) return not_implemented();
    return call_guarded<PyObject*>(nullptr, [&] {
        using T = std::conditional_t<C == Class::Param, ParamRef, VectorParamRef>;
        const T& ref = contents<T>(left);
        return make_expr(Expr{ref.builder_id, MuExpr::matvec(ref.name, args::str(right, "data_key"))}).release().ptr();
    });
}

// A vector parameter in arithmetic with an operand of a listed kind is refused with a
// message saying what to do instead; other operands are left to Python.
bool refuses_vector_operand(PyObject* other) {
    // Covers numbers, data-key strings and every expression class, including another
    // VectorParamRef.
    return PyUnicode_Check(other) || PyFloat_Check(other) || PyLong_Check(other) || is<Class::Expr>(other) ||
           is<Class::Param>(other) || is<Class::Vector>(other);
}

// Both positions are checked. For example, v + 1.0 and 1.0 + v are each refused with the guidance
// message, while v + [1] falls through to Python's TypeError.
PyObject* vector_binary_slot(PyObject* left, PyObject* right) {
    return call_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (is<Class::Vector>(left) && refuses_vector_operand(right)) refuse_vector(contents<VectorParamRef>(left).name);
        if (is<Class::Vector>(right) && refuses_vector_operand(left)) refuse_vector(contents<VectorParamRef>(right).name);
        return not_implemented();
    });
}

// The modulus is ignored, so any power involving a vector parameter behaves like its other binary
// operators.
PyObject* vector_power_slot(PyObject* left, PyObject* right, PyObject*) { return vector_binary_slot(left, right); }

PyObject* vector_negative_slot(PyObject* self) {
    // Negation always refuses, since a vector parameter has no single value to negate.
    return call_guarded<PyObject*>(nullptr, [&]() -> PyObject* { refuse_vector(contents<VectorParamRef>(self).name); });
}

// The key must be a str. The result is a gather node owned by the vector's builder.
PyObject* vector_subscript(PyObject* self, PyObject* key) {
    return call_guarded<PyObject*>(nullptr, [&] {
        const auto& ref = contents<VectorParamRef>(self);
        return make_expr(Expr{ref.builder_id, MuExpr::gather(ref.name, args::str(key, "data_key"))}).release().ptr();
    });
}

// With METH_NOARGS, the second argument is always null. The depth check and owner handling are
// shared with negation through `unary`.
template <ElementwiseOp Op>
PyObject* unary_method(PyObject* self, PyObject*) {
    return call_guarded<PyObject*>(nullptr, [&] { return make_expr(unary(self, Op)).release().ptr(); });
}

// Sums a ParamRef or an Expr into a new node one level deeper, keeping the operand's owner.
PyObject* sum_method(PyObject* self, PyObject*) {
    return call_guarded<PyObject*>(nullptr, [&] {
        Expr e = receiver_of(self);
        check_depth(e.expr.depth() + 1);
        return make_expr(Expr{e.owner, MuExpr::sum(std::move(e.expr))}).release().ptr();
    });
}

// Shared by ParamRef and Expr. The final all-null entry ends the table.
PyMethodDef g_methods[] = {
    {"exp", unary_method<ElementwiseOp::Exp>, METH_NOARGS, "exp($self)\n--\n\n"},
    {"log", unary_method<ElementwiseOp::Log>, METH_NOARGS, "log($self)\n--\n\n"},
    {"sqrt", unary_method<ElementwiseOp::Sqrt>, METH_NOARGS, "sqrt($self)\n--\n\n"},
    {"sigmoid", unary_method<ElementwiseOp::Sigmoid>, METH_NOARGS, "sigmoid($self)\n--\n\n"},
    {"tanh", unary_method<ElementwiseOp::Tanh>, METH_NOARGS, "tanh($self)\n--\n\n"},
    {"softplus", unary_method<ElementwiseOp::Softplus>, METH_NOARGS, "softplus($self)\n--\n\n"},
    {"sin", unary_method<ElementwiseOp::Sin>, METH_NOARGS, "sin($self)\n--\n\n"},
    {"cos", unary_method<ElementwiseOp::Cos>, METH_NOARGS, "cos($self)\n--\n\n"},
    {"sum", sum_method, METH_NOARGS, "sum($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// T is the C++ value the class stores, so its `dealloc` matches the layout passed to
// `create_type`.
template <Class C>
std::vector<PyType_Slot> scalar_slots(const char* doc) {
    using T = std::conditional_t<C == Class::Param, ParamRef, Expr>;
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<T>)},
        {Py_tp_methods, g_methods},
        {Py_nb_add, reinterpret_cast<void*>(binary_slot<C, ElementwiseOp::Add>)},
        {Py_nb_subtract, reinterpret_cast<void*>(binary_slot<C, ElementwiseOp::Sub>)},
        {Py_nb_multiply, reinterpret_cast<void*>(binary_slot<C, ElementwiseOp::Mul>)},
        {Py_nb_true_divide, reinterpret_cast<void*>(binary_slot<C, ElementwiseOp::Div>)},
        {Py_nb_power, reinterpret_cast<void*>(power_slot<C>)},
        {Py_nb_negative, reinterpret_cast<void*>(negative_slot)},
    };
    // Only ParamRef gets a matrix product, so Expr @ 'X' is left to Python's TypeError.
    if constexpr (C == Class::Param) slots.push_back({Py_nb_matrix_multiply, reinterpret_cast<void*>(matmul_slot<C>)});
    // The zero entry ends the slot list for PyType_FromSpec.
    slots.push_back({0, nullptr});
    return slots;
}

// The vector class lists no methods. Its arithmetic slots exist only to refuse with guidance or to
// answer NotImplemented.
std::vector<PyType_Slot> vector_slots() {
    return {
        {Py_tp_doc, const_cast<char*>("A vector parameter, from `ModelBuilder.vector_normal_prior`. It has no\n"
                                      "scalar value: index it by a group column or multiply it into a matrix.")},
        {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<VectorParamRef>)},
        {Py_nb_add, reinterpret_cast<void*>(vector_binary_slot)},
        {Py_nb_subtract, reinterpret_cast<void*>(vector_binary_slot)},
        {Py_nb_multiply, reinterpret_cast<void*>(vector_binary_slot)},
        {Py_nb_true_divide, reinterpret_cast<void*>(vector_binary_slot)},
        {Py_nb_power, reinterpret_cast<void*>(vector_power_slot)},
        {Py_nb_negative, reinterpret_cast<void*>(vector_negative_slot)},
        {Py_nb_matrix_multiply, reinterpret_cast<void*>(matmul_slot<Class::Vector>)},
        {Py_mp_subscript, reinterpret_cast<void*>(vector_subscript)},
        {0, nullptr},
    };
}

// `slots` stays alive for the whole call, which is as long as PyType_FromSpec reads it.
// Py_TPFLAGS_IMMUTABLETYPE keeps Python code from setting attributes on the class.
PyTypeObject* create_type(const char* name, int basic_size, std::vector<PyType_Slot> slots) {
    PyType_Spec spec{name, basic_size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    // The matrix product exists with the handle on the left only; the slot already
    // answers NotImplemented otherwise, and the reflected name should not suggest more.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    // PyDict_GetItemString returns a borrowed reference, so nothing is released here.
    // PyType_Modified is needed because the type's dict was edited directly.
    if (PyDict_GetItemString(dict, "__rmatmul__") != nullptr) {
        if (PyDict_DelItemString(dict, "__rmatmul__") < 0) throw py::error_already_set();
        PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// In the same order as `Class` and `g_types`.
constexpr const char* kClassNames[3] = {"ParamRef", "VectorParamRef", "Expr"};

}  // namespace

// Each type is created only while its slot is still null, so a later call reuses the existing
// classes. Every call adds all three classes to the given module.
void add_classes(py::module_& m) {
    if (g_types[0] == nullptr)
        g_types[0] = create_type("vornak.ParamRef", sizeof(Object<ParamRef>),
                                 scalar_slots<Class::Param>("A scalar parameter, as returned by a `ModelBuilder` prior."));
    if (g_types[1] == nullptr)
        g_types[1] = create_type("vornak.VectorParamRef", sizeof(Object<VectorParamRef>), vector_slots());
    if (g_types[2] == nullptr)
        g_types[2] = create_type("vornak.Expr", sizeof(Object<Expr>),
                                 scalar_slots<Class::Expr>("Recursive expression tree built on the Python side, "
                                                           "compiled to graph\nnodes at sampling time."));
    for (int i = 0; i < 3; ++i) add_to_module(m, kClassNames[i], reinterpret_cast<PyObject*>(g_types[i]));
}

// The reference from `release` is kept for the life of the process, matching types that are never
// freed. Slots are replaced even if they were already set.
void adopt_classes(py::handle module) {
    for (int i = 0; i < 3; ++i) {
        py::object cls = module.attr(kClassNames[i]);
        // Only whether the attribute is a class is checked, and a non-class is refused with a
        // TypeError.
        if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, std::string(kClassNames[i]) + " is not a class");
        g_types[i] = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    }
}

// Each constructor raises a RuntimeError if the class's type slot has not been filled yet.
py::object make_param_ref(ParamRef ref) { return make(Class::Param, std::move(ref)); }
py::object make_vector_param_ref(VectorParamRef ref) { return make(Class::Vector, std::move(ref)); }
py::object make_expr(Expr expr) { return make(Class::Expr, std::move(expr)); }

// Each `as_` function gives a pointer into the Python object, valid only while that object is
// alive.
const ParamRef* as_param_ref(py::handle value) {
    return is<Class::Param>(value.ptr()) ? &contents<ParamRef>(value.ptr()) : nullptr;
}
const VectorParamRef* as_vector_param_ref(py::handle value) {
    return is<Class::Vector>(value.ptr()) ? &contents<VectorParamRef>(value.ptr()) : nullptr;
}
const Expr* as_expr(py::handle value) { return is<Class::Expr>(value.ptr()) ? &contents<Expr>(value.ptr()) : nullptr; }

// The checks run in order: an Expr, then a ParamRef, then a VectorParamRef (which is refused),
// then a str, then a number. So a str is always a data key and never converted to a number.
Expr extract_expr(py::handle value) {
    PyObject* v = value.ptr();
    if (const Expr* e = as_expr(value)) return *e;
    if (const ParamRef* p = as_param_ref(value)) return Expr{p->builder_id, MuExpr::param(p->name)};
    if (const VectorParamRef* w = as_vector_param_ref(value)) refuse_vector(w->name);
    // A data key has no owner, so it can join an expression from any builder.
    if (PyUnicode_Check(v)) return Expr{std::nullopt, MuExpr::data(args::str(value, "key"))};
    constexpr const char* kLabel = "expression constant";
    // A complex value gets a TypeError, rather than the ValueError below, since it is numeric but
    // not real.
    if (args::numpy_complex(value)) raise(PyExc_TypeError, std::string(kLabel) + " " + args::not_real(value));
    // Gives no value for operands that are not numbers, which leads to the ValueError below.
    const std::optional<double> number = args::try_f64(value, kLabel);
    if (!number)
        raise(PyExc_ValueError,
              "expected a numeric constant, a parameter, an expression, or a data key string (e.g. beta * 'x')");
    // Infinite or NaN constants are refused with a model error, built from the validation failure.
    if (auto ok = validate::validate_finite(kLabel, *number); !ok) throw errors::model_error(ok.error());
    return Expr{std::nullopt, MuExpr::constant(*number)};
}

// Visits nodes in `for_each_node` order and stops at the first node that names a parameter. If no
// such node exists, the result stays "<constant>".
std::string first_param_name(const MuExpr& expr) {
    std::string found = "<constant>";
    spec::for_each_node(expr, [&](const MuExpr& node) {
        const std::string* name = nullptr;
        if (const auto* p = node.as<MuExpr::Param>()) name = &p->name;
        else if (const auto* g = node.as<MuExpr::Gather>()) name = &g->param_name;
        else if (const auto* t = node.as<MuExpr::ParamTimesData>()) name = &t->param_name;
        else if (const auto* m = node.as<MuExpr::MatVec>()) name = &m->param_name;
        // A parameter literally named "<constant>" reads like a constant, as it would
        // operand by operand.
        if (name == nullptr || *name == "<constant>") return true;
        // Returning false ends the walk, so `found` holds the first name visited.
        found = *name;
        return false;
    });
    return found;
}

}  // namespace vornak::bindings::expressions
