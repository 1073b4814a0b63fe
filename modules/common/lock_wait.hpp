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

    // Blocks for at most `limit`; returns early on a close of the file or a
    // signal (the caller then checks for it).
    void pause(Clock::duration limit) const;

  private:
    UniqueFd inotify_;
};

// Processes of this package that wait for a file say so with a shared flock
// on its folder, which no database client locks. A caller that finds such
// waiters lets them go first: without it, the process that just let go of the
// file wins it back at its next call, before the woken waiters can, and they
// starve. Best effort: where the folder cannot be locked, nobody defers.
class WaitingTurn {
  public:
    WaitingTurn() = default;
    // Joins the waiters of `folder` for as long as this lives.
    explicit WaitingTurn(const std::filesystem::path &folder);

  private:
    UniqueFd folder_;
};

// Whether processes of this package wait for a file of `folder`.
bool others_wait_in(const std::filesystem::path &folder);

} // namespace quorvel::files
