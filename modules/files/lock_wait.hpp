// Waiting for another holder of a file to let go: tries with growing pauses,
// each pause cut short when the file is closed somewhere, up to a deadline.
#pragma once

#include "unique_fd.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace quorvel::files {

using Clock = std::chrono::steady_clock;

// No deadline: wait until the holder lets go (or the pause throws).
using Deadline = std::optional<Clock::time_point>;

inline constexpr auto first_pause = std::chrono::milliseconds(1);
inline constexpr auto longest_pause = std::chrono::milliseconds(64);

// Calls `attempt` until it returns true, or returns false once an attempt
// fails at or after the deadline (so a deadline now means one try).
// `pause(limit)` runs between tries and may throw to end the wait.
template <typename Attempt, typename Pause>
bool retry_until(const Deadline &deadline, Attempt &&attempt, Pause &&pause) {
    Clock::duration next = first_pause;
    while (!attempt()) {
        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) {
            return false;
        }
        pause(deadline ? std::min(next, *deadline - now) : next);
        next = std::min<Clock::duration>(next * 2, longest_pause);
    }
    return true;
}

// Wakes a pause when any process closes the file: a holder's close is when
// its lock goes, so the waiter tries again at once instead of at its next turn.
class FileWatch {
  public:
    FileWatch() = default;
    // Without inotify (or the file) the pause simply sleeps its limit.
    explicit FileWatch(const std::filesystem::path &path);

    // Blocks for at most `limit`; returns early on a close of the file from
    // here on, or a signal (the caller then checks for it). Whether a close
    // was seen since the last pause, this one included.
    bool pause(Clock::duration limit) const;

  private:
    UniqueFd inotify_;
};

// The callers of this package that wait for one file queue in the order they
// came. Without it, the process that just let go of the file wins it back at
// its next call, before the woken waiters can, and with several processes one
// of them can starve. A waiter holds a read lock (an open file description
// lock, which goes with its holder, dead or alive) on one byte of the file's
// folder: at the file's slot, offset by its arrival time. A caller goes when
// no earlier one waits for the same slot. The folder, because a lock on the
// database file itself would stop the database's own lock. The slot comes
// from the file's device and inode, so every name of the file in that folder
// shares it, or, for a file not made yet, from its folder's and its name.
// Best effort: where the folder cannot be locked, nobody queues.
// A waiter that stops (a debugger, SIGSTOP) keeps its place: callers decide
// how long they let it.
class WaitQueue {
  public:
    explicit WaitQueue(const std::filesystem::path &file);

    // Whether callers that came earlier wait for the file.
    bool others_first() const;
    // Queues this caller at its arrival time: rejoining keeps its place.
    void join();
    // Leaves the queue: the head leaves before it tries, so that the next one
    // is first when the file comes free.
    void leave();

  private:
    UniqueFd folder_;
    long long slot_ = 0;    // where the file's waiters lock
    long long arrival_ = 0; // milliseconds on the system's steady clock
    bool joined_ = false;
};

} // namespace quorvel::files
