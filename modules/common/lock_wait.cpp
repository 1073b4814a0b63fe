#include "lock_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

namespace {

UniqueFd open_folder(const std::filesystem::path &folder) {
    const std::filesystem::path name = folder.empty() ? "." : folder;
    return UniqueFd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

WaitingTurn::WaitingTurn(const std::filesystem::path &folder) : folder_(open_folder(folder)) {
    if (folder_) {
        // Only another caller's check holds it exclusively, for an instant.
        static_cast<void>(::flock(folder_.get(), LOCK_SH));
    }
}

bool others_wait_in(const std::filesystem::path &folder) {
    const UniqueFd fd = open_folder(folder);
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace quorvel::files
