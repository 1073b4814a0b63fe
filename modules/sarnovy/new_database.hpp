// A database file that does not exist yet is built in a private folder beside
// its path and given its name whole, so that a kill or a full disk never
// leaves part of one at the path.
#pragma once

#include "checkpoint_engine.hpp"

#include <string>
#include <string_view>

namespace quorvel::sarnovy {

// How a call reaches the file at a path.
using Opener = void (*)(const std::string &path, const DatabaseWork &work);

// Whether a call's work may run a second time, on the file that another
// process made at the path while this call made it: a checkpoint writes the
// file alone, the user's SQL may act outside it and so runs at most once.
enum class Rerun { allowed, refused };

// Runs `work` on the database at `path`, opened by `open`, creating the file
// whole if it is new.
void on_database(const std::string &path, const DatabaseWork &work, Opener open, Rerun rerun,
                 std::string_view op);

} // namespace quorvel::sarnovy
