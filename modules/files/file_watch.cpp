#include "file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <array>

namespace quorvel::files {

FileWatch::FileWatch(const std::filesystem::path &path)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (inotify_ && ::inotify_add_watch(inotify_.get(), path.c_str(),
                                        IN_CLOSE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        inotify_ = UniqueFd();
    }
}

namespace {

// Events so far are this caller's own opening and closing, or a turn already
// missed: the pause waits for the next close. Whether there were any.
bool drain(int inotify) {
    alignas(inotify_event) std::array<char, 4096> events{};
    bool any = false;
    while (::read(inotify, events.data(), events.size()) > 0) {
        any = true;
    }
    return any;
}

} // namespace

bool FileWatch::pause(Clock::duration limit) const {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (!inotify_) {
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
        timespec span{};
        span.tv_sec = nanoseconds / 1'000'000'000;
        span.tv_nsec = nanoseconds % 1'000'000'000;
        ::nanosleep(&span, nullptr);
        return false;
    }
    const bool missed = drain(inotify_.get());
    pollfd ready{inotify_.get(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(milliseconds)) > 0 || missed;
}

} // namespace quorvel::files
