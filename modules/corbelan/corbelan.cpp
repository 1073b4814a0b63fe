// Windowing, averaging and CSV ops for the host pipeline engine `keldrin`.
#include "host_registration.hpp"
#include "pipeline.hpp"
#include "samples.hpp"
#include "velmira.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---- payload helpers -------------------------------------------------------

// Lenient: anything that is not a collection of numbers or a number is no
// samples. Only Python errors raised by `value` itself propagate.
std::vector<double> to_double_list(const py::handle &value) {
    if (!value || value.is_none()) {
        return {};
    }
    return quorvel::ops::convert_samples(value).value_or(std::vector<double>{});
}

bool has_key(const py::dict &payload, const char *key) {
    const int found = PyDict_Contains(payload.ptr(), py::str(key).ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// The first key present decides, whatever its value converts to.
std::vector<double> values_from_payload(py::dict payload,
                                        std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        if (has_key(payload, key)) {
            return to_double_list(payload[key]);
        }
    }
    return {};
}

py::dict payload_of(const pipeline::Data &data) {
    return py::reinterpret_borrow<py::dict>(data.payload);
}

// ---- "fifo_window_buffer" --------------------------------------------------

// A value that is no 32-bit integer (a float, a str, None, out of range) means
// no limit, as does a negative one.
std::size_t window_size_from(const py::dict &payload) {
    try {
        for (const char *key : {"windowSize", "window_size"}) {
            if (has_key(payload, key)) {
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
        has_key(payload, "fifoId") ? payload["fifoId"].cast<std::string>() : "default";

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
        if (has_key(payload, key)) {
            return payload[key].cast<std::string>();
        }
    }
    return "arithmetic";
}

void average_op(pipeline::Data &data) {
    const py::dict payload = payload_of(data);
    std::vector<double> samples = values_from_payload(payload, {"window", "values"});
    if (samples.empty() && has_key(payload, "data")) {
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
    if (has_key(payload, "handleUri")) {
        return payload["handleUri"].cast<std::string>();
    }
    if (has_key(payload, "handle")) {
        return payload["handle"].cast<std::string>();
    }
    if (has_key(payload, "csvPath")) {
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
        if (has_key(payload, key)) {
            if (std::optional<py::dict> row = as_dict(payload[key])) {
                return *std::move(row);
            }
        }
    }
    py::dict row;
    if (has_key(payload, "data")) {
        row["value"] = payload["data"];
    } else if (has_key(payload, "mean")) {
        row["mean"] = payload["mean"];
        if (has_key(payload, "se")) {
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

struct CsvLines {
    std::string header;
    std::string data;
};

// Formed whole before the file is touched: a name or cell that fails leaves
// no half line behind.
CsvLines csv_lines(const py::dict &row) {
    CsvLines lines;
    bool first = true;
    for (const auto &[key, unused] : row) {
        // The value is looked up again by the name as text: a bytes key fails.
        const std::string name = key.cast<std::string>();
        const std::string cell = py::str(row[py::str(name)]).cast<std::string>();
        if (!first) {
            lines.header += ',';
            lines.data += ',';
        }
        first = false;
        append_field(lines.header, name);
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

// Appends `text` whole or not at all: after a failed write the file is cut back
// to its earlier size (or removed if this call created it).
void append_whole(const std::filesystem::path &path, std::optional<std::uintmax_t> size_before,
                  const std::string &text) {
    std::ofstream file(path, std::ios::out | std::ios::app);
    if (!file.is_open()) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path.string());
    }
    file << text;
    file.close();
    if (!file.fail()) {
        return;
    }
    std::error_code ignored;
    if (size_before) {
        std::filesystem::resize_file(path, *size_before, ignored);
    } else {
        std::filesystem::remove(path, ignored);
    }
    throw std::runtime_error("csv_sink_op: failed to write file: " + path.string());
}

void csv_sink_op(pipeline::Data &data) {
    const py::dict payload = payload_of(data);
    const std::string destination = destination_from(payload);
    // Formed first: a destination that cannot be decoded fails before any write.
    const py::str status("handled via " + destination);

    if (destination.starts_with(csv_scheme)) {
        if (const py::dict row = row_from(payload); !row.empty()) {
            namespace fs = std::filesystem;
            const fs::path path = destination.substr(csv_scheme.size());
            const CsvLines lines = csv_lines(row);
            // The system ends a path at its first NUL: the rest would name another file.
            if (path.native().find('\0') != std::string::npos) {
                throw std::runtime_error("csv_sink_op: failed to open file: " +
                                         with_nul_shown(path.native()));
            }
            std::error_code ignored;
            fs::create_directories(path.parent_path(), ignored);
            const std::optional<std::uintmax_t> size_before =
                fs::exists(path) ? std::optional(fs::file_size(path)) : std::nullopt;
            append_whole(path, size_before,
                         size_before.value_or(0) == 0 ? lines.header + lines.data : lines.data);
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
