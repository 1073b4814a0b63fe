#include "new_database.hpp"

#include "duckdb_errors.hpp"
#include "new_file.hpp"
#include "process_turn.hpp"
#include "unique_fd.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quorvel::sarnovy {
namespace {

// The inode that `<path>.wal` names, or 0 where there is none.
ino_t wal_inode(const std::string &path) {
    struct stat status{};
    return ::stat((path + ".wal").c_str(), &status) == 0 ? status.st_ino : 0;
}

// DuckDB makes and removes the WAL without syncing its folder. A power loss
// could then drop a new WAL with the commits that a call reported, or bring back
// a WAL that a fold removed: DuckDB skips the WAL of the fold that the file's
// header shows, but one of an earlier fold is replayed again (its tables made
// twice), and the file no longer opens. So a call that made or removed a WAL
// (its work, or the fold when the file closes) syncs the folder before it
// returns: one fsync per fold and per WAL made after one.
void open_syncing_wal_name(const std::string &path, const DatabaseWork &work, Opener open) {
    const ino_t before = wal_inode(path);
    ino_t after_work = before;
    open(path, [&](duckdb::Connection &connection) {
        work(connection);
        after_work = wal_inode(path);
    });
    if (after_work != before || wal_inode(path) != before) {
        files::sync_folder(std::filesystem::path(path).parent_path());
    }
}

} // namespace

void on_database(const std::string &path, const DatabaseWork &work, Opener open, Rerun rerun,
                 std::string_view op) {
    if (names_memory(path)) {
        open(path, work);
        return;
    }
    files::sweep_staging_folders(path);
    struct stat status{};
    const bool absent = ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
    std::optional<files::StagingFolder> staging =
        absent ? files::StagingFolder::beside(path) : std::nullopt;
    // Where a new file cannot be given its name whole (some network and FUSE
    // file systems), DuckDB makes it at its path.
    if (staging && !staging->can_publish()) {
        staging.reset();
    }
    if (!staging) {
        open_syncing_wal_name(path, work, open);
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
    open_syncing_wal_name(path, work, open);
}

} // namespace quorvel::sarnovy
