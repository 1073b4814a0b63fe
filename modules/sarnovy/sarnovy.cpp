// DuckDB ops for the keldrin host: checkpoint a pipeline step into a database
// file, and run the payload's SQL steps on that file.
#include "gil_wait.hpp"
#include "host_registration.hpp"
#include "lock_wait.hpp"
#include "new_file.hpp"
#include "payload.hpp"
#include "pipeline.hpp"
#include "samples.hpp"

#include <duckdb.hpp>
#include <pybind11/pybind11.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace files = quorvel::files;

namespace {

constexpr char checkpoint_op[] = "duckdb_checkpoint_cpp";
constexpr char sql_op[] = "duckdb_sql_cpp";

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

// How long to wait for another process that holds the file: "duckdb_timeout"
// seconds (an int or a float), else 5; 0 tries once.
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

bool is_identifier_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Byte-wise, so a table name is ASCII whatever the run id holds: é becomes "__".
std::string sanitize_identifier(const std::string &text) {
    std::string safe = text;
    std::ranges::replace_if(safe, [](char c) { return !is_identifier_byte(c); }, '_');
    return safe.empty() ? "table" : safe;
}

// DuckDB adds the query's "LINE n: …" context to a parser error at two levels
// of one call; people need it once.
std::string with_context_once(std::string text) {
    constexpr std::string_view context = "\n\nLINE ";
    const auto first = text.find(context);
    const auto second = first == std::string::npos ? first : text.find(context, first + 1);
    if (second != std::string::npos && std::string_view(text).substr(first, second - first) ==
                                           std::string_view(text).substr(second)) {
        text.erase(second);
    }
    return text;
}

template <typename Result>
void throw_if_failed(Result &result, std::string_view op) {
    if (result.HasError()) {
        throw std::runtime_error(std::string(op) +
                                 " failed: " + with_context_once(result.GetError()));
    }
}

void execute(duckdb::Connection &connection, const std::string &sql, std::string_view op) {
    throw_if_failed(*connection.Query(sql), op);
}

// DuckDB's refusal to open a file (or, at a commit, its WAL) whose lock
// another process holds.
bool is_lock_conflict(const duckdb::Exception &error) {
    return duckdb::ErrorData(error).RawMessage().find("Could not set lock on file") !=
           std::string::npos;
}

// DuckDB's own exception from a transaction call, in the words of a failed
// statement; a lock conflict stays DuckDB's, so that the call waits its turn.
template <typename Call>
void transaction_call(Call &&call) {
    try {
        call();
    } catch (const duckdb::Exception &error) {
        if (is_lock_conflict(error)) {
            throw;
        }
        throw std::runtime_error(std::string(checkpoint_op) +
                                 " failed: " + duckdb::ErrorData(error).Message());
    }
}

// Rolls back unless committed, so a failed checkpoint leaves nothing of its own behind.
class Transaction {
  public:
    explicit Transaction(duckdb::Connection &connection) : connection_(connection) {
        transaction_call([&] { connection_.BeginTransaction(); });
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() {
        if (!committed_) {
            try {
                connection_.Rollback();
            } catch (...) { // closing the connection rolls back as well
            }
        }
    }
    void commit() {
        transaction_call([&] { connection_.Commit(); });
        committed_ = true;
    }

  private:
    duckdb::Connection &connection_;
    bool committed_ = false;
};

// ---- database files ----------------------------------------------------------
//
// A database that does not exist yet is built under a private folder beside
// its path and given its name once it is whole and closed, so a kill or a full
// disk never leaves a half-created file that blocks the path.
//
// DuckDB lets one process write a file, and its fcntl lock cannot see another
// DuckDB of this same process: two instances would then both write the file,
// and the last to checkpoint would undo the other. So a file that this process
// already holds is refused, this package's own DuckDB work runs one call at a
// time, and a file that another process holds is waited for, up to a deadline.

using DatabaseWork = std::function<void(duckdb::Connection &)>;

std::timed_mutex g_duckdb_work;

bool names_memory(const std::string &path) {
    return path.starts_with(":memory:");
}

// How a call reaches the file at a path.
using Opener = void (*)(const std::string &path, const DatabaseWork &work);

// A DuckDB instance of its own for the call: the user's SQL may change
// settings, attach databases or load extensions, and none of it may outlive
// the call.
void open_own_instance(const std::string &path, const DatabaseWork &work) {
    duckdb::DuckDB db(path, nullptr);
    duckdb::Connection connection(db);
    work(connection);
}

// ---- the checkpoints' engine ---------------------------------------------------
//
// Building a DuckDB instance costs far more than a checkpoint, so checkpoints
// share one in-memory engine per process and attach the file for the call
// alone. The op's SQL is its own: nothing of a call stays in the engine. One
// thread: no idle DuckDB threads stay in the process.
//
// Folding a checkpoint's commit into the file (DuckDB's CHECKPOINT) writes
// the whole catalog again and rewrites the row group that the rows went into,
// so folding on every call makes a file with many tables, or a long table,
// slow to write. Commits stay in the file's WAL instead, which every DuckDB
// client replays when it opens the file, until replaying the WAL at each
// attach has cost about as much as a fold: with a WAL of W bytes that grows by
// w per call, that is when W * W >= 2 * w * F, F being the fold's cost in WAL
// bytes whose replay costs the same. The average cost per call is then least,
// and DuckDB folds a WAL of 16 MiB in any case.
//
// F = tables * wal_bytes_per_table + rows * wal_bytes_per_row, rows being
// those in the table's last, open row group. Both measured by the bench (B8).
constexpr double wal_bytes_per_table = 6144;
constexpr double wal_bytes_per_row = 10;

// DuckDB 1.4's buffer pool keeps a few hundred bytes of bookkeeping for every
// call on an attached file (eviction queue entries, among others) until its
// instance goes: a fresh engine after this many keeps memory flat, for one
// instance build (some 10 to 20 ms) per so many calls.
constexpr std::uint64_t attachments_per_engine = 100;

struct Engine {
    duckdb::DuckDB *db = nullptr;
    pid_t pid = 0;
    std::uint64_t attachments = 0;
};

Engine g_engine;

duckdb::DuckDB *new_engine() {
    duckdb::DBConfig config;
    config.SetOptionByName("threads", duckdb::Value::BIGINT(1));
    // A path is a file to open, never code to fetch.
    config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    config.options.checkpoint_on_shutdown = false;
    return new duckdb::DuckDB(nullptr, &config);
}

// Drops the engine; the next call builds another. After a failed detach the
// engine may still hold the file: dropping it lets go.
void drop_checkpoint_engine() {
    delete std::exchange(g_engine.db, nullptr);
}

duckdb::DuckDB &checkpoint_engine() {
    if (g_engine.db != nullptr && g_engine.pid != ::getpid()) {
        // A child of fork() leaves its parent's engine untouched: the threads
        // and locks it relies on did not come along.
        g_engine.db = nullptr;
    }
    if (g_engine.attachments >= attachments_per_engine) {
        drop_checkpoint_engine();
    }
    if (g_engine.db == nullptr) {
        g_engine = {new_engine(), ::getpid(), 0};
    }
    return *g_engine.db;
}

std::string sql_literal(const std::string &text) {
    std::string literal = "'";
    for (const char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    return literal + "'";
}

// DuckDB's own exception for a failed statement. A failed ATTACH comes back
// as a result: its IO error is thrown with the type that opening the file
// would have thrown, so that callers see one exception for one fault.
void throw_duckdb_error(duckdb::QueryResult &result) {
    if (!result.HasError()) {
        return;
    }
    if (const duckdb::ErrorData &error = result.GetErrorObject();
        error.Type() == duckdb::ExceptionType::IO) {
        throw duckdb::IOException(error.RawMessage(), error.ExtraInfo());
    }
    result.ThrowError();
}

// TYPE DUCKDB: the path names a file, whatever prefix it starts with.
std::string attach_statement(const std::string &path, const std::string &alias) {
    return "ATTACH " + sql_literal(path) + " AS " + alias + " (TYPE DUCKDB)";
}

bool detach(duckdb::Connection &connection, const std::string &alias) noexcept {
    try {
        return !connection.Query("USE memory")->HasError() &&
               !connection.Query("DETACH " + alias)->HasError();
    } catch (...) {
        return false;
    }
}

std::uintmax_t wal_size(const std::string &path) {
    struct stat status{};
    return ::stat((path + ".wal").c_str(), &status) == 0
               ? static_cast<std::uintmax_t>(status.st_size)
               : 0;
}

// What a fold of the attached file would cost, in WAL bytes.
double fold_cost(duckdb::Connection &connection, const std::string &table) {
    const auto size = connection.Query(
        "SELECT count(*), max(estimated_size % " + std::to_string(DEFAULT_ROW_GROUP_SIZE) +
        ") FILTER (WHERE table_name = " + sql_literal(table) +
        ") FROM duckdb_tables() WHERE database_name = current_database()");
    throw_duckdb_error(*size);
    const duckdb::Value open_rows = size->GetValue(1, 0);
    return size->GetValue(0, 0).GetValue<double>() * wal_bytes_per_table +
           (open_rows.IsNull() ? 0.0 : open_rows.GetValue<double>()) * wal_bytes_per_row;
}

void fold_wal_when_due(duckdb::Connection &connection, const std::string &path,
                       const std::string &table, std::uintmax_t wal_before) {
    const auto wal = static_cast<double>(wal_size(path));
    const double growth = std::max(wal - static_cast<double>(wal_before), 1.0);
    // A fold costs at least one table's share: below that, no need to ask.
    if (wal * wal >= 2 * growth * wal_bytes_per_table &&
        wal * wal >= 2 * growth * fold_cost(connection, table)) {
        throw_if_failed(*connection.Query("CHECKPOINT"), checkpoint_op);
    }
}

// The file is attached for this call alone and detached on every way out,
// so that no lock or table outlives the call.
void open_in_engine(const std::string &path, const DatabaseWork &work) {
    std::exception_ptr failure;
    bool detached = false;
    {
        duckdb::Connection connection(checkpoint_engine());
        const std::string alias = "checkpoint_file_" + std::to_string(++g_engine.attachments);
        throw_duckdb_error(*connection.Query(attach_statement(path, alias)));
        try {
            throw_duckdb_error(*connection.Query("USE " + alias));
            work(connection);
        } catch (...) {
            failure = std::current_exception();
        }
        detached = detach(connection, alias);
    }
    if (!detached) {
        drop_checkpoint_engine();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!detached) {
        throw std::runtime_error(std::string(checkpoint_op) +
                                 " failed: the file could not be detached");
    }
}

// Runs `work` on the database at `path`, creating the file whole if it is new.
void on_database(const std::string &path, const DatabaseWork &work, Opener open,
                 std::string_view op) {
    struct stat status{};
    const bool absent = ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
    const std::optional<files::StagingFolder> staging =
        !names_memory(path) && absent ? files::StagingFolder::beside(path) : std::nullopt;
    if (!staging) {
        open(path, work);
        return;
    }
    const std::filesystem::path staged = staging->path() / "new.duckdb";
    open(staged.string(), [&](duckdb::Connection &connection) {
        work(connection);
        // Everything into the main file: a WAL would stay behind in the folder.
        throw_if_failed(*connection.Query("CHECKPOINT"), op);
    });
    if (std::filesystem::exists(staged.string() + ".wal")) {
        throw std::runtime_error(std::string(op) + " failed: the new database kept a WAL");
    }
    if (files::publish_new_file(staged, path) != files::Publish::done) {
        // Another process created the file meanwhile, or the file system can
        // neither link nor move without replacing: the work goes into that file.
        open(path, work);
    }
}

void refuse_if_open_here(const std::string &path, std::string_view op) {
    if (!names_memory(path) && files::locked_in_this_process(path)) {
        throw std::runtime_error(std::string(op) + ": " + path +
                                 " is open in this process through another DuckDB connection; "
                                 "close it first");
    }
}

// `work` on the database at `path`, after this process's other DuckDB work and
// once no other process holds the file; past the deadline DuckDB's refusal
// propagates as it is. Only the waits let the GIL go.
void with_database(const std::string &path, const files::Deadline &deadline,
                   const DatabaseWork &work, Opener open, std::string_view op) {
    files::WaitQueue queue(path, std::filesystem::path(path).parent_path());
    std::optional<files::FileWatch> watch;
    std::exception_ptr refusal;
    const auto try_now = [&] {
        const auto own_turn = quorvel::ops::lock_without_gil(g_duckdb_work);
        refuse_if_open_here(path, op);
        try {
            on_database(path, work, open, op);
            return true;
        } catch (const duckdb::Exception &error) {
            if (!is_lock_conflict(error)) {
                throw;
            }
            refusal = std::current_exception();
            return false;
        }
    };
    bool done = files::retry_until(
        deadline,
        [&] {
            // Callers that came earlier go first, until the deadline.
            if (!names_memory(path) && files::Clock::now() < deadline && queue.others_first()) {
                return false;
            }
            queue.leave();
            return try_now();
        },
        [&](files::Clock::duration limit) {
            queue.join();
            if (!watch) {
                watch.emplace(path);
            }
            quorvel::ops::pause_without_gil(*watch, limit);
        });
    // The deadline came while others went first: one try of its own, so that
    // a refusal is DuckDB's.
    if (!done && !refusal) {
        done = try_now();
    }
    if (!done) {
        std::rethrow_exception(refusal);
    }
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

    with_database(
        path, deadline, [&](duckdb::Connection &connection) { execute(connection, query, sql_op); },
        open_own_instance, sql_op);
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
    constexpr std::string_view op = checkpoint_op;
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
    require_key(payload, "run_id", checkpoint_op);

    Checkpoint checkpoint;
    checkpoint.run_id = payload["run_id"].cast<std::string>();
    checkpoint.step = get_str_or(payload, "step", "C");
    checkpoint.path = get_str_or(payload, "duckdb_path", "work.duckdb");
    if (payload.contains("sample_id")) {
        checkpoint.sample_id = payload["sample_id"].cast<std::int64_t>();
    }
    require_database_path(checkpoint.path, checkpoint_op);
    checkpoint.table = "data_" + sanitize_identifier(checkpoint.run_id) + "_" +
                       sanitize_identifier(checkpoint.step);
    checkpoint.samples = checkpoint_samples(payload);
    // Everything that can fail on the Python side fails before the file is touched.
    checkpoint.payload_json = payload_json(payload);
    const files::Deadline deadline = deadline_from(payload, checkpoint_op);

    with_database(
        checkpoint.path, deadline,
        [&](duckdb::Connection &connection) {
            const std::uintmax_t wal_before = wal_size(checkpoint.path);
            write_checkpoint(connection, checkpoint);
            fold_wal_when_due(connection, checkpoint.path, checkpoint.table, wal_before);
        },
        open_in_engine, checkpoint_op);

    payload["duckdb_path"] = py::str(checkpoint.path);
    payload["data_table"] = py::str(checkpoint.table);
    payload.attr("pop")("values", py::none());
    data.payload = payload;
}

} // namespace

PYBIND11_MODULE(_sarnovy, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ DuckDB ops for quorvel (register_cpp_op via capsule)";

    const pipeline::register_op_function register_op = quorvel::ops::host_register_function();
    register_op(checkpoint_op, &duckdb_checkpoint_cpp);
    register_op(sql_op, &duckdb_sql_cpp);
}
