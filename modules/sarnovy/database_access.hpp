// How an op reaches a database file:
// - a file that this process already holds (a connection of the user's) is
//   refused before anything is written, and this package's own DuckDB work
//   runs one call at a time per process (process_turn);
// - a file that another process holds is waited for, up to the call's
//   deadline, in the order the callers came (files::WaitQueue); a waiter that
//   lets a free file lie for the grace (100 ms, more on a slow machine) is
//   passed, so a stopped process costs the others at most that much per call;
// - a file that does not exist yet is built in a private folder beside its
//   path and given its name whole (new_database).
// Only the waits let the GIL go.
#pragma once

#include "checkpoint_engine.hpp"
#include "new_database.hpp"
#include "retry.hpp"

#include <string>
#include <string_view>

namespace quorvel::sarnovy {

// A DuckDB instance of its own for the call: the user's SQL may change
// settings, attach databases or load extensions, and none of it may outlive
// the call.
void open_own_instance(const std::string &path, const DatabaseWork &work);

// `work` on the database at `path`, opened by `open`, after this process's
// other DuckDB work and once no other process holds the file. Past the
// deadline DuckDB's refusal propagates as it is.
void with_database(const std::string &path, const files::Deadline &deadline,
                   const DatabaseWork &work, Opener open, Rerun rerun, std::string_view op);

} // namespace quorvel::sarnovy
