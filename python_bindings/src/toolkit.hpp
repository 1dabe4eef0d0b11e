// What every Python-facing class of the module shares: argument readers that name
// the argument in their TypeError, the rules each class follows (package "vornak",
// no implicit constructor, created once per process), and the borrow guard of
// native objects that change while Python code may call back into them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "module.hpp"

namespace vornak::bindings {

// ------------------------------------------------------------------ arguments
// Each reader takes the argument and its name. A value of the wrong type raises
// TypeError "argument '{name}': {why}", a number out of the target's range
// OverflowError in the same form ("argument 'steps': can't convert negative int to
// unsigned"); every other error of the conversion (one a user's __index__ raises, say)
// passes through unchanged. Callers convert every argument of a call, in signature
// order, before checking any value.
namespace args {

// An int or anything with __index__ (NumPy integers included, numpy.bool_ not).
std::uint64_t u64(py::handle value, const char* name);
std::int64_t i64(py::handle value, const char* name);
// Whether the value is a NumPy complex scalar or a complex array, which float()
// would take by dropping the imaginary part.
bool numpy_complex(py::handle value);
// "must be real number, not {type}": the refusal of a complex number.
std::string not_real(py::handle value);
// Anything float() accepts without parsing text: float, int, __float__, __index__;
// never a complex number, NumPy's included.
double f64(py::handle value, const char* name);
// The float PyFloat_AsDouble makes of the value, or nothing when it refuses it (an
// int beyond the float range and Python's complex included), for arguments that
// accept other kinds too. A NumPy complex value is refused as f64 refuses it.
// Only errors derived from Exception are forgotten; an interrupt keeps propagating.
std::optional<double> try_f64(py::handle value, const char* name);
// Exactly True or False; an int is not a bool.
bool boolean(py::handle value, const char* name);
// A str (subclasses accepted) as UTF-8. One that UTF-8 cannot hold (a lone surrogate)
// raises ValueError "argument '{name}': '\ud800' is not valid UTF-8".
std::string str(py::handle value, const char* name);
// A str key of the dict argument `name`, as UTF-8; one UTF-8 cannot hold raises
// ValueError "argument '{name}': key '\ud800' is not valid UTF-8".
std::string key(py::handle value, const char* name);
// A dict (subclasses accepted).
py::dict dict(py::handle value, const char* name);
// Any sequence except a str, with its items held as a tuple, so that code run while
// the items are converted cannot change what is read.
py::tuple sequence(py::handle value, const char* name);

// None gives nothing; anything else goes through `read`.
template <class Read>
auto optional(py::handle value, const char* name, Read read) -> std::optional<decltype(read(value, name))> {
    if (value.is_none()) return std::nullopt;
    return read(value, name);
}

// "argument '{name}': {why}", the text of every argument TypeError.
std::string argument_message(std::string_view name, const std::string& why);

// MemoryError "{subject}: cannot allocate {size} for {count} values", the size in
// binary units ("argument 'observations': cannot allocate 8.00 TiB for 1099511627776
// values"): the copy of an argument's `count` values of `value_size` bytes each that
// the process cannot hold.
[[noreturn]] void cannot_allocate(std::string_view subject, std::uint64_t count, std::size_t value_size);

// Room for `count` values in `values`, or cannot_allocate's error.
template <class T>
void reserve_or_refuse(std::vector<T>& values, std::uint64_t count, std::string_view subject) {
    try {
        if (count > values.max_size()) throw std::bad_alloc();
        values.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        cannot_allocate(subject, count, sizeof(T));
    }
}

// The wording used when an object is not of the wanted kind:
// "'{type}' object cannot be converted to '{target}'".
std::string cannot_convert(py::handle value, const char* target);

}  // namespace args

// The short name of a class ("int", "ParamRef"), as messages write it, and of an
// object's class.
std::string class_name(PyTypeObject* type);
std::string type_name(py::handle value);

// The text Python's str gives for a caught error (empty when str itself fails), for
// failures kept as text rather than raised. Call it from the handler: an error outside
// Exception (KeyboardInterrupt) is no such failure and is rethrown.
std::string caught_message(py::error_already_set& caught);
// "{Class}: {message}" of a caught error, by the same rule.
std::string caught_text(py::error_already_set& caught);

// ------------------------------------------------------------------ class rules
// No object of the module is usable before its native value exists. add_class applies
// the rule to every pybind11 class it adds, so a class needs nothing of its own:
// - a class without a constructor refuses calling the class and Cls.__new__(Cls) alike;
// - a class with one lets __new__ make an empty object (as Python allows), and every
//   method and property then refuses that object until __init__ has built it.

// TypeError "No constructor defined for {class}", as tp_init of a class Python code
// cannot instantiate (pybind11's own wording names the module and differs).
int no_constructor_init(PyObject* self, PyObject* args, PyObject* kwargs);
// The same refusal as a tp_new, for classes written directly against the C API.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Makes a pybind11 class refuse construction from Python: calling it, and its
// __new__, raise the refusal above. add_class calls it for every class without an
// __init__ of its own or of a registered base; calling it again changes nothing.
void forbid_constructor(py::handle cls);

// Applies the construction rule to a finished pybind11 class. Returns the class's
// registration when its objects can exist unbuilt (it has a constructor), for the
// checks below; null otherwise, and for classes pybind11 did not make.
const py::detail::type_info* apply_construction_rule(py::handle cls);

// With `registration` from apply_construction_rule: true, with TypeError "{class}
// object is not initialised: create it by calling {class}()" pending, when `self`
// is an object of that class whose native value __init__ never made.
bool refuse_unbuilt(PyObject* self, const py::detail::type_info* registration) noexcept;

namespace args {

// An argument that must be an object of the module's class T, which messages call
// `target`: anything else raises TypeError "argument '{name}': '{type}' object cannot
// be converted to '{target}'", and an object of T never built is refused as its own
// methods refuse it.
template <class T>
const T& instance(py::handle value, const char* name, const char* target) {
    if (!py::isinstance<T>(value)) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, target)));
    if (refuse_unbuilt(value.ptr(), py::detail::get_type_info(typeid(T)))) throw py::error_already_set();
    return value.cast<const T&>();
}

}  // namespace args

// Creates the pybind11 class T once per process (`define` adds its methods to the
// py::class_; `extra` are class options such as py::is_final) and adds it to the
// module by the addition rule. A later initialisation of a new module object reuses
// the type created before.
template <class T, class... Options, class Define, class... Extra>
py::handle define_class(py::module_& m, const char* name, const char* doc, Define&& define, const Extra&... extra) {
    if (auto* info = py::detail::get_type_info(typeid(T))) {
        add_class(m, reinterpret_cast<PyObject*>(info->type));
        return reinterpret_cast<PyObject*>(info->type);
    }
    py::class_<T, Options...> cls(m, name, doc, extra...);
    // pybind11's hook for exchanging objects with extensions built against other
    // pybind11 versions; ours share one build, and the classes show only their own methods.
    if (py::hasattr(cls, "_pybind11_conduit_v1_")) py::delattr(cls, "_pybind11_conduit_v1_");
    std::forward<Define>(define)(cls);
    add_class(m, cls);
    return cls;
}

// __enter__ and __exit__ of an immutable object: the with-block ends nothing and
// never suppresses an exception.
template <class Class>
void define_context(Class& cls) {
    cls.def("__enter__", [](py::object self) { return self; }, "__enter__($self)\n--\n\n");
    cls.def(
        "__exit__", [](py::object, py::object, py::object, py::object) { return false; }, py::arg("_exc_type"),
        py::arg("_exc_value"), py::arg("_traceback"), "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n");
}

// Runs `body` inside a C slot of the interpreter: a C++ exception becomes the pending
// Python error (MemoryError for an allocation failure) and `failed` is returned, so
// that nothing unwinds through the interpreter's frames.
template <class R, class Body>
R call_guarded(R failed, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal failure");
    }
    return failed;
}

// ------------------------------------------------------------------ interruptible work

namespace detail {
// Runs `body` under a stop flag of its own, as run_interruptible describes.
void run_polling_signals(const std::function<void()>& body);
}  // namespace detail

// Runs native work that touches no Python object with the interpreter lock released,
// on a thread of its own, so that Ctrl-C still stops it: meanwhile the calling thread
// wakes every 50 ms, takes the lock and runs the interpreter's signal handlers. When
// a handler raises (KeyboardInterrupt for Ctrl-C), the work's stop flag (base/stop.hpp)
// is raised, the work is waited for, its result dropped and the handler's exception
// raised. Otherwise the work's result is returned (an exception it throws propagates
// once the lock is back); where it ran does not change what it computes.
// For loops that run long with the lock held (converting many datasets, say): runs the
// interpreter's signal handlers, and raises a handler's exception (KeyboardInterrupt).
void check_signals();

template <class Work>
auto run_interruptible(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        detail::run_polling_signals(work);
    } else {
        std::optional<Result> result;
        detail::run_polling_signals([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

// ------------------------------------------------------------------ borrow guard

// Use state of a native object that Python methods change. Declarations take it
// exclusively and readers share it; a call that finds a conflicting use (a __float__
// calling back into the object mid-declaration) fails with RuntimeError instead of
// seeing or changing a half-updated object. Everything runs under the interpreter
// lock, so a plain counter suffices.
class BorrowFlag {
public:
    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag& flag);
        ~Exclusive() { flag_.readers_ = 0; }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        BorrowFlag& flag_;
    };
    class Shared {
    public:
        explicit Shared(BorrowFlag& flag);
        ~Shared() { --flag_.readers_; }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        BorrowFlag& flag_;
    };

private:
    int readers_ = 0;  // number of shared users; -1 while held exclusively
};

}  // namespace vornak::bindings
