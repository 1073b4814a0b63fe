// A pause that ends early when any process closes a file: a holder's close is
// when its lock goes.
#pragma once

#include "retry.hpp"
#include "unique_fd.hpp"

#include <filesystem>

namespace quorvel::files {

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

} // namespace quorvel::files
