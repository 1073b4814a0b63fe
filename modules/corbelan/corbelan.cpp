// Windowing, averaging and CSV ops for the host pipeline engine `keldrin`.
#include "csv_append.hpp"
#include "gil_wait.hpp"
#include "host_registration.hpp"
#include "payload.hpp"
#include "pipeline.hpp"
#include "samples.hpp"
#include "velmira.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace files = quorvel::files;

namespace {

using quorvel::ops::payload_of;

// ---- payload helpers -------------------------------------------------------

// Lenient: anything that is not a collection of numbers or a number is no
// samples. Only Python errors raised by `value` itself propagate.
std::vector<double> to_double_list(const py::handle &value) {
    if (!value || value.is_none()) {
        return {};
    }
    return quorvel::ops::convert_samples(value).value_or(std::vector<double>{});
}

// The first key present decides, whatever its value converts to.
std::vector<double> values_from_payload(py::dict payload,
                                        std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        if (payload.contains(key)) {
            return to_double_list(payload[key]);
        }
    }
    return {};
}

// ---- "fifo_window_buffer" --------------------------------------------------

// A value that is no 32-bit integer (a float, a str, None, out of range) means
// no limit, as does a negative one.
std::size_t window_size_from(const py::dict &payload) {
    try {
        for (const char *key : {"windowSize", "window_size"}) {
            if (payload.contains(key)) {
                return static_cast<std::size_t>(std::max(payload[key].cast<int>(), 0));
            }
        }
    } catch (const py::cast_error &) {
    }
    return 0;
}

void fifo_window_buffer_op(pipeline::Data &data) {
    const py::dict payload = payload_of(data);
    const std::vector<double> chunk =
        values_from_payload(payload, {"sampleChunk", "values", "data"});
    const std::size_t window_size = window_size_from(payload);
    const std::string fifo_id =
        payload.contains("fifoId") ? payload["fifoId"].cast<std::string>() : "default";

    const std::vector<double> window = quorvel::fifo_window_buffer(chunk, window_size, fifo_id);

    py::list published(window.size());
    for (std::size_t i = 0; i < window.size(); ++i) {
        // Straight into the new list, which takes the reference: an item
        // accessor would set, reference and release each float once more.
        PyList_SET_ITEM(published.ptr(), static_cast<Py_ssize_t>(i),
                        py::float_(window[i]).release().ptr());
    }
    payload["window"] = published;
}

// ---- "average" -------------------------------------------------------------

std::string method_from(const py::dict &payload) {
    for (const char *key : {"averageMethod", "mode"}) {
        if (payload.contains(key)) {
            return payload[key].cast<std::string>();
        }
    }
    return std::string(quorvel::arithmetic_method);
}

void average_op(pipeline::Data &data) {
    const py::dict payload = payload_of(data);
    std::vector<double> samples = values_from_payload(payload, {"window", "values"});
    if (samples.empty() && payload.contains("data")) {
        samples = to_double_list(payload["data"]);
    }
    const std::string method = method_from(payload);

    const quorvel::AverageResult result = quorvel::average(samples, method, nullptr);

    const py::float_ mean(result.mean);
    const py::float_ standard_error(result.standard_error);
    py::dict stats;
    stats["mean"] = mean;
    stats["se"] = standard_error;
    stats["standardError"] = standard_error;
    payload["stats"] = stats;
    payload["mean"] = mean;
    payload["se"] = standard_error;
    payload["standardError"] = standard_error;
}

// ---- "csv_sink" ------------------------------------------------------------

constexpr std::string_view csv_scheme = "csv://";

std::string destination_from(const py::dict &payload) {
    if (payload.contains("handleUri")) {
        return payload["handleUri"].cast<std::string>();
    }
    if (payload.contains("handle")) {
        return payload["handle"].cast<std::string>();
    }
    if (payload.contains("csvPath")) {
        return std::string(csv_scheme) + payload["csvPath"].cast<std::string>();
    }
    return {};
}

// A dict is used as it is; anything else goes through dict(). A value that
// does not convert gives no row.
std::optional<py::dict> as_dict(const py::handle &value) {
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    PyObject *converted =
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr());
    if (converted == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::dict>(converted);
}

py::dict row_from(const py::dict &payload) {
    for (const char *key : {"data", "stats"}) {
        if (payload.contains(key)) {
            if (std::optional<py::dict> row = as_dict(payload[key])) {
                return *std::move(row);
            }
        }
    }
    py::dict row;
    if (payload.contains("data")) {
        row["value"] = payload["data"];
    } else if (payload.contains("mean")) {
        row["mean"] = payload["mean"];
        if (payload.contains("se")) {
            row["se"] = payload["se"];
        }
    }
    return row;
}

// Minimal quoting: only a field that would split the record or break the line
// is enclosed, so numbers and plain names stay byte for byte.
void append_field(std::string &line, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        line += field;
        return;
    }
    line += '"';
    for (const char c : field) {
        line += c;
        if (c == '"') {
            line += '"';
        }
    }
    line += '"';
}

// Formed whole before the file is touched: a name or cell that fails leaves
// no half line behind. Every name is converted before any cell is formed.
files::CsvLines csv_lines(const py::dict &row) {
    std::vector<std::string> names;
    names.reserve(row.size());
    for (const auto &[key, unused] : row) {
        names.push_back(key.cast<std::string>());
    }
    files::CsvLines lines;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The value is looked up again by the name as text: a bytes key fails.
        const std::string cell = py::str(row[py::str(names[i])]).cast<std::string>();
        if (i > 0) {
            lines.header += ',';
            lines.data += ',';
        }
        append_field(lines.header, names[i]);
        append_field(lines.data, cell);
    }
    lines.header += '\n';
    lines.data += '\n';
    return lines;
}

// An exception's text ends at its first NUL, so a NUL is shown as \0.
std::string with_nul_shown(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    }
    return shown;
}

// The file library's error in the op's words: the step, the path, the reason.
void append_row(const std::filesystem::path &path, const py::dict &row) {
    const files::CsvLines lines = csv_lines(row);
    try {
        // Another appender's lock is waited for without the GIL; Ctrl-C ends the wait.
        files::append_csv_row(path, lines, &quorvel::ops::pause_without_gil);
    } catch (const files::AppendError &error) {
        if (error.step == files::AppendError::Step::open) {
            // Callers match this text: the system's reason goes beside it.
            std::throw_with_nested(
                std::runtime_error("csv_sink_op: failed to open file: " + path.string()));
        }
        throw std::runtime_error("csv_sink_op: failed to write file: " + path.string() + ": " +
                                 error.code().message() + error.detail);
    } catch (const std::invalid_argument &) { // a NUL: the system would end the path there
        throw std::runtime_error("csv_sink_op: failed to open file: " +
                                 with_nul_shown(path.native()));
    }
}

void csv_sink_op(pipeline::Data &data) {
    const py::dict payload = payload_of(data);
    const std::string destination = destination_from(payload);
    // Formed first: a destination that cannot be decoded fails before any write.
    const py::str status("handled via " + destination);

    if (destination.starts_with(csv_scheme)) {
        if (const py::dict row = row_from(payload); !row.empty()) {
            append_row(destination.substr(csv_scheme.size()), row);
        }
    }
    payload["status"] = status;
}

} // namespace

PYBIND11_MODULE(_corbelan, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ keldrin ops for quorvel (register_cpp_op via capsule)";

    const pipeline::register_op_function register_op = quorvel::ops::host_register_function();
    register_op("fifo_window_buffer", &fifo_window_buffer_op);
    register_op("average", &average_op);
    register_op("csv_sink", &csv_sink_op);
}
