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

// An exception's text ends at its first NUL, so a NUL is shown as \0.
std::string with_nul_shown(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    }
    return shown;
}

[[noreturn]] void throw_open_failed(const std::filesystem::path &path) {
    throw std::runtime_error("csv_sink_op: failed to open file: " + with_nul_shown(path.native()));
}

std::string write_failure(const std::filesystem::path &path, int error) {
    return "csv_sink_op: failed to write file: " + path.string() + ": " + std::strerror(error);
}

[[noreturn]] void throw_write_failed(const std::filesystem::path &path, int error) {
    throw std::runtime_error(write_failure(path, error));
}

// Why a path cannot take the row, reported as the status and size queries
// report it: a folder in the way or an unreadable folder throw
// std::filesystem::filesystem_error.
[[noreturn]] void throw_unusable(const std::filesystem::path &path) {
    if (std::filesystem::exists(path)) {
        static_cast<void>(std::filesystem::file_size(path));
    }
    throw_open_failed(path);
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
    if (!file.fd && errno == ENOENT && !path.parent_path().empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
        file.fd = open_append(path, O_RDWR);
    }
    if (!file.fd && errno == EACCES) {
        file = {open_append(path, O_WRONLY), false};
    }
    if (!file.fd) {
        throw_unusable(path);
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
            if (errno != EWOULDBLOCK && errno != EINTR) {
                throw_write_failed(path, errno);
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
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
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
        throw_open_failed(path);
    }
    AppendFile file = open_for_append(path);
    lock_exclusive(file, path, pause);
    struct stat status{};
    if (::fstat(file.fd.get(), &status) != 0) {
        throw_write_failed(path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw_unusable(path);
    }
    const off_t size = status.st_size;
    const std::string text = size == 0                   ? lines.header + lines.data
                             : ends_mid_line(file, size) ? '\n' + lines.data
                                                         : lines.data;
    if (const int error = write_all(file.fd.get(), text); error != 0) {
        std::string message = write_failure(path, error);
        if (::ftruncate(file.fd.get(), size) != 0) {
            message += "; cutting it back to its " + std::to_string(size) +
                       " bytes failed too: " + std::strerror(errno);
        }
        throw std::runtime_error(message);
    }
    if (const int error = file.fd.close(); error != 0) {
        throw_write_failed(path, error);
    }
}

} // namespace quorvel::files
