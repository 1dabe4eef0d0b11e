// Conversion of Python data into float64 values with a shape, and the data-map
// operations built on it.
#include "data_input.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <utility>

#include "module.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::data_input {
namespace {

// Deepest list nesting accepted; the argument itself is level 1. Also what stops a
// list that contains itself.
constexpr int kMaxNesting = 64;

struct Numpy {
    py::object ndarray, generic, integer;
    py::object asarray, ascontiguousarray;
    py::object equal, isnan, logical_or, argmin, copyto;
};

const Numpy& numpy() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Numpy> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ np = py::module_::import("numpy");
            return Numpy{np.attr("ndarray"), np.attr("generic"),    np.attr("integer"),
                         np.attr("asarray"), np.attr("ascontiguousarray"), np.attr("equal"),
                         np.attr("isnan"),   np.attr("logical_or"), np.attr("argmin"),
                         np.attr("copyto")};
        })
        .get_stored();
}

[[noreturn]] void fail(const std::string& message) { raise(PyExc_ValueError, message); }

bool is_instance(PyObject* value, const py::object& cls) {
    const int r = PyObject_IsInstance(value, cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string inexact_integer(std::string_view label, const std::string& decimal, const std::string& suffix) {
    return fmt::format(
        "{} contains integer {}{}, which float64 cannot represent exactly (integers beyond 2**53 are rounded); "
        "convert it to float explicitly if that rounding is acceptable",
        label, decimal, suffix);
}

[[noreturn]] void fail_kind(std::string_view label, const std::string& word, std::string_view extra = {}) {
    fail(fmt::format("{} must hold real numbers (float or integer); got {} values{}", label, word, extra));
}

// The integer an int or NumPy integer stands for, through its own __index__ (which
// may run Python code).
py::object index_of(PyObject* item) {
    PyNumberMethods* nb = Py_TYPE(item)->tp_as_number;
    PyObject* index = nb != nullptr && nb->nb_index != nullptr ? nb->nb_index(item) : PyNumber_Index(item);
    if (index == nullptr) throw py::error_already_set();
    auto held = py::reinterpret_steal<py::object>(index);
    if (!PyLong_Check(index))
        raise(PyExc_TypeError, "__index__ returned non-int (type " + type_name(held) + ")");
    return held;
}

// A Python int is exact when it fits int64 and survives the float64 round trip, or,
// beyond int64, when it equals its own float.
bool exact_python_integer(PyObject* n) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return exact_integer(static_cast<std::int64_t>(v));
    PyObject* f = PyNumber_Float(n);
    if (f == nullptr) {  // beyond the float range
        PyErr_Clear();
        return false;
    }
    const int equal = PyObject_RichCompareBool(n, f, Py_EQ);
    Py_DECREF(f);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Refuses in lists and tuples what NumPy would accept silently (booleans, inexact
// integers). Items of one sequence are looked at before any sequence nested in it, and
// nested sequences last-pushed first, so the first refusal found is well defined.
// Returns a snapshot of the nesting as tuples, which is what NumPy then converts: an
// __index__ may run code that changes a list after it was scanned.
py::object scan_sequences(py::handle value, std::string_view label, const Numpy& np) {
    struct Pending {
        py::object sequence;
        int level;
        PyObject* parent;  // snapshot holding this sequence at `slot`; null for the argument
        Py_ssize_t slot;
    };
    py::object root;
    std::vector<Pending> pending;
    pending.push_back({py::reinterpret_borrow<py::object>(value), 1, nullptr, 0});
    while (!pending.empty()) {
        Pending current = std::move(pending.back());
        pending.pop_back();
        if (current.level > kMaxNesting)
            fail(fmt::format("{} is nested more than {} lists deep (or contains itself)", label, kMaxNesting));
        PyObject* fast = PySequence_Fast(current.sequence.ptr(), "");
        if (fast == nullptr) throw py::error_already_set();
        auto held = py::reinterpret_steal<py::object>(fast);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject** source = PySequence_Fast_ITEMS(fast);
        // A new tuple that no Python code has seen, so its slots may still be replaced.
        PyObject* snapshot = PyTuple_New(n);
        if (snapshot == nullptr) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(snapshot, i, Py_NewRef(source[i]));
        held = py::object();
        if (current.parent == nullptr) {
            root = py::reinterpret_steal<py::object>(snapshot);
        } else {
            Py_SETREF(PyTuple_GET_ITEM(current.parent, current.slot), snapshot);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(snapshot, i);
            if (PyFloat_Check(item)) continue;
            if (PyList_Check(item) || PyTuple_Check(item)) {
                pending.push_back({py::reinterpret_borrow<py::object>(item), current.level + 1, snapshot, i});
            } else if (Py_IS_TYPE(item, &PyBool_Type)) {
                fail(fmt::format("{} must hold real numbers (float or integer); got bool values ({} in a list)", label,
                                 item == Py_True ? "True" : "False"));
            } else if (PyLong_Check(item) || is_instance(item, np.integer)) {
                py::object n_value = index_of(item);
                if (!exact_python_integer(n_value.ptr()))
                    fail(inexact_integer(label, py::str(n_value).cast<std::string>(), ""));
            } else if (is_instance(item, np.ndarray) || is_instance(item, np.generic)) {
                real_numbers(item, label);  // only its refusal matters here
            }
        }
    }
    return root;
}

void refuse_masked_entries(py::handle value, std::string_view label) {
    py::module_ ma = py::module_::import("numpy.ma");
    if (!is_instance(value.ptr(), ma.attr("MaskedArray"))) return;
    if (PyObject_IsTrue(ma.attr("getmaskarray")(value).attr("any")().ptr()))
        fail(fmt::format("{} is a masked array with masked entries, and the mask would be ignored; fill them "
                         "explicitly, for example with .filled(np.nan) where missing values are allowed",
                         label));
}

// Long doubles must read back unchanged from float64 (NaN passes; infinities stay).
void exact_long_doubles(const Numpy& np, const py::object& arr, const py::object& conv, std::string_view label) {
    py::object back = conv.attr("astype")(arr.attr("dtype"));
    py::object ok = np.logical_or(np.equal(back, arr), np.isnan(arr));
    const int all = PyObject_IsTrue(ok.attr("all")().ptr());
    if (all < 0) throw py::error_already_set();
    if (all) return;
    py::object index = np.argmin(ok.attr("ravel")());
    fail(fmt::format("{} holds a long double at flat index {} that float64 cannot represent exactly; convert it "
                     "with .astype(float) if that rounding is acceptable",
                     label, py::str(index).cast<std::string>()));
}

// The integer elements as doubles, refusing the first that is not exact.
template <class Int>
void exact_integers(const py::array& conv, std::string_view label, std::vector<double>& out) {
    const auto* p = static_cast<const Int*>(conv.data());
    const auto n = static_cast<std::size_t>(conv.size());
    out.resize(n);
    double* dst = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (!exact_integer(p[i])) fail(inexact_integer(label, std::to_string(p[i]), fmt::format(" at flat index {}", i)));
        dst[i] = static_cast<double>(p[i]);
    }
}

bool is_c_float64(const py::array& arr) {
    return (arr.flags() & py::array::c_style) != 0 && arr.dtype().is(py::dtype::of<double>());
}

const char* non_finite_name(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf"; }

std::string joined_keys(const auto& map) {
    std::string out;
    for (const auto& [key, value] : map) {
        if (!out.empty()) out += ", ";
        out += key;
    }
    return out;
}

}  // namespace

// An integer is a double exactly when its odd part has at most 53 bits; then its
// nearest double is itself and lies inside the integer type's range. Written with
// integer operations so that the common case (magnitude up to 2**53) is one compare.
bool exact_integer(std::uint64_t value) {
    constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;
    return value <= kTwoPow53 || (value >> std::countr_zero(value)) < kTwoPow53;
}

bool exact_integer(std::int64_t value) {
    const auto magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return exact_integer(magnitude);
}

RealNumbers real_numbers(py::handle value, std::string_view label, std::string_view argument) {
    const Numpy& np = numpy();
    PyObject* v = value.ptr();
    // Only ndarray subclasses can be masked arrays; plain arrays skip the lookup.
    if (!Py_IS_TYPE(v, reinterpret_cast<PyTypeObject*>(np.ndarray.ptr())) && is_instance(v, np.ndarray))
        refuse_masked_entries(value, label);
    py::object scanned;
    if (PyList_Check(v) || PyTuple_Check(v)) scanned = scan_sequences(value, label, np);

    py::object arr_object;
    try {
        arr_object = np.asarray(scanned ? scanned : py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(fmt::format("{} must be a real numeric array: {}: {}", label, type_name(e.value()),
                         py::str(e.value()).cast<std::string>()));
    }
    auto arr = py::reinterpret_borrow<py::array>(arr_object);

    RealNumbers out;
    out.shape.reserve(static_cast<std::size_t>(arr.ndim()));
    for (py::ssize_t axis = 0; axis < arr.ndim(); ++axis) out.shape.push_back(static_cast<std::uint64_t>(arr.shape(axis)));

    const py::dtype dtype = arr.dtype();
    const char kind = dtype.kind();
    // Room for every value before any copy, so that a request too large fails here as
    // one error naming the data: a zero-stride view of 2**40 values exists without
    // memory, its copy cannot.
    const std::string subject = argument.empty() ? std::string(label) : fmt::format("argument '{}'", argument);
    const auto count = static_cast<std::uint64_t>(arr.size());
    if (kind == 'f' || kind == 'i' || kind == 'u') args::reserve_or_refuse(out.values, count, subject);
    // NumPy's own copy of integers to a contiguous int64 array, for the same reason.
    const auto contiguous = [&](const char* type) {
        try {
            return py::reinterpret_steal<py::array>(np.ascontiguousarray(arr, type).release());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_MemoryError)) throw;
            args::cannot_allocate(subject, count, sizeof(std::int64_t));
        }
    };
    switch (kind) {
        case 'f': {
            if (is_c_float64(arr)) {
                const auto* p = static_cast<const double*>(arr.data());
                out.values.assign(p, p + arr.size());
                break;
            }
            // Any other layout or width is cast by NumPy straight into the result, in
            // row-major order, without an intermediate array.
            out.values.resize(static_cast<std::size_t>(arr.size()));
            std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + arr.ndim());
            py::array conv(py::dtype::of<double>(), std::move(shape), out.values.data(), py::none());
            np.copyto(conv, arr);
            if (dtype.itemsize() > 8) exact_long_doubles(np, arr, conv, label);
            break;
        }
        case 'i': exact_integers<std::int64_t>(contiguous("int64"), label, out.values); break;
        case 'u': exact_integers<std::uint64_t>(contiguous("uint64"), label, out.values); break;
        case 'b': fail_kind(label, "bool");
        case 'O':
            fail_kind(label, "object",
                      "; convert an object array of numbers, such as a pandas object column, with .astype(float) first");
        case 'S': fail_kind(label, "bytes");
        case 'U': fail_kind(label, "str");
        case 'c': fail_kind(label, "complex");
        default: fail_kind(label, py::str(dtype).cast<std::string>());
    }
    return out;
}

ParsedData parse_data_dict(py::handle dict, const char* argument) {
    PyObject* d = dict.ptr();
    if (!PyDict_Check(d)) raise(PyExc_TypeError, args::cannot_convert(dict, "PyDict"));
    const Py_ssize_t size = PyDict_Size(d);
    ParsedData out;
    Py_ssize_t position = 0;
    Py_ssize_t visited = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(d, &position, &raw_key, &raw_value)) {
        if (++visited > size) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        // Held: converting the value may run code that removes this very entry.
        auto key = py::reinterpret_borrow<py::object>(raw_key);
        auto value = py::reinterpret_borrow<py::object>(raw_value);
        if (!PyUnicode_Check(raw_key)) raise(PyExc_TypeError, args::cannot_convert(key, "PyString"));
        std::string name = args::key(key, argument);
        RealNumbers r = real_numbers(value, fmt::format("data key '{}'", name));
        if (PyDict_Size(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");

        const std::size_t ndim = r.shape.size();
        if (ndim == 0) fail(fmt::format("data key '{}' must be a 1-D or 2-D array, got a scalar; wrap a single value in a list", name));
        if (ndim > 2) fail(fmt::format("data key '{}' must be a 1-D or 2-D array, got {} dimensions", name, ndim));
        if (r.values.empty()) fail(fmt::format("data key '{}' must contain at least one value", name));
        for (std::size_t i = 0; i < r.values.size(); ++i)
            if (!std::isfinite(r.values[i]))
                fail(fmt::format("data key '{}' contains non-finite value {} at flat index {}", name,
                                 non_finite_name(r.values[i]), i));
        if (ndim == 1) {
            out.matrices.erase(name);
            out.vectors.insert_or_assign(std::move(name), std::move(r.values));
        } else {
            out.vectors.erase(name);
            out.matrices.insert_or_assign(std::move(name), MatrixData{std::move(r.values), r.shape[0], r.shape[1]});
        }
    }
    return out;
}

void validate_data_keys(const MuExpr& expr, std::string_view observed_key, const spec::VectorDataMap& vectors,
                        const spec::MatrixDataMap& matrices) {
    if (!vectors.contains(observed_key))
        fail(fmt::format("observed key '{}' not found in bound data. Available 1-D keys: [{}]", observed_key,
                         joined_keys(vectors)));
    validate_expr_keys(expr, vectors, matrices);
}

void validate_expr_keys(const MuExpr& expr, const spec::VectorDataMap& vectors, const spec::MatrixDataMap& matrices) {
    const std::string* missing_vector = nullptr;
    const std::string* missing_matrix = nullptr;
    spec::for_each_node(expr, [&](const MuExpr& node) {
        const std::string* key = nullptr;
        if (const auto* d = node.as<MuExpr::Data>()) key = &d->key;
        else if (const auto* g = node.as<MuExpr::Gather>()) key = &g->data_key;
        else if (const auto* p = node.as<MuExpr::ParamTimesData>()) key = &p->data_key;
        else if (const auto* m = node.as<MuExpr::MatVec>()) {
            if (!matrices.contains(m->data_key)) missing_matrix = &m->data_key;
            return missing_matrix == nullptr;
        }
        if (key != nullptr && !vectors.contains(*key)) missing_vector = key;
        return missing_vector == nullptr;
    });
    if (missing_vector != nullptr)
        fail(fmt::format("data key '{}' not found in bound data. Available 1-D keys: [{}]", *missing_vector,
                         joined_keys(vectors)));
    if (missing_matrix != nullptr)
        fail(fmt::format("matrix key '{}' not found in bound data. Available 2-D keys: [{}]", *missing_matrix,
                         joined_keys(matrices)));
}

void merge_data_overrides(spec::VectorDataMap& base_vectors, spec::MatrixDataMap& base_matrices,
                          spec::VectorDataMap&& override_vectors, spec::MatrixDataMap&& override_matrices) {
    for (auto& [key, values] : override_vectors) {
        base_matrices.erase(key);
        base_vectors.insert_or_assign(key, std::move(values));
    }
    for (auto& [key, matrix] : override_matrices) {
        base_vectors.erase(key);
        base_matrices.insert_or_assign(key, std::move(matrix));
    }
}

DataInputs data_inputs_from_maps(const spec::VectorDataMap& vectors, const spec::MatrixDataMap& matrices) {
    return data_inputs_from_maps(spec::VectorDataMap(vectors), spec::MatrixDataMap(matrices));
}

DataInputs data_inputs_from_maps(spec::VectorDataMap&& vectors, spec::MatrixDataMap&& matrices) {
    DataInputs out;
    for (auto& [key, values] : vectors) out.vectors.emplace(key, make_payload(std::move(values)));
    for (auto& [key, matrix] : matrices)
        out.matrices.emplace(key, MatrixBinding{make_payload(std::move(matrix.values)), matrix.rows, matrix.cols});
    return out;
}

void validate_matrix_storage(const spec::MatrixDataMap& matrices) {
    for (const auto& [key, matrix] : matrices) {
        std::uint64_t count = 0;
        if (__builtin_mul_overflow(matrix.rows, matrix.cols, &count) || count != matrix.values.size())
            fail(fmt::format("invalid matrix shape for {}", key));
    }
}

}  // namespace vornak::bindings::data_input
