// Argument readers, class rules and the borrow guard shared by the module's classes.
#include "toolkit.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

#include "base/stop.hpp"

namespace vornak::bindings {

std::string class_name(PyTypeObject* type) {
    std::string_view full = type->tp_name;
    const auto dot = full.rfind('.');
    return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

std::string type_name(py::handle value) { return class_name(Py_TYPE(value.ptr())); }

std::string caught_message(py::error_already_set& caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    PyObject* text = PyObject_Str(caught.value().ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

std::string caught_text(py::error_already_set& caught) {
    std::string message = caught_message(caught);
    return type_name(caught.value()) + ": " + message;
}

namespace args {

std::string argument_message(std::string_view name, const std::string& why) {
    return "argument '" + std::string(name) + "': " + why;
}

void cannot_allocate(std::string_view subject, std::uint64_t count, std::size_t value_size) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // In floating point: the product may pass 2**64 bytes.
    double size = static_cast<double>(count) * static_cast<double>(value_size);
    std::string shown;
    if (size < 1024.0) {
        shown = std::to_string(static_cast<std::uint64_t>(size)) + " bytes";
    } else {
        std::size_t unit = 0;
        size /= 1024.0;
        while (size >= 1024.0 && unit + 1 < std::size(kUnits)) {
            size /= 1024.0;
            ++unit;
        }
        shown = fmt::format("{:.2f} {}", size, kUnits[unit]);
    }
    raise(PyExc_MemoryError, fmt::format("{}: cannot allocate {} for {} values", subject, shown, count));
}

namespace {

// Re-raises a pending TypeError or OverflowError with the argument's name in front of
// its text (keeping its type); any other pending error is left to pass through as it is.
[[noreturn]] void rethrow_named(const char* name) {
    for (PyObject* type : {PyExc_TypeError, PyExc_OverflowError}) {
        if (!PyErr_ExceptionMatches(type)) continue;
        py::error_already_set original;
        raise(type, argument_message(name, py::str(original.value()).cast<std::string>()));
    }
    throw py::error_already_set();
}

// Whether the value is an instance of numpy.{type_name}. Without numpy imported no
// value can be one of its types.
bool is_numpy_instance(PyObject* value, const char* type_name) {
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    auto np = py::reinterpret_steal<py::object>(numpy);
    py::object type = py::getattr(np, type_name, py::none());
    return !type.is_none() && PyType_Check(type.ptr()) &&
           PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type.ptr()));
}

bool is_numpy_bool(PyObject* value) { return !PyLong_Check(value) && is_numpy_instance(value, "bool_"); }

py::object index_of(py::handle value, const char* name) {
    // NumPy booleans pass __index__ (with a warning) on older NumPy releases.
    if (is_numpy_bool(value.ptr()))
        raise(PyExc_TypeError, argument_message(name, std::string("'") + Py_TYPE(value.ptr())->tp_name +
                                                          "' object cannot be interpreted as an integer"));
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) rethrow_named(name);
    return py::reinterpret_steal<py::object>(index);
}

}  // namespace

std::string cannot_convert(py::handle value, const char* target) {
    return "'" + type_name(value) + "' object cannot be converted to '" + target + "'";
}

std::uint64_t u64(py::handle value, const char* name) {
    py::object index = index_of(value, name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_named(name);
    return v;
}

std::int64_t i64(py::handle value, const char* name) {
    py::object index = index_of(value, name);
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) rethrow_named(name);
    return v;
}

bool numpy_complex(py::handle value) {
    // PyFloat_AsDouble refuses Python's complex, but NumPy's complex scalars and 0-d
    // arrays convert through a __float__ that drops the imaginary part with only a
    // warning.
    PyObject* v = value.ptr();
    if (PyFloat_Check(v) || PyLong_Check(v)) return false;
    if (is_numpy_instance(v, "complexfloating")) return true;
    if (!is_numpy_instance(v, "ndarray")) return false;
    return py::str(value.attr("dtype").attr("kind")).cast<std::string>() == "c";
}

std::string not_real(py::handle value) { return std::string("must be real number, not ") + Py_TYPE(value.ptr())->tp_name; }

double f64(py::handle value, const char* name) {
    if (PyComplex_Check(value.ptr()) || numpy_complex(value))
        raise(PyExc_TypeError, argument_message(name, not_real(value)));
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) rethrow_named(name);
    return v;
}

std::optional<double> try_f64(py::handle value, const char* name) {
    if (numpy_complex(value)) raise(PyExc_TypeError, argument_message(name, not_real(value)));
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

bool boolean(py::handle value, const char* name) {
    if (!PyBool_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyBool")));
    return value.ptr() == Py_True;
}

namespace {

// The text of a str, or ValueError naming the argument when UTF-8 cannot hold it.
std::string utf8(py::handle value, const char* name, const char* what) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // The whole string as repr writes it (which escapes surrogates), or for a long
    // one the offending character and where it is.
    Py_ssize_t start = 0;
    {
        py::error_already_set encode_error;
        if (PyUnicodeEncodeError_GetStart(encode_error.value().ptr(), &start) < 0) PyErr_Clear();
    }
    constexpr Py_ssize_t kShown = 40;
    const bool whole = PyUnicode_GET_LENGTH(value.ptr()) <= kShown;
    py::object shown = whole ? py::reinterpret_borrow<py::object>(value)
                             : py::reinterpret_steal<py::object>(PyUnicode_Substring(value.ptr(), start, start + 1));
    if (!shown) throw py::error_already_set();
    std::string why = std::string(what) + py::repr(shown).cast<std::string>();
    if (!whole) why += " at index " + std::to_string(start);
    raise(PyExc_ValueError, argument_message(name, why + " is not valid UTF-8"));
}

}  // namespace

std::string str(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyString")));
    return utf8(value, name, "");
}

std::string key(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyString")));
    return utf8(value, name, "key ");
}

py::dict dict(py::handle value, const char* name) {
    if (!PyDict_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyDict")));
    return py::reinterpret_borrow<py::dict>(value);
}

py::tuple sequence(py::handle value, const char* name) {
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
        raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PySequence")));
    PyObject* items = PySequence_Tuple(value.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

}  // namespace args

// ------------------------------------------------------------------ class rules
int no_constructor_init(PyObject* self, PyObject*, PyObject*) {
    // type_name of the instance's type: the class the user called.
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type_name(self).c_str());
    return -1;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", class_name(type).c_str());
    return nullptr;
}

namespace {

// Cls.__new__ of a class without a constructor, bound to the class. Python finds
// __new__ in the type's dictionary, not in tp_new, so the refusal must be there too.
PyObject* refusing_new(PyObject* cls, PyObject* args, PyObject*) {
    PyObject* target = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : cls;
    if (!PyType_Check(target) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(target), reinterpret_cast<PyTypeObject*>(cls)))
        target = cls;
    return no_constructor_new(reinterpret_cast<PyTypeObject*>(target), nullptr, nullptr);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
PyMethodDef g_refusing_new = {"__new__", reinterpret_cast<PyCFunction>(refusing_new), METH_VARARGS | METH_KEYWORDS,
                              "__new__($type, *args, **kwargs)\n--\n\n"
                              "Create and return a new object.  See help(type) for accurate signature."};
#pragma GCC diagnostic pop

void set_type_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    // Straight into the dictionary: setattr on the type would also rewrite tp_new.
    if (PyDict_SetItemString(type->tp_dict, name, value) < 0) throw py::error_already_set();
    PyType_Modified(type);
}

PyTypeObject* instance_base() { return reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base); }

// Whether the class or a registered base defines __init__. pybind11 gives every class
// a slot wrapper of its own tp_init, which only refuses; a constructor is a method.
bool has_constructor(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (base == instance_base() || base == &PyBaseObject_Type) return false;
        PyObject* init = PyDict_GetItemString(base->tp_dict, "__init__");
        if (init != nullptr && Py_TYPE(init) != &PyWrapperDescr_Type) return true;
    }
    return false;
}

}  // namespace

void forbid_constructor(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = no_constructor_new;
    type->tp_init = no_constructor_init;
    auto refusal = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g_refusing_new, cls.ptr(), nullptr));
    if (!refusal) throw py::error_already_set();
    set_type_attribute(type, "__new__", refusal.ptr());
}

const py::detail::type_info* apply_construction_rule(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const py::detail::type_info* registration = py::detail::get_type_info(type);
    if (registration == nullptr || registration->type != type) return nullptr;
    if (!has_constructor(type)) {
        forbid_constructor(cls);
        return nullptr;
    }
    // Under a registered base without a constructor the class inherited its refusal.
    if (type->tp_new == no_constructor_new) {
        type->tp_new = instance_base()->tp_new;
        if (PyObject* allocate = PyDict_GetItemString(instance_base()->tp_dict, "__new__"))
            set_type_attribute(type, "__new__", allocate);
    }
    return registration;
}

bool refuse_unbuilt(PyObject* self, const py::detail::type_info* registration) noexcept {
    if (!PyObject_TypeCheck(self, registration->type)) return false;  // pybind11 refuses the argument itself
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder value = instance->get_value_and_holder(registration, false);
    if (value && value.value_ptr() != nullptr) return false;
    const char* full = Py_TYPE(self)->tp_name;
    const char* dot = std::strrchr(full, '.');
    const char* name = dot == nullptr ? full : dot + 1;
    PyErr_Format(PyExc_TypeError, "%s object is not initialised: create it by calling %s()", name, name);
    return true;
}

// ------------------------------------------------------------------ interruptible work

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace detail {

namespace {
// How often a thread waiting for native work runs the signal handlers: short enough
// that Ctrl-C feels immediate, long enough to cost nothing measurable.
constexpr std::chrono::milliseconds kSignalPollInterval{50};

// How long each side of a handover looks for the other before it sleeps: a short call
// ends, and the next call of a loop starts, well within it, sparing both the wake-ups.
constexpr std::chrono::microseconds kHandoverSpin{50};

// Whether `ready()` held, looked at until `kHandoverSpin` has passed.
template <class Ready>
bool spin_until(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + kHandoverSpin;
    do {
        if (ready()) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

// A thread that runs interruptible work, one job at a time, kept for the next call once
// a job ends: starting a thread per call costs tens of microseconds, as much as a whole
// short filter, and a new thread's first parallel loop costs more again.
class Runner {
public:
    Runner() : thread_([this] { serve(); }) { thread_.detach(); }

    void start(const std::function<void()>* job) {
        done_.store(false, std::memory_order_relaxed);
        {
            // Under the lock, so that the runner cannot miss it between its look and its sleep.
            const std::lock_guard lock(mutex_);
            job_.store(job, std::memory_order_release);
        }
        changed_.notify_all();
    }
    // Whether the job ended within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) {
        const auto ended = [&] { return done_.load(std::memory_order_acquire); };
        if (spin_until(ended)) return true;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, ended);
    }

private:
    [[noreturn]] void serve() {
        for (;;) {
            const std::function<void()>* job = nullptr;
            const auto given = [&] { return (job = job_.load(std::memory_order_acquire)) != nullptr; };
            if (!spin_until(given)) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, given);
            }
            (*job)();  // catches everything itself
            job_.store(nullptr, std::memory_order_relaxed);
            {
                const std::lock_guard lock(mutex_);
                done_.store(true, std::memory_order_release);
            }
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<const std::function<void()>*> job_{nullptr};  // the job to run, until it ends
    std::atomic<bool> done_{false};                          // the last job started has ended
    std::thread thread_;                                     // detached; serves until the process ends
};

// The runners no call is using. Runners are never destroyed: their threads live as long
// as the process.
class IdleRunners {
public:
    IdleRunners() {
        // A forked child has none of the parent's threads, so it must not reuse their
        // runners; and the list's lock must not be copied held.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                           instance().idle_.clear();
                           instance().mutex_.unlock();
                       });
    }

    static IdleRunners& instance() {
        static IdleRunners* const runners = new IdleRunners;
        return *runners;
    }

    // An idle runner, a new one, or null when no thread can be started.
    Runner* take() noexcept {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Runner* runner = idle_.back();
                idle_.pop_back();
                return runner;
            }
        }
        try {
            return new Runner;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    void give_back(Runner* runner) noexcept {
        const std::lock_guard lock(mutex_);
        try {
            idle_.push_back(runner);
        } catch (const std::bad_alloc&) {
            // Left idle for good; its thread only sleeps.
        }
    }

private:
    std::mutex mutex_;
    std::vector<Runner*> idle_;
};
}  // namespace

void run_polling_signals(const std::function<void()>& body) {
    stop::Flag flag;
    std::exception_ptr failure;
    const std::function<void()> run = [&] {
        try {
            const stop::Scope scope(&flag);
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    bool interrupted = false;

    PyThreadState* state = PyEval_SaveThread();
    Runner* runner = IdleRunners::instance().take();
    if (runner == nullptr) {
        run();  // no thread to spare: the work runs here, out of reach of Ctrl-C
    } else {
        runner->start(&run);
        while (!runner->wait_for(kSignalPollInterval)) {
            if (interrupted) continue;  // the handler's exception is pending; wait for the work
            PyEval_RestoreThread(state);
            interrupted = PyErr_CheckSignals() != 0;
            state = PyEval_SaveThread();
            if (interrupted) flag.request();
        }
        IdleRunners::instance().give_back(runner);
    }
    PyEval_RestoreThread(state);
    if (interrupted) throw py::error_already_set();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// ------------------------------------------------------------------ borrow guard

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
    if (flag.readers_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag.readers_ = -1;
}

BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(flag) {
    if (flag.readers_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag.readers_;
}

}  // namespace vornak::bindings
