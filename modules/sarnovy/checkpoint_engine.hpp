// The engine that checkpoints attach their files to, and the rule by which a
// checkpoint folds the file's WAL into it.
//
// Invariants:
// - `g_engine` is guarded by this process's DuckDB work lock (database
//   access) and by the GIL: every function here runs with both held.
// - A file is attached for one call and detached on every way out; no lock or
//   table of it outlives the call. A connection goes before its engine.
// - An engine that may still hold a file (a failed detach) is dropped, and
//   one that DuckDB invalidated (a FATAL error) is dropped by the next call,
//   which builds another.
// - A child of fork() leaves its parent's engine undeleted: the threads and
//   locks that deleting it relies on did not come along. It builds its own.
#pragma once

#include <duckdb.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::sarnovy {

using DatabaseWork = std::function<void(duckdb::Connection &)>;

// Runs `work` on the file at `path`, attached to the process's engine for
// this call alone. Once `work` has returned, what it committed has landed:
// a detach that fails then drops the engine rather than failing the call.
void attached_to_engine(const std::string &path, const DatabaseWork &work);

// The size of the file's WAL, 0 when there is none.
std::uintmax_t wal_size(const std::string &path);

// Folds the attached file's WAL into it when replaying the WAL at each attach
// has come to cost about as much as a fold. Never throws: a fold that fails is
// left to a later call, once the WAL has doubled, and an engine it spoiled is
// rebuilt by the next.
void fold_wal_when_due(duckdb::Connection &connection, const std::string &path,
                       const std::string &table, std::uintmax_t wal_before) noexcept;

} // namespace quorvel::sarnovy
