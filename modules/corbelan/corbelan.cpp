// Windowing, averaging and CSV ops for the host pipeline engine `keldrin`.
#include "host_registration.hpp"
#include "pipeline.hpp"
#include "samples.hpp"
#include "velmira.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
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
// no half line behind. Every name is converted before any cell is formed.
CsvLines csv_lines(const py::dict &row) {
    std::vector<std::string> names;
    names.reserve(row.size());
    for (const auto &[key, unused] : row) {
        names.push_back(key.cast<std::string>());
    }
    CsvLines lines;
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

// ---- the locked append -----------------------------------------------------
//
// Appenders of this package serialise on an exclusive flock of the file: the
// header decision, the write and the undo of a failed write all see the file
// as no other of them can change it.

struct OpenFile {
    int fd = -1;
    bool readable = false; // a write-only file cannot show its last byte

    OpenFile() = default;
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Closes now and reports whether the system took the bytes.
    bool close() { return ::close(std::exchange(fd, -1)) == 0 || errno == EINTR; }
};

[[noreturn]] void throw_open_failed(const std::filesystem::path &path) {
    throw std::runtime_error("csv_sink_op: failed to open file: " + path.string());
}

[[noreturn]] void throw_write_failed(const std::filesystem::path &path) {
    throw std::runtime_error("csv_sink_op: failed to write file: " + path.string());
}

// Why a path cannot take the row, reported as the status and size queries
// report it: a directory in the way or an unreadable folder throw
// std::filesystem::filesystem_error.
[[noreturn]] void throw_unusable(const std::filesystem::path &path) {
    if (std::filesystem::exists(path)) {
        std::filesystem::file_size(path);
    }
    throw_open_failed(path);
}

// O_NONBLOCK: a FIFO without a reader must fail, not hang with the GIL held.
int open_append(const std::filesystem::path &path, int access) {
    return ::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
}

void open_for_append(const std::filesystem::path &path, OpenFile &file) {
    file.fd = open_append(path, O_RDWR);
    if (file.fd < 0 && errno == ENOENT && !path.parent_path().empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        file.fd = open_append(path, O_RDWR);
    }
    file.readable = file.fd >= 0;
    if (file.fd < 0 && errno == EACCES) {
        file.fd = open_append(path, O_WRONLY);
    }
    if (file.fd < 0) {
        throw_unusable(path);
    }
}

void lock_exclusive(const OpenFile &file, const std::filesystem::path &path) {
    while (::flock(file.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_write_failed(path);
        }
    }
}

// A writer that died mid-row (or a tool that wrote no final line break) left
// the file without "\n" at its end: the new text then starts a line of its own.
bool ends_mid_line(const OpenFile &file, off_t size) {
    if (size == 0 || !file.readable) {
        return false;
    }
    char last = '\n';
    return ::pread(file.fd, &last, 1, size - 1) == 1 && last != '\n';
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Appends the row, with the header when the file is empty. A failed write takes
// back exactly this call's bytes: the file is cut to the size seen under the
// lock, never removed.
void append_row(const std::filesystem::path &path, const CsvLines &lines) {
    OpenFile file;
    open_for_append(path, file);
    lock_exclusive(file, path);
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) {
        throw_write_failed(path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw_unusable(path);
    }
    const off_t size = status.st_size;
    const std::string text = size == 0                   ? lines.header + lines.data
                             : ends_mid_line(file, size) ? '\n' + lines.data
                                                         : lines.data;
    if (!write_all(file.fd, text)) {
        static_cast<void>(::ftruncate(file.fd, size));
        throw_write_failed(path);
    }
    if (!file.close()) {
        throw_write_failed(path);
    }
}

void csv_sink_op(pipeline::Data &data) {
    const py::dict payload = payload_of(data);
    const std::string destination = destination_from(payload);
    // Formed first: a destination that cannot be decoded fails before any write.
    const py::str status("handled via " + destination);

    if (destination.starts_with(csv_scheme)) {
        if (const py::dict row = row_from(payload); !row.empty()) {
            const std::filesystem::path path = destination.substr(csv_scheme.size());
            const CsvLines lines = csv_lines(row);
            // The system ends a path at its first NUL: the rest would name another file.
            if (path.native().find('\0') != std::string::npos) {
                throw std::runtime_error("csv_sink_op: failed to open file: " +
                                         with_nul_shown(path.native()));
            }
            append_row(path, lines);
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
