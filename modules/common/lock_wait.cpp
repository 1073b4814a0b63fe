#include "lock_wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>

#include <array>
#include <cstdint>

namespace quorvel::files {

FileWatch::FileWatch(const std::filesystem::path &path)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (inotify_ && ::inotify_add_watch(inotify_.get(), path.c_str(),
                                        IN_CLOSE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        inotify_ = UniqueFd();
    }
}

void FileWatch::pause(Clock::duration limit) const {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (!inotify_) {
        const auto nanoseconds = std::chrono::nanoseconds(limit).count();
        const timespec span{static_cast<time_t>(nanoseconds / 1'000'000'000),
                            static_cast<long>(nanoseconds % 1'000'000'000)};
        ::nanosleep(&span, nullptr);
        return;
    }
    pollfd ready{inotify_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(milliseconds)) > 0) {
        // Drained, so that the next pause waits for a new close.
        alignas(inotify_event) std::array<char, 4096> events{};
        while (::read(inotify_.get(), events.data(), events.size()) > 0) {
        }
    }
}

} // namespace quorvel::files
