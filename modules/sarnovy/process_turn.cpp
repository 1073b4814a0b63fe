/*
 * Runs DuckDB work one call at a time behind a process-wide timed mutex, which own_turn locks for
 * its caller, and refuses a file already locked in this process.
 */
#include "process_turn.hpp"

#include "gil_wait.hpp"
#include "own_locks.hpp"

#include <pthread.h>

#include <stdexcept>

namespace quorvel::sarnovy {
namespace {

// Never deleted: a child of fork() leaves the parent's as it is.
std::timed_mutex *g_duckdb_work = new std::timed_mutex;

void take_fresh_lock_in_child() noexcept {
    // Only the forking thread lives on in the child, so a mutex held by another thread would never
    // be unlocked there.
    g_duckdb_work = new std::timed_mutex;
}

[[maybe_unused]] const int g_fork_handler =
    ::pthread_atfork(nullptr, nullptr, &take_fresh_lock_in_child);

} // namespace

bool names_memory(const std::string &path) {
    // A prefix match: ":memory:x" counts as memory too, an empty path does not.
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
    // The turn lasts until the caller unlocks or destroys this lock.
    return turn;
}

} // namespace quorvel::sarnovy
