// DuckDB ops for the keldrin host: checkpoint a pipeline step into a database
// file, and run the payload's SQL steps on that file.
#include "host_registration.hpp"
#include "pipeline.hpp"
#include "samples.hpp"

#include <duckdb.hpp>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The host's own payload dict: a new reference to it, never a copy.
py::dict payload_of(const pipeline::Data &data) {
    if (!py::isinstance<py::dict>(data.payload)) {
        throw py::cast_error("the payload must be a dict");
    }
    return py::reinterpret_borrow<py::dict>(data.payload);
}

void require_key(const py::dict &payload, const char *key, std::string_view op) {
    if (!payload.contains(key)) {
        throw std::runtime_error(std::string(op) + " requires payload['" + key + "']");
    }
}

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
    static const std::regex unsafe("[^A-Za-z0-9_]", std::regex::ECMAScript);
    std::string safe = std::regex_replace(text, unsafe, "_");
    return safe.empty() ? "table" : safe;
}

template <typename Result>
void throw_if_failed(Result &result, std::string_view op) {
    if (result.HasError()) {
        throw std::runtime_error(std::string(op) + " failed: " + result.GetError());
    }
}

void execute(duckdb::Connection &connection, const std::string &sql, std::string_view op) {
    throw_if_failed(*connection.Query(sql), op);
}

// Rolls back unless committed, so a failed checkpoint leaves nothing of its own behind.
class Transaction {
  public:
    explicit Transaction(duckdb::Connection &connection) : connection_(connection) {
        execute(connection_, "BEGIN TRANSACTION", op_name);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() {
        if (!committed_) {
            try {
                connection_.Query("ROLLBACK");
            } catch (...) { // closing the connection rolls back as well
            }
        }
    }
    void commit() {
        execute(connection_, "COMMIT", op_name);
        committed_ = true;
    }

  private:
    static constexpr std::string_view op_name = "duckdb_checkpoint_cpp";
    duckdb::Connection &connection_;
    bool committed_ = false;
};

// ---- database files ----------------------------------------------------------
//
// A database that does not exist yet is built under a private folder beside
// its path and linked into place once it is whole and closed, so a kill or a
// full disk never leaves a half-created file that blocks the path.

using DatabaseWork = std::function<void(duckdb::Connection &)>;

bool names_memory(const std::string &path) {
    return path.starts_with(":memory:");
}

void run_on(const std::string &path, const DatabaseWork &work) {
    duckdb::DuckDB db(path, nullptr);
    duckdb::Connection connection(db);
    work(connection);
}

// A folder that this call made and alone uses: removed with all it holds.
struct StagingFolder {
    std::filesystem::path path;

    StagingFolder() = default;
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;
    ~StagingFolder() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

// False when the folder of `target` cannot hold one (missing, read-only):
// DuckDB then reports why, as it would for the path itself.
bool make_staging_folder(const std::filesystem::path &target, StagingFolder &staging) {
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX"));
    if (::mkdtemp(name.data()) == nullptr) {
        return false;
    }
    staging.path = name;
    return true;
}

// Gives the whole file its final name unless that name is taken.
bool publish(const std::filesystem::path &staged, const std::string &path) {
    if (::link(staged.c_str(), path.c_str()) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // File systems without hard links may still move without replacing.
    return ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
}

// Runs `work` on the database at `path`, creating the file whole if it is new.
void on_database(const std::string &path, const DatabaseWork &work, std::string_view op) {
    struct stat status{};
    StagingFolder staging;
    const bool absent = ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
    if (names_memory(path) || !absent || !make_staging_folder(path, staging)) {
        run_on(path, work);
        return;
    }
    const std::filesystem::path staged = staging.path / "new.duckdb";
    run_on(staged.string(), [&](duckdb::Connection &connection) {
        work(connection);
        // Everything into the main file: a WAL would stay behind in the folder.
        execute(connection, "CHECKPOINT", op);
    });
    if (std::filesystem::exists(staged.string() + ".wal")) {
        throw std::runtime_error(std::string(op) + " failed: the new database kept a WAL");
    }
    if (!publish(staged, path)) {
        // Another process created the file meanwhile, or the file system can
        // neither link nor move without replacing: the work goes into that file.
        run_on(path, work);
    }
}

void duckdb_sql_cpp(pipeline::Data &data) {
    constexpr std::string_view op = "duckdb_sql_cpp";
    py::dict payload = payload_of(data);
    for (const char *key : {"duckdb_path", "data_table", "sql", "out_table"}) {
        require_key(payload, key, op);
    }
    const auto path = payload["duckdb_path"].cast<std::string>();
    const auto in_table = payload["data_table"].cast<std::string>();
    const auto sql = payload["sql"].cast<std::string>();
    const auto out_table = payload["out_table"].cast<std::string>();
    require_database_path(path, op);
    // Decoded before the query runs: a name that cannot become the payload's
    // "data_table" must not leave a table behind.
    const py::str next_data_table(out_table);

    const std::string query =
        replace_all(replace_all(sql, "{in_table}", in_table), "{out_table}", out_table);
    // DuckDB would end the text at the NUL and run the rest as if it were all.
    if (query.find('\0') != std::string::npos) {
        throw std::runtime_error("duckdb_sql_cpp: the SQL text must not contain a NUL character");
    }
    // DuckDB takes the text as it is: a name that is not UTF-8 would enter its
    // catalog and leave the file unreadable to other clients. Decoding it raises
    // UnicodeDecodeError, as for "out_table".
    static_cast<void>(py::str(query));
    on_database(path, [&](duckdb::Connection &connection) { execute(connection, query, op); }, op);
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
        throw std::runtime_error(
            "duckdb_checkpoint_cpp: payload['values'] must be a list of numbers");
    }
    return std::move(*samples);
}

// json.dumps of the payload without "values", keys in insertion order.
std::string payload_json(const py::dict &payload) {
    const py::dict snapshot = py::reinterpret_steal<py::dict>(PyDict_Copy(payload.ptr()));
    if (!snapshot) {
        throw py::error_already_set();
    }
    snapshot.attr("pop")("values", py::none());
    return py::module_::import("json").attr("dumps")(snapshot).cast<std::string>();
}

// One row per sample: its position in this call's samples, the sample, the sample id or NULL.
void append_samples(duckdb::Connection &connection, const std::string &table,
                    const std::vector<double> &samples,
                    const std::optional<std::int64_t> &sample_id) {
    duckdb::Appender appender(connection, table);
    for (std::size_t idx = 0; idx < samples.size(); ++idx) {
        appender.BeginRow();
        appender.Append(static_cast<std::int64_t>(idx));
        appender.Append(samples[idx]);
        if (sample_id) {
            appender.Append(*sample_id);
        } else {
            appender.Append(nullptr);
        }
        appender.EndRow();
    }
    appender.Close();
}

struct Checkpoint {
    std::string run_id;
    std::string step;
    std::string path;
    std::string table;
    std::string payload_json;
    std::optional<std::int64_t> sample_id;
    std::vector<double> samples;
};

// The data table, its rows and the pipeline_state row: all of them or none.
void write_checkpoint(duckdb::Connection &connection, const Checkpoint &checkpoint) {
    constexpr std::string_view op = "duckdb_checkpoint_cpp";
    Transaction transaction(connection);

    execute(connection,
            "CREATE TABLE IF NOT EXISTS " + checkpoint.table +
                " (idx BIGINT, value DOUBLE, sample_id BIGINT);",
            op);
    try {
        append_samples(connection, checkpoint.table, checkpoint.samples, checkpoint.sample_id);
    } catch (const duckdb::Exception &error) {
        throw std::runtime_error(std::string(op) +
                                 " failed: " + duckdb::ErrorData(error).Message());
    }
    execute(connection,
            "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
            "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);",
            op);
    const auto insert = connection.Prepare("INSERT INTO pipeline_state (run_id, step, duckdb_path, "
                                           "data_table, payload_json) VALUES (?, ?, ?, ?, ?);");
    throw_if_failed(*insert, op);
    throw_if_failed(*insert->Execute(duckdb::Value(checkpoint.run_id),
                                     duckdb::Value(checkpoint.step), duckdb::Value(checkpoint.path),
                                     duckdb::Value(checkpoint.table),
                                     duckdb::Value(checkpoint.payload_json)),
                    op);
    transaction.commit();
}

void duckdb_checkpoint_cpp(pipeline::Data &data) {
    py::dict payload = payload_of(data);
    require_key(payload, "run_id", "duckdb_checkpoint_cpp");

    Checkpoint checkpoint;
    checkpoint.run_id = payload["run_id"].cast<std::string>();
    checkpoint.step = get_str_or(payload, "step", "C");
    checkpoint.path = get_str_or(payload, "duckdb_path", "work.duckdb");
    if (payload.contains("sample_id")) {
        checkpoint.sample_id = payload["sample_id"].cast<std::int64_t>();
    }
    require_database_path(checkpoint.path, "duckdb_checkpoint_cpp");
    checkpoint.table = "data_" + sanitize_identifier(checkpoint.run_id) + "_" +
                       sanitize_identifier(checkpoint.step);
    checkpoint.samples = checkpoint_samples(payload);
    // Everything that can fail on the Python side fails before the file is touched.
    checkpoint.payload_json = payload_json(payload);

    on_database(
        checkpoint.path,
        [&](duckdb::Connection &connection) { write_checkpoint(connection, checkpoint); },
        "duckdb_checkpoint_cpp");

    payload["duckdb_path"] = py::str(checkpoint.path);
    payload["data_table"] = py::str(checkpoint.table);
    payload.attr("pop")("values", py::none());
    data.payload = payload;
}

} // namespace

PYBIND11_MODULE(_sarnovy, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ DuckDB ops for quorvel (register_cpp_op via capsule)";

    const pipeline::register_op_function register_op = quorvel::ops::host_register_function();
    register_op("duckdb_checkpoint_cpp", &duckdb_checkpoint_cpp);
    register_op("duckdb_sql_cpp", &duckdb_sql_cpp);
}
