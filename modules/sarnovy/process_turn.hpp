// This process's own hold on DuckDB files. DuckDB's lock cannot see another
// DuckDB of this same process: two instances would both write a file, and the
// last to fold would undo the other. So this package's DuckDB work runs one
// call at a time per process, which guards the checkpoint engine too, and a
// file that another connection of this process holds is refused. A child of
// fork() takes a fresh turn: one that another thread held at the fork stays
// taken.
#pragma once

#include "retry.hpp"

#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::sarnovy {

// Whether the path asks DuckDB for an in-memory database rather than a file.
bool names_memory(const std::string &path);

// This process's turn at DuckDB work, waited for without the GIL up to the
// deadline.
std::unique_lock<std::timed_mutex> own_turn(const files::Deadline &deadline, std::string_view op);

// Refuses a file that this process holds open through another DuckDB connection.
void refuse_if_open_here(const std::string &path, std::string_view op);

} // namespace quorvel::sarnovy
