// What the DuckDB ops write into a file, and how the engine that checkpoints
// share is set: the one home of these rules. The build prints them as the
// Python module quorvel._rules (modules/python/print_rules.cpp), from which
// the demo, the tests and the bench take them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvel::sarnovy::rules {

// Also the names of the C functions the host calls: NUL-terminated.
inline constexpr char checkpoint_op[] = "duckdb_checkpoint_cpp";
inline constexpr char sql_op[] = "duckdb_sql_cpp";

inline constexpr std::string_view pipeline_state = "pipeline_state";
inline constexpr std::string_view pipeline_state_ddl =
    "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
    "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);";
inline constexpr std::string_view pipeline_state_insert =
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
    "VALUES (?, ?, ?, ?, ?);";

// A data table is made by this text, its name and its columns.
inline constexpr std::string_view data_table_create = "CREATE TABLE IF NOT EXISTS ";
inline constexpr std::string_view data_table_columns =
    " (idx BIGINT, value DOUBLE, sample_id BIGINT);";

// A table name is made of parts joined by "_": the data table of a run and
// step is "data", the run id and the step. Byte by byte, so that a name is
// ASCII whatever a part holds: every other byte becomes "_" (é, two bytes,
// gives "__"), and an empty part becomes "table".
inline constexpr std::string_view data_table_prefix = "data";
inline constexpr std::string_view identifier_bytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
inline constexpr char identifier_stand_in = '_';
inline constexpr std::string_view empty_identifier = "table";

// An SQL string literal: the text within quotes, each quote in it doubled.
inline constexpr char sql_quote = '\'';

// The engine: one thread, so that no idle DuckDB threads stay in the process,
// and nothing fetched or loaded on a path's say. Its pragmas run once it is
// built: no fold when it closes, since a fold is the fold rule's to decide.
struct EngineSetting {
    std::string_view name;
    std::int64_t value;
    bool boolean; // a BOOLEAN setting, else a BIGINT
};
inline constexpr std::array engine_settings{
    EngineSetting{"threads", 1, false},
    EngineSetting{"autoinstall_known_extensions", 0, true},
    EngineSetting{"autoload_known_extensions", 0, true},
};
inline constexpr std::array<std::string_view, 1> engine_pragmas{
    "PRAGMA disable_checkpoint_on_shutdown"};

// The fold rule's costs in WAL bytes, measured on DuckDB 1.4.4 by the bench
// (B8): what a fold costs per table in the file and per row of the table's
// open row group, in WAL bytes whose replay costs the same.
inline constexpr double wal_bytes_per_table = 6144;
inline constexpr double wal_bytes_per_row = 10;

// DuckDB 1.4's buffer pool keeps a few hundred bytes of bookkeeping for every
// call on an attached file (eviction queue entries, among others) until its
// instance goes: a fresh engine after this many keeps memory flat, for one
// instance build (some 10 to 20 ms) per so many calls. Measured on 1.4.4 by
// the leak test over 12,000 calls.
inline constexpr std::uint64_t attachments_per_engine = 100;

} // namespace quorvel::sarnovy::rules
