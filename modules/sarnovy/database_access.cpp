#include "database_access.hpp"

#include "duckdb_errors.hpp"
#include "file_watch.hpp"
#include "gil_wait.hpp"
#include "process_turn.hpp"
#include "sealed_metadata.hpp"
#include "wait_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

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

} // namespace

void open_own_instance(const std::string &path, const DatabaseWork &work) {
    std::optional<duckdb::DuckDB> db;
    with_advice([&] { db.emplace(path, nullptr); });
    duckdb::Connection connection(*db);
    // The SQL may checkpoint (DuckDB does at a commit past its WAL limit), and
    // the instance checkpoints when it closes.
    seal_metadata(connection);
    work(connection);
    seal_metadata_for_fold(connection);
}

void with_database(const std::string &path, const files::Deadline &deadline,
                   const DatabaseWork &work, Opener open, Rerun rerun, std::string_view op) {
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
            on_database(path, work, open, rerun, op);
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
