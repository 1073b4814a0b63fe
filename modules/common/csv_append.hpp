// The file side of "csv_sink": one row appended under an exclusive flock, so
// appenders of this package never interleave, write the header once, and take
// back exactly their own bytes when a write fails.
#pragma once

#include "lock_wait.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::files {

struct CsvLines {
    std::string header; // with its "\n"
    std::string data;   // with its "\n"
};

// Runs while another appender holds the lock; may throw to end the wait.
using PauseFn = std::function<void(const FileWatch &, Clock::duration)>;

// Appends `lines.data` to the file at `path`, after `lines.header` when the file
// is empty, creating the file (and missing folders) when needed. Never removes a
// file or a link. Errors: std::filesystem::filesystem_error for a destination
// that is in the way (a folder), std::runtime_error otherwise.
void append_csv_row(const std::filesystem::path &path, const CsvLines &lines, const PauseFn &pause);

} // namespace quorvel::files
