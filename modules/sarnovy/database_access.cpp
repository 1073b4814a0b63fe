#include "database_access.hpp"

#include "duckdb_errors.hpp"
#include "gil_wait.hpp"
#include "new_file.hpp"
#include "own_locks.hpp"
#include "sealed_metadata.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quorvel::sarnovy {
namespace {

// How long the first waiter may let a free file lie before the next goes
// ahead: what a stopped waiter costs each later call. A live one took the
// file about 10 ms after the holder's close here (2 cores), and mostly within
// 100 ms with both cores overloaded. A slower machine (a sanitizer) takes
// longer in proportion, so the grace grows with this process's own last
// DuckDB work: a live waiter that is passed again and again would starve.
constexpr auto least_grace = std::chrono::milliseconds(100);
constexpr int grace_per_work = 4;

// How long this process's last DuckDB work took.
std::atomic<files::Clock::rep> g_last_work{0};

files::Clock::duration queue_grace() {
    return std::max<files::Clock::duration>(
        least_grace, grace_per_work * files::Clock::duration(g_last_work.load()));
}

// Never deleted: a child of fork() leaves the parent's as it is.
std::timed_mutex *g_duckdb_work = new std::timed_mutex;

void take_fresh_lock_in_child() noexcept {
    g_duckdb_work = new std::timed_mutex;
}

[[maybe_unused]] const int g_fork_handler =
    ::pthread_atfork(nullptr, nullptr, &take_fresh_lock_in_child);

bool names_memory(const std::string &path) {
    return path.starts_with(":memory:");
}

void refuse_if_open_here(const std::string &path, std::string_view op) {
    if (!names_memory(path) && files::locked_in_this_process(path)) {
        throw std::runtime_error(std::string(op) + ": " + path +
                                 " is open in this process through another DuckDB connection; "
                                 "close it first");
    }
}

std::unique_lock<std::timed_mutex> own_turn(const files::Deadline &deadline, std::string_view op) {
    auto turn = quorvel::ops::lock_without_gil(*g_duckdb_work, deadline);
    if (!turn) {
        throw std::runtime_error(std::string(op) +
                                 ": gave up waiting for this process's other DuckDB work after "
                                 "payload['duckdb_timeout']");
    }
    return turn;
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

} // namespace

void open_own_instance(const std::string &path, const DatabaseWork &work) {
    std::optional<duckdb::DuckDB> db;
    with_advice([&] { db.emplace(path, nullptr); });
    duckdb::Connection connection(*db);
    // The SQL may checkpoint (DuckDB does at a commit past its WAL limit), and
    // the instance checkpoints when it closes.
    seal_metadata(connection);
    work(connection);
    seal_metadata(connection);
}

void with_database(const std::string &path, const files::Deadline &deadline,
                   const DatabaseWork &work, Opener open, std::string_view op) {
    files::WaitQueue queue(path);
    std::optional<files::FileWatch> watch;
    std::exception_ptr refusal;
    // Since when no close of the file has been seen: a queue whose first
    // waiter has let the file lie that long is passed.
    files::Clock::time_point quiet_since = files::Clock::now();
    const auto try_now = [&] {
        const auto turn = own_turn(deadline, op);
        refuse_if_open_here(path, op);
        try {
            const files::Clock::time_point start = files::Clock::now();
            on_database(path, work, open, op);
            g_last_work = (files::Clock::now() - start).count();
            return true;
        } catch (const duckdb::Exception &error) {
            if (fault_of(duckdb::ErrorData(error)) != Fault::lock_conflict) {
                throw;
            }
            refusal = std::current_exception();
            return false;
        }
    };
    bool done = files::retry_until(
        deadline,
        [&] {
            const files::Clock::time_point now = files::Clock::now();
            if (!names_memory(path) && now < deadline && now - quiet_since < queue_grace() &&
                queue.others_first()) {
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
            if (quorvel::ops::pause_without_gil(*watch, limit)) {
                quiet_since = files::Clock::now();
            }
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

} // namespace quorvel::sarnovy
