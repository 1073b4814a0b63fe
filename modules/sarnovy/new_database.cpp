#include "new_database.hpp"

#include "duckdb_errors.hpp"
#include "new_file.hpp"
#include "process_turn.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quorvel::sarnovy {

void on_database(const std::string &path, const DatabaseWork &work, Opener open, Rerun rerun,
                 std::string_view op) {
    struct stat status{};
    const bool absent = ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
    std::optional<files::StagingFolder> staging =
        !names_memory(path) && absent ? files::StagingFolder::beside(path) : std::nullopt;
    // Where a new file cannot be given its name whole (some network and FUSE
    // file systems), DuckDB makes it at its path.
    if (staging && !staging->can_publish()) {
        staging.reset();
    }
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
    if (files::publish_new_file(staged, path) == files::Publish::done) {
        return;
    }
    if (rerun == Rerun::refused) {
        throw std::runtime_error(std::string(op) +
                                 " failed: the new file could not take the name " + path +
                                 " (another process made it during this call); the SQL "
                                 "ran once, on the new file, which was then discarded");
    }
    // Another process made the file meanwhile: the work goes into that file.
    open(path, work);
}

} // namespace quorvel::sarnovy
