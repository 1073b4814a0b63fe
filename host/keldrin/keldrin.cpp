// Reference host: just enough of a pipeline engine to load and run the ops of
// quorvel in tests and in the demo. Not part of the quorvel package.
#include "pipeline.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Registration order matters to callers, and there are only a handful of ops.
std::vector<std::pair<std::string, pipeline::op_function>> g_ops;

void register_op(const char *name, pipeline::op_function op) {
    g_ops.emplace_back(name, op);
}

std::vector<std::string> registered_ops() {
    std::vector<std::string> names;
    names.reserve(g_ops.size());
    for (const auto &entry : g_ops) {
        names.push_back(entry.first);
    }
    return names;
}

pipeline::op_function find_op(const std::string &name) {
    for (const auto &[op_name, op] : g_ops) {
        if (op_name == name) {
            return op;
        }
    }
    throw py::key_error(name);
}

// The name as written in source: libstdc++'s inline ABI namespace is dropped.
std::string demangled_name(const std::type_info &type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> raw(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && raw ? raw.get() : type.name();
    constexpr std::string_view abi_namespace = "__cxx11::";
    for (auto at = name.find(abi_namespace); at != std::string::npos;
         at = name.find(abi_namespace)) {
        name.erase(at, abi_namespace.size());
    }
    // std::throw_with_nested throws a type of the library's that wraps the one
    // the op named.
    constexpr std::string_view nested_wrapper = "std::_Nested_exception<";
    if (name.starts_with(nested_wrapper) && name.ends_with('>')) {
        name = name.substr(nested_wrapper.size(), name.size() - nested_wrapper.size() - 1);
    }
    return name;
}

// Created once and never freed: it must outlive every module that raised it.
PyObject *g_op_error = nullptr;

// what() is bytes: those that are not UTF-8 are kept as \xNN escapes, so that
// the op's failure is what the caller sees, not a decoding error.
py::str message_of(const std::exception &error) {
    const char *what = error.what();
    PyObject *text =
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// DuckDB's exceptions carry their type and text as a JSON object; people read
// them as the duckdb package shows them: "IO Error: Could not set lock …".
py::str readable(const py::str &what) {
    try {
        const py::object parsed = py::module_::import("json").attr("loads")(what);
        if (py::isinstance<py::dict>(parsed)) {
            const auto fields = py::reinterpret_borrow<py::dict>(parsed);
            if (fields.contains("exception_type") && fields.contains("exception_message")) {
                return py::str("{} Error: {}")
                    .format(fields["exception_type"], fields["exception_message"]);
            }
        }
    } catch (const py::error_already_set &) { // not JSON: the text as it is
    }
    return what;
}

py::object op_error(const std::string &op_name, const std::exception &error);

// What an exception nested in `error` (std::throw_with_nested) says, as Python
// shows a cause: a system error as OSError with its errno, anything else as
// an OpError of its own. None when nothing is nested.
py::object nested_cause(const std::string &op_name, const std::exception &error) {
    const auto *const nested = dynamic_cast<const std::nested_exception *>(&error);
    if (nested == nullptr || !nested->nested_ptr()) {
        return py::none();
    }
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::system_error &inner) {
        return py::reinterpret_borrow<py::object>(PyExc_OSError)(inner.code().value(),
                                                                 message_of(inner));
    } catch (const std::exception &inner) {
        return op_error(op_name, inner);
    } catch (...) {
    }
    return py::none();
}

py::object op_error(const std::string &op_name, const std::exception &error) {
    const py::str what = message_of(error);
    py::object exc = py::reinterpret_borrow<py::object>(g_op_error)(readable(what));
    exc.attr("what") = what;
    exc.attr("op") = op_name;
    exc.attr("cpp_type") = demangled_name(typeid(error));
    if (py::object cause = nested_cause(op_name, error); !cause.is_none()) {
        PyException_SetCause(exc.ptr(), cause.release().ptr());
    }
    return exc;
}

[[noreturn]] void raise_op_error(const std::string &op_name, const std::exception &error) {
    const py::object exc = op_error(op_name, error);
    PyErr_SetObject(g_op_error, exc.ptr());
    throw py::error_already_set();
}

void run_op(const std::string &name, const py::dict &payload) {
    const pipeline::op_function op = find_op(name);
    pipeline::Data data{payload};
    try {
        op(data);
    } catch (py::error_already_set &) {
        throw; // the op's Python exception, as it is
    } catch (const std::exception &error) {
        raise_op_error(name, error);
    }
}

} // namespace

PYBIND11_MODULE(keldrin, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Reference pipeline host for quorvel's ops (test and demo fixture)";

    g_op_error = PyErr_NewExceptionWithDoc(
        "keldrin.OpError",
        "An op failed with a C++ exception (attributes: op, cpp_type, what; an exception "
        "nested in it is the cause).",
        PyExc_Exception, nullptr);
    if (g_op_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("OpError") = py::reinterpret_borrow<py::object>(g_op_error);

    m.attr("_register_op_capsule") =
        py::capsule(reinterpret_cast<void *>(&register_op), pipeline::register_op_capsule_name);
    m.def("registered_ops", &registered_ops, "Names of the registered ops, in registration order");
    m.def("run_op", &run_op, "Run the op `name` on `payload`, which it updates in place",
          py::arg("name"), py::arg("payload"));
}
