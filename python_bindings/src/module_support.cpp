#include "module.hpp"

#include <structmember.h>

#include "argument_errors.hpp"
#include "toolkit.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace vornak::bindings {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void add_to_module(py::module_& m, const char* name, py::handle obj) {
    py::object all = py::getattr(m, "__all__", py::none());
    if (all.is_none()) {
        all = py::list();
        m.attr("__all__") = all;
    }
    py::list(all).append(name);
    m.attr(name) = obj;
}

namespace {

// pybind11 keeps methods as instancemethod(builtin) whose builtin carries a __self__
// (its function record), and its metaclass hands out the instancemethod for `Cls.f`.
// inspect then treats "$self" as already bound and drops a parameter. This proxy
// behaves like CPython's own method_descriptor (no __self__) and forwards calls by
// vectorcall, so signatures come out right at no cost per call. It also gives every
// callable of the module the interpreter's argument errors: a call that does not fit
// the parameters never reaches pybind11's overload error.
enum class Kind { method, function, static_method };

struct MethodDescr {
    PyObject_HEAD
    PyObject* func;      // the pybind11 builtin, which owns the overload chain
    PyObject* objclass;  // defining class, or the module for module functions
    vectorcallfunc vectorcall;
    Kind kind;
    // The class whose unbuilt objects the method refuses (see refuse_unbuilt), or null.
    const py::detail::type_info* built_class;
    Parameters* parameters;  // owned; null where pybind11 checks the call itself
    PyObject* name;          // what messages call it: the function's name, a property's for its accessors
};

// The descriptor's refusal of a call without an object of its class, as CPython's
// method descriptors word it.
bool applies_to(MethodDescr* m, Py_ssize_t nargs, PyObject* const* args) {
    if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "unbound method %s.%U() needs an argument",
                     class_name(reinterpret_cast<PyTypeObject*>(m->objclass)).c_str(), m->name);
        return false;
    }
    auto* cls = reinterpret_cast<PyTypeObject*>(m->objclass);
    if (PyObject_TypeCheck(args[0], cls)) return true;
    PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object", m->name,
                 cls->tp_name, Py_TYPE(args[0])->tp_name);
    return false;
}

PyObject* md_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (m->kind == Kind::method) {
        if (!applies_to(m, nargs, args)) return nullptr;
        --nargs;
    }
    // An unbuilt object is refused whatever the call: it can do nothing at all.
    if (m->built_class != nullptr && refuse_unbuilt(args[0], m->built_class)) return nullptr;
    if (m->parameters != nullptr && !m->parameters->fit(nargs, kwnames)) return nullptr;
    return PyObject_Vectorcall(m->func, args, nargsf, kwnames);
}

PyObject* md_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || reinterpret_cast<MethodDescr*>(self)->kind != Kind::method) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int md_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    Py_VISIT(m->func);
    Py_VISIT(m->objclass);
    return 0;
}

int md_clear(PyObject* self) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->objclass);
    return 0;
}

void md_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    md_clear(self);
    delete reinterpret_cast<MethodDescr*>(self)->parameters;
    Py_XDECREF(reinterpret_cast<MethodDescr*>(self)->name);
    PyObject_GC_Del(self);
}

PyObject* md_get_attr_of_func(PyObject* self, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<MethodDescr*>(self)->func, static_cast<const char*>(name));
}

PyObject* md_get_qualname(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    if (m->kind == Kind::function) return PyObject_GetAttrString(m->func, "__name__");
    PyObject* cls_q = PyObject_GetAttrString(m->objclass, "__qualname__");
    if (!cls_q) return nullptr;
    PyObject* fn = PyObject_GetAttrString(m->func, "__name__");
    if (!fn) {
        Py_DECREF(cls_q);
        return nullptr;
    }
    PyObject* out = PyUnicode_FromFormat("%S.%S", cls_q, fn);
    Py_DECREF(cls_q);
    Py_DECREF(fn);
    return out;
}

PyObject* md_get_module(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    return PyObject_GetAttrString(m->kind == Kind::function ? m->func : m->objclass, "__module__");
}

// Pickles by qualified name, as CPython's builtins do.
PyObject* md_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    if (m->kind == Kind::function) return PyObject_GetAttrString(m->func, "__name__");
    PyObject* name = PyObject_GetAttrString(m->func, "__name__");
    if (!name) return nullptr;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* getattr_fn = builtins ? PyDict_GetItemString(builtins, "getattr") : nullptr;  // borrowed
    if (!getattr_fn) {
        Py_DECREF(name);
        PyErr_SetString(PyExc_RuntimeError, "builtins.getattr is unavailable");
        return nullptr;
    }
    PyObject* out = Py_BuildValue("(O(OO))", getattr_fn, m->objclass, name);
    Py_DECREF(name);
    return out;
}

PyObject* md_repr(PyObject* self) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    PyObject* name = PyObject_GetAttrString(m->func, "__name__");
    if (!name) return nullptr;
    PyObject* out = nullptr;
    if (m->kind != Kind::method) {
        out = PyUnicode_FromFormat("<built-in function %U>", name);
    } else if (PyObject* cls = PyObject_GetAttrString(m->objclass, "__name__")) {
        out = PyUnicode_FromFormat("<method '%U' of '%U' objects>", name, cls);
        Py_DECREF(cls);
    }
    Py_DECREF(name);
    return out;
}

PyMethodDef md_methods[] = {{"__reduce__", md_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyGetSetDef md_getset[] = {
    {"__doc__", md_get_attr_of_func, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__text_signature__", md_get_attr_of_func, nullptr, nullptr, const_cast<char*>("__text_signature__")},
    {"__name__", md_get_attr_of_func, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", md_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", md_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef md_members[] = {{"__objclass__", T_OBJECT, offsetof(MethodDescr, objclass), READONLY, nullptr},
                            {nullptr, 0, 0, 0, nullptr}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MethodDescrType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "vornak.method_descriptor";
    t.tp_basicsize = sizeof(MethodDescr);
    t.tp_dealloc = md_dealloc;
    t.tp_vectorcall_offset = offsetof(MethodDescr, vectorcall);
    t.tp_repr = md_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = md_traverse;
    t.tp_clear = md_clear;
    t.tp_getset = md_getset;
    t.tp_members = md_members;
    t.tp_methods = md_methods;
    t.tp_descr_get = md_descr_get;
    return t;
}();
#pragma GCC diagnostic pop

// `name` is what messages call the callable; by default the function's own name.
py::object make_descr(PyObject* func, py::handle owner, Kind kind, const py::detail::type_info* built_class = nullptr,
                      py::str name = py::str()) {
    if (PyType_Ready(&MethodDescrType) < 0) throw py::error_already_set();
    if (py::len(name) == 0) name = py::str(py::handle(func).attr("__name__"));
    // A constructor is called by its class's name, as the builtins' constructors are.
    std::string call_name = name.cast<std::string>();
    std::string qualified = call_name;
    if (kind != Kind::function) {
        const std::string cls = py::str(owner.attr("__name__")).cast<std::string>();
        qualified = call_name == "__init__" ? cls : cls + "." + call_name;
        if (call_name == "__init__") call_name = cls;
    }
    std::unique_ptr<Parameters> parameters = Parameters::of(func, std::move(call_name), qualified);
    auto* md = PyObject_GC_New(MethodDescr, &MethodDescrType);
    if (!md) throw py::error_already_set();
    md->func = Py_NewRef(func);
    md->objclass = Py_NewRef(owner.ptr());
    md->vectorcall = md_vectorcall;
    md->kind = kind;
    md->built_class = built_class;
    md->parameters = parameters.release();
    md->name = name.release().ptr();
    PyObject_GC_Track(md);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(md));
}

// A property whose accessors are proxies too (so they refuse unbuilt objects of a
// class with a constructor, and objects of another class), with the original's doc.
py::object guarded_property(py::handle name, py::handle property, py::handle cls,
                            const py::detail::type_info* built_class) {
    const auto accessor = [&](const char* role) -> py::object {
        py::object f = property.attr(role);
        if (f.is_none() || !PyCFunction_Check(f.ptr())) return f;
        return make_descr(f.ptr(), cls, Kind::method, built_class, py::str(name));
    };
    py::object fget = accessor("fget"), fset = accessor("fset"), fdel = accessor("fdel");
    py::object doc = property.attr("__doc__");
    py::object out = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(fget, fset, fdel, doc);
    out.attr("__doc__") = doc;  // property() would take the getter's doc for None
    return out;
}

bool is_guarded(py::handle property) {
    py::object fget = property.attr("fget");
    return Py_TYPE(fget.ptr()) == &MethodDescrType;
}

}  // namespace

void add_class(py::module_& m, py::handle cls) {
    // The construction rule first: it decides whether methods must check their object.
    const py::detail::type_info* built_class = apply_construction_rule(cls);
    std::vector<std::pair<py::object, py::object>> replacements;
    auto dict = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    for (auto item : dict) {
        PyObject* v = item.second.ptr();
        if (Py_TYPE(v) == &PyProperty_Type && !is_guarded(v)) {
            replacements.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                      guarded_property(item.first, v, cls, built_class));
            continue;
        }
        if (PyObject_TypeCheck(v, &PyStaticMethod_Type)) {
            py::object function = py::reinterpret_borrow<py::object>(v).attr("__func__");
            if (!PyCFunction_Check(function.ptr())) continue;  // already a proxy
            py::object proxy = make_descr(function.ptr(), cls, Kind::static_method);
            auto wrapped = py::reinterpret_steal<py::object>(PyStaticMethod_New(proxy.ptr()));
            if (!wrapped) throw py::error_already_set();
            replacements.emplace_back(py::reinterpret_borrow<py::object>(item.first), std::move(wrapped));
            continue;
        }
        if (!PyInstanceMethod_Check(v) || !PyCFunction_Check(PyInstanceMethod_GET_FUNCTION(v))) continue;
        // The methods that build the value are the ones an unbuilt object may call.
        const std::string name = py::str(item.first).cast<std::string>();
        const bool builds = name == "__init__" || name == "__setstate__";
        replacements.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                  make_descr(PyInstanceMethod_GET_FUNCTION(v), cls, Kind::method,
                                             builds ? nullptr : built_class));
    }
    for (auto& [k, v] : replacements) py::setattr(cls, k, v);  // same keys: dict order unchanged
    add_to_module(m, py::str(cls.attr("__name__")).cast<std::string>().c_str(), cls);
}

void wrap_function_into_module(py::module_& m, const char* name, py::handle func) {
    add_to_module(m, name, make_descr(func.ptr(), m, Kind::function));
}

}  // namespace vornak::bindings
