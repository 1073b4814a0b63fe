// DuckDB ops for the keldrin host: checkpoint a pipeline step into a database
// file, and run the payload's SQL steps on that file. What is in a file
// (checkpoint_rows), how a call reaches it (database_access), the engine that
// checkpoints share (checkpoint_engine) and DuckDB's errors (duckdb_errors)
// each have a file of their own; this one reads and writes the payload.
#include "checkpoint_rows.hpp"
#include "database_access.hpp"
#include "database_rules.hpp"
#include "duckdb_errors.hpp"
#include "host_registration.hpp"
#include "payload.hpp"
#include "pipeline.hpp"
#include "samples.hpp"
#include "sealed_metadata.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <pybind11/warnings.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace files = quorvel::files;
namespace sarnovy = quorvel::sarnovy;

namespace {

namespace rules = quorvel::sarnovy::rules;

using rules::checkpoint_op;
using rules::sql_op;

using quorvel::ops::payload_of;
using quorvel::ops::require_key;

std::string get_str_or(py::dict payload, const char *key, const std::string &fallback) {
    return payload.contains(key) ? payload[key].cast<std::string>() : fallback;
}

// Refuses, before DuckDB sees it, a path that cannot name a database file: an
// empty one (DuckDB would quietly use memory), one with a NUL (DuckDB and the
// system would end it there and use another file), and one that names
// something other than a regular file (a FIFO would block for good).
void require_database_path(const std::string &path, std::string_view op) {
    const std::string prefix = std::string(op) + ": payload['duckdb_path'] ";
    if (path.empty()) {
        throw std::runtime_error(prefix + "must not be empty");
    }
    if (path.find('\0') != std::string::npos) {
        throw std::runtime_error(prefix + "must not contain a NUL character");
    }
    if (struct stat status{}; ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw std::runtime_error(prefix + "is not a regular file: " + path);
    }
}

constexpr double default_timeout_seconds = 5.0;
// About a century: long enough to mean "wait", short enough for the clock.
constexpr double longest_timeout_seconds = 3e9;

// How long to wait for another holder of the file: "duckdb_timeout" seconds
// (an int or a float), else 5; 0 tries once.
files::Deadline deadline_from(const py::dict &payload, std::string_view op) {
    double seconds = default_timeout_seconds;
    if (payload.contains("duckdb_timeout")) {
        const py::object value = payload["duckdb_timeout"];
        PyObject *const raw = value.ptr();
        const bool number = PyFloat_Check(raw) || (PyIndex_Check(raw) && !PyBool_Check(raw));
        seconds = number ? PyFloat_AsDouble(raw) : -1.0;
        if (PyErr_Occurred()) { // an int too large for a double
            PyErr_Clear();
            seconds = -1.0;
        }
        if (!std::isfinite(seconds) || seconds < 0) {
            throw std::invalid_argument(std::string(op) +
                                        ": payload['duckdb_timeout'] must be a number of "
                                        "seconds >= 0");
        }
    }
    const std::chrono::duration<double> wait(std::min(seconds, longest_timeout_seconds));
    return files::Clock::now() + std::chrono::duration_cast<files::Clock::duration>(wait);
}

// Every occurrence of `placeholder`, left to right; inserted text is not searched again.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// Byte-wise, so a table name is ASCII whatever the run id holds: é becomes "__".
std::string sanitize_identifier(const std::string &text) {
    std::string safe = text;
    std::ranges::replace_if(
        safe, [](char c) { return rules::identifier_bytes.find(c) == std::string_view::npos; },
        rules::identifier_stand_in);
    return safe.empty() ? std::string(rules::empty_identifier) : safe;
}

void duckdb_sql_cpp(pipeline::Data &data) {
    py::dict payload = payload_of(data);
    for (const char *key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        require_key(payload, key, sql_op);
    }
    const auto path = payload["duckdb_path"].cast<std::string>();
    const auto in_table = payload["data_table"].cast<std::string>();
    const auto sql = payload["sql"].cast<std::string>();
    const auto out_table = payload["out_table"].cast<std::string>();
    require_database_path(path, sql_op);
    // Decoded before the query runs: a name that cannot become the payload's
    // "data_table" must not leave a table behind.
    const py::str next_data_table(out_table);

    const std::string query =
        replace_all(replace_all(sql, "{in_table}", in_table), "{out_table}", out_table);
    // DuckDB would end the text at the NUL and run the rest as if it were all.
    if (query.find('\0') != std::string::npos) {
        throw std::runtime_error(std::string(sql_op) +
                                 ": the SQL text must not contain a NUL character");
    }
    // DuckDB takes the text as it is: a name that is not UTF-8 would enter its
    // catalog and leave the file unreadable to other clients. Decoding it raises
    // UnicodeDecodeError, as for "out_table".
    static_cast<void>(py::str(query));
    const files::Deadline deadline = deadline_from(payload, sql_op);

    sarnovy::with_database(
        path, deadline,
        [&](duckdb::Connection &connection) {
            sarnovy::throw_if_failed(*connection.Query(query), sql_op);
        },
        sarnovy::open_own_instance, sarnovy::Rerun::refused, sql_op);
    payload["data_table"] = next_data_table;
    data.payload = payload;
}

// "values" as samples: absent or None is none; anything else must convert.
std::vector<double> checkpoint_samples(const py::dict &payload) {
    if (!payload.contains("values")) {
        return {};
    }
    const py::object values = payload["values"];
    if (values.is_none()) {
        return {};
    }
    auto samples = quorvel::ops::convert_samples(values);
    if (!samples) {
        throw std::runtime_error(std::string(checkpoint_op) +
                                 ": payload['values'] must be a list of numbers");
    }
    return std::move(*samples);
}

// Taken once, when the module loads: an import on every call could wait for
// good in a child forked while another thread held the import lock.
const py::object &json_dumps() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> dumps;
    return dumps
        .call_once_and_store_result([] { return py::module_::import("json").attr("dumps"); })
        .get_stored();
}

// json.dumps of the payload without "values", keys in insertion order.
std::string payload_json(const py::dict &payload) {
    const py::dict snapshot = py::reinterpret_steal<py::dict>(PyDict_Copy(payload.ptr()));
    if (!snapshot) {
        throw py::error_already_set();
    }
    snapshot.attr("pop")("values", py::none());
    return json_dumps()(snapshot).cast<std::string>();
}

void duckdb_checkpoint_cpp(pipeline::Data &data) {
    py::dict payload = payload_of(data);
    require_key(payload, "run_id", checkpoint_op);

    sarnovy::Checkpoint checkpoint;
    checkpoint.run_id = payload["run_id"].cast<std::string>();
    checkpoint.step = get_str_or(payload, "step", "C");
    checkpoint.path = get_str_or(payload, "duckdb_path", "work.duckdb");
    if (payload.contains("sample_id")) {
        checkpoint.sample_id = payload["sample_id"].cast<std::int64_t>();
    }
    require_database_path(checkpoint.path, checkpoint_op);
    checkpoint.table = std::string(rules::data_table_prefix) + "_" +
                       sanitize_identifier(checkpoint.run_id) + "_" +
                       sanitize_identifier(checkpoint.step);
    checkpoint.samples = checkpoint_samples(payload);
    // Everything that can fail on the Python side fails before the file is touched.
    checkpoint.payload_json = payload_json(payload);
    const files::Deadline deadline = deadline_from(payload, checkpoint_op);

    // Once the commit has landed, the call succeeds: what comes after it (a
    // fold, the detach) cannot take the rows back out of the file.
    sarnovy::with_database(
        checkpoint.path, deadline,
        [&](duckdb::Connection &connection) {
            const std::uintmax_t wal_before = sarnovy::wal_size(checkpoint.path);
            sarnovy::write_checkpoint(connection, checkpoint, checkpoint_op);
            sarnovy::fold_wal_when_due(connection, checkpoint.path, checkpoint.table, wal_before);
        },
        sarnovy::attached_to_engine, sarnovy::Rerun::allowed, checkpoint_op);

    payload["duckdb_path"] = py::str(checkpoint.path);
    payload["data_table"] = py::str(checkpoint.table);
    payload.attr("pop")("values", py::none());
    data.payload = payload;
}

} // namespace

PYBIND11_MODULE(_sarnovy, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ DuckDB ops for quorvel (register_cpp_op via capsule)";
    static_cast<void>(json_dumps());
    if (!sarnovy::folds_sealed) {
        const std::string unsealed =
            std::string("quorvel's DuckDB ops were built without the seal of their folds, "
                        "for DuckDB ") +
            duckdb::DuckDB::LibraryVersion() +
            ": a kill during a fold (a checkpoint, the SQL op's close) can leave a database "
            "file unreadable";
        py::warnings::warn(unsealed.c_str(), PyExc_RuntimeWarning, 1);
    }

    const pipeline::register_op_function register_op = quorvel::ops::host_register_function();
    register_op(checkpoint_op, &duckdb_checkpoint_cpp);
    register_op(sql_op, &duckdb_sql_cpp);
}
