// Trying again until a deadline: growing pauses between tries, each of which
// the caller may cut short or end.
#pragma once

#include <algorithm>
#include <chrono>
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

} // namespace quorvel::files
