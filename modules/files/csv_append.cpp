#include "csv_append.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quorvel::files {
namespace {

[[noreturn]] void throw_write_failed(int error) {
    throw AppendError(AppendError::Step::write, error);
}

// Why a path cannot take the row, reported as the status and size queries
// report it: a folder in the way or an unreadable folder throw
// std::filesystem::filesystem_error.
[[noreturn]] void throw_unusable(const std::filesystem::path &path, int error) {
    if (std::filesystem::exists(path)) {
        static_cast<void>(std::filesystem::file_size(path));
    }
    throw AppendError(AppendError::Step::open, error);
}

// O_NONBLOCK: a FIFO without a reader must fail, not hang.
UniqueFd open_append(const std::filesystem::path &path, int access) {
    return UniqueFd(
        ::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
}

struct AppendFile {
    UniqueFd fd;
    bool readable = false; // a write-only file cannot show its last byte
};

AppendFile open_for_append(const std::filesystem::path &path) {
    AppendFile file{open_append(path, O_RDWR), true};
    int error = file.fd ? 0 : errno;
    if (error == ENOENT && !path.parent_path().empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        file.fd = open_append(path, O_RDWR);
        error = file.fd ? 0 : errno;
    }
    if (error == EACCES) {
        file = {open_append(path, O_WRONLY), false};
        error = file.fd ? 0 : errno;
    }
    if (!file.fd) {
        throw_unusable(path, error);
    }
    return file;
}

void lock_exclusive(const AppendFile &file, const std::filesystem::path &path,
                    const PauseFn &pause) {
    std::optional<FileWatch> watch;
    retry_until(
        std::nullopt,
        [&] {
            if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            if (const int error = errno; error != EWOULDBLOCK && error != EINTR) {
                throw_write_failed(error);
            }
            return false;
        },
        [&](Clock::duration limit) {
            if (!watch) {
                watch.emplace(path);
            }
            pause(*watch, limit);
        });
}

// A writer that died mid-row (or a tool that wrote no final line break) left
// the file without "\n" at its end: the new text then starts a line of its own.
bool ends_mid_line(const AppendFile &file, off_t size) {
    if (size == 0 || !file.readable) {
        return false;
    }
    char last = '\n';
    return ::pread(file.fd.get(), &last, 1, size - 1) == 1 && last != '\n';
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        const int error = written < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? error : ENOSPC;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace

// A failed write takes back exactly this call's bytes: the file is cut to the
// size seen under the lock, never removed.
void append_csv_row(const std::filesystem::path &path, const CsvLines &lines,
                    const PauseFn &pause) {
    // The system ends a path at its first NUL: the rest would name another file.
    if (path.native().find('\0') != std::string::npos) {
        throw std::invalid_argument("the path contains a NUL character");
    }
    AppendFile file = open_for_append(path);
    lock_exclusive(file, path, pause);
    struct stat status{};
    if (::fstat(file.fd.get(), &status) != 0) {
        throw_write_failed(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw_unusable(path, EINVAL);
    }
    const off_t size = status.st_size;
    const std::string text = size == 0                   ? lines.header + lines.data
                             : ends_mid_line(file, size) ? '\n' + lines.data
                                                         : lines.data;
    if (const int error = write_all(file.fd.get(), text); error != 0) {
        std::string detail;
        if (::ftruncate(file.fd.get(), size) != 0) {
            const int cut_error = errno;
            detail = "; cutting it back to its " + std::to_string(size) +
                     " bytes failed too: " + std::strerror(cut_error);
        }
        throw AppendError(AppendError::Step::write, error, std::move(detail));
    }
    // A new file, its header and its name are made durable at once, so that a
    // power loss does not take a file that its caller saw made (once per file).
    // Later rows are left to the system (a sync per row would cost each a disk
    // round trip): a caller that must keep them syncs the file. Best effort, as
    // the rows are written.
    if (size == 0) {
        static_cast<void>(::fsync(file.fd.get()));
        sync_folder(path.parent_path());
    }
    if (const int error = file.fd.close(); error != 0) {
        throw_write_failed(error);
    }
}

} // namespace quorvel::files
