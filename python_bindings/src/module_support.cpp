#include "module.hpp"

#include <structmember.h>

#include "toolkit.hpp"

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
// vectorcall, so signatures come out right at no cost per call.
struct MethodDescr {
    PyObject_HEAD
    PyObject* func;      // the pybind11 builtin, which owns the overload chain
    PyObject* objclass;  // defining class, or the module for module functions
    vectorcallfunc vectorcall;
    bool is_method;
    // The class whose unbuilt objects the method refuses (see refuse_unbuilt), or null.
    const py::detail::type_info* built_class;
};

PyObject* md_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    if (m->built_class != nullptr && PyVectorcall_NARGS(nargsf) > 0 && refuse_unbuilt(args[0], m->built_class))
        return nullptr;
    return PyObject_Vectorcall(m->func, args, nargsf, kwnames);
}

PyObject* md_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || !reinterpret_cast<MethodDescr*>(self)->is_method) return Py_NewRef(self);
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
    PyObject_GC_Del(self);
}

PyObject* md_get_attr_of_func(PyObject* self, void* name) {
    return PyObject_GetAttrString(reinterpret_cast<MethodDescr*>(self)->func, static_cast<const char*>(name));
}

PyObject* md_get_qualname(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    if (!m->is_method) return PyObject_GetAttrString(m->func, "__name__");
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
    return PyObject_GetAttrString(m->is_method ? m->objclass : m->func, "__module__");
}

// Pickles by qualified name, as CPython's builtins do.
PyObject* md_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<MethodDescr*>(self);
    if (!m->is_method) return PyObject_GetAttrString(m->func, "__name__");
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
    if (!m->is_method) {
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

py::object make_descr(PyObject* func, py::handle owner, bool is_method,
                      const py::detail::type_info* built_class = nullptr) {
    if (PyType_Ready(&MethodDescrType) < 0) throw py::error_already_set();
    auto* md = PyObject_GC_New(MethodDescr, &MethodDescrType);
    if (!md) throw py::error_already_set();
    md->func = Py_NewRef(func);
    md->objclass = Py_NewRef(owner.ptr());
    md->vectorcall = md_vectorcall;
    md->is_method = is_method;
    md->built_class = built_class;
    PyObject_GC_Track(md);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(md));
}

// A property whose getter and setter refuse unbuilt objects, with the original's doc.
py::object guarded_property(py::handle property, py::handle cls, const py::detail::type_info* built_class) {
    const auto accessor = [&](const char* name) -> py::object {
        py::object f = property.attr(name);
        if (f.is_none() || !PyCFunction_Check(f.ptr())) return f;
        return make_descr(f.ptr(), cls, true, built_class);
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
        if (built_class != nullptr && Py_TYPE(v) == &PyProperty_Type && !is_guarded(v)) {
            replacements.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                      guarded_property(v, cls, built_class));
            continue;
        }
        if (!PyInstanceMethod_Check(v) || !PyCFunction_Check(PyInstanceMethod_GET_FUNCTION(v))) continue;
        // The methods that build the value are the ones an unbuilt object may call.
        const std::string name = py::str(item.first).cast<std::string>();
        const bool builds = name == "__init__" || name == "__setstate__";
        replacements.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                                  make_descr(PyInstanceMethod_GET_FUNCTION(v), cls, true, builds ? nullptr : built_class));
    }
    for (auto& [k, v] : replacements) py::setattr(cls, k, v);  // same keys: dict order unchanged
    add_to_module(m, py::str(cls.attr("__name__")).cast<std::string>().c_str(), cls);
}

void wrap_function_into_module(py::module_& m, const char* name, py::handle func) {
    add_to_module(m, name, make_descr(func.ptr(), m, false));
}

}  // namespace vornak::bindings
