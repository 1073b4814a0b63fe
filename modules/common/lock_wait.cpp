/*
 * Lets those waiting for a file sleep until it may be free, and lets them see who came earlier.
 * FileWatch wakes on a close, deletion or move of the file, or when the limit runs out. WaitQueue
 * marks each waiter with a lock on one byte of a folder, at an offset made of the file's slot and
 * the arrival time.
 */
#include "lock_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdint>

namespace quorvel::files {

FileWatch::FileWatch(const std::filesystem::path &path)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (inotify_ && ::inotify_add_watch(inotify_.get(), path.c_str(),
                                        IN_CLOSE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        // Without a watch, pause sleeps for the limit instead.
        inotify_ = UniqueFd();
    }
}

namespace {

// Events so far are this caller's own opening and closing, or a turn already
// missed: the pause waits for the next close.
void drain(int inotify) {
    alignas(inotify_event) std::array<char, 4096> events{};
    while (::read(inotify, events.data(), events.size()) > 0) {
    }
}

} // namespace

void FileWatch::pause(Clock::duration limit) const {
    // Rounded up: 0.4 ms cut to 0 would make poll return at once and the caller spin.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (!inotify_) {
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
        timespec span{};
        span.tv_sec = nanoseconds / 1'000'000'000;
        span.tv_nsec = nanoseconds % 1'000'000'000;
        ::nanosleep(&span, nullptr);
        return;
    }
    drain(inotify_.get());
    pollfd ready{inotify_.get(), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(milliseconds));
}

namespace {

// A slot per file (by inode, so every name of the file shares it), each wide
// enough for arrival times in milliseconds over a century of uptime.
constexpr int arrival_bits = 42;
// 2^20 slots of 2^42 offsets end at 2^62, within a signed 64-bit offset. Inodes 5 and 2^20 + 5
// share a slot, so their waiters queue together.
constexpr long long slots = 1LL << 20;

long long slot_of(const std::filesystem::path &file) {
    struct stat status{};
    const auto inode = ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
    return static_cast<long long>(inode % static_cast<unsigned long long>(slots)) << arrival_bits;
}

struct flock byte_range(short type, long long start, long long length) {
    struct flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

} // namespace

WaitQueue::WaitQueue(const std::filesystem::path &file, const std::filesystem::path &folder)
    : folder_(open_folder(folder)), slot_(slot_of(file)),
      arrival_(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
              .count() %
          (1LL << arrival_bits)) {}

bool WaitQueue::others_first() const {
    if (!folder_) {
        return false;
    }
    // Only probes: a write lock conflicts with the read locks that waiters hold, where a read lock
    // would not. Arrival 1500 tests bytes 0 to 1499 of the slot, so it sees 1000 but not a tie.
    // Arrival 0 is excluded because a length of 0 means up to the end of the file.
    struct flock earlier = byte_range(F_WRLCK, slot_, arrival_);
    return arrival_ > 0 && ::fcntl(folder_.get(), F_OFD_GETLK, &earlier) == 0 &&
           earlier.l_type != F_UNLCK;
}

void WaitQueue::join() {
    if (folder_ && !joined_) {
        struct flock place = byte_range(F_RDLCK, slot_ + arrival_, 1);
        joined_ = ::fcntl(folder_.get(), F_OFD_SETLK, &place) == 0;
    }
}

void WaitQueue::leave() {
    if (joined_) {
        struct flock place = byte_range(F_UNLCK, slot_ + arrival_, 1);
        // A failed unlock keeps joined_ set, so a later call tries again.
        joined_ = ::fcntl(folder_.get(), F_OFD_SETLK, &place) != 0;
    }
}

} // namespace quorvel::files
