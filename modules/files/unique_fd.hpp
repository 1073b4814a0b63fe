// A file descriptor that closes itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace quorvel::files {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            discard();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { discard(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes now: 0, or the errno of a close that may have lost written bytes.
    // EINTR is no loss on Linux: the descriptor is closed all the same.
    int close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    }

  private:
    void discard() noexcept {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

    int fd_ = -1;
};

// The folder itself, for syncing or locking it; "" is the current folder.
// No temporary is destroyed after the open: errno is still its.
inline UniqueFd open_folder(const std::filesystem::path &folder) {
    return UniqueFd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names made in `folder` made durable, so that they survive a power loss. Best
// effort: once a name is given, the file has it whatever the sync says, so a failure
// here must not turn the caller's success into one.
inline void sync_folder(const std::filesystem::path &folder) noexcept {
    if (const UniqueFd fd = open_folder(folder)) {
        static_cast<void>(::fsync(fd.get()));
    }
}

} // namespace quorvel::files
