// The file side of "csv_sink": one row appended under an exclusive flock, so
// appenders of this package never interleave, write the header once, and take
// back exactly their own bytes when a write fails.
#pragma once

#include "file_watch.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::files {

struct CsvLines {
    std::string header; // with its "\n"
    std::string data;   // with its "\n"
};

// Runs while another appender holds the lock; may throw to end the wait.
using PauseFn = std::function<void(const FileWatch &, Clock::duration)>;

// A row that could not be appended: which step failed, with the system's
// reason as the code. `detail` adds what the caller should know beyond it.
class AppendError : public std::system_error {
  public:
    enum class Step { open, write };
    AppendError(Step failed, int error, std::string more = {})
        : std::system_error(error, std::generic_category()), step(failed), detail(std::move(more)) {
    }

    Step step;
    std::string detail;
};

// Appends `lines.data` to the file at `path`, after `lines.header` when the file
// is empty, creating the file (and missing folders) when needed. Never removes a
// file or a link. Errors: std::filesystem::filesystem_error for a destination
// that is in the way (a folder), std::invalid_argument for a path with a NUL,
// AppendError otherwise.
void append_csv_row(const std::filesystem::path &path, const CsvLines &lines, const PauseFn &pause);

} // namespace quorvel::files
