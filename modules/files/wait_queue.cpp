#include "wait_queue.hpp"

#include "retry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace quorvel::files {

namespace {

// A slot per file, each wide enough for arrival times in milliseconds over a
// century of uptime.
constexpr int arrival_bits = 42;
constexpr long long slots = 1LL << 20;

// The file's name with links resolved, whether the file exists or not.
std::filesystem::path resolved(const std::filesystem::path &file) {
    std::error_code error;
    std::filesystem::path name = std::filesystem::weakly_canonical(file, error);
    return error ? file : name;
}

// 64-bit FNV-1a: every process and every build must find a file's slot alike,
// which std::hash does not promise.
constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * fnv_prime;
    }
    return hash;
}

std::uint64_t fnv1a(std::uint64_t hash, std::uint64_t number) {
    for (int byte = 0; byte < 8; ++byte) { // least significant first
        hash = (hash ^ ((number >> (8 * byte)) & 0xff)) * fnv_prime;
    }
    return hash;
}

// By the file's device and inode, so that every name of it shares the slot; a
// file not made yet by its folder's device and inode and its name.
long long slot_of(const std::filesystem::path &file) {
    std::uint64_t hash = fnv_offset;
    struct stat status{};
    if (::stat(file.c_str(), &status) == 0) {
        hash = fnv1a(fnv1a(hash, status.st_dev), status.st_ino);
    } else {
        const std::filesystem::path folder =
            file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
        if (::stat(folder.c_str(), &status) == 0) {
            hash = fnv1a(fnv1a(hash, status.st_dev), status.st_ino);
        }
        hash = fnv1a(hash, std::string_view(file.filename().native()));
    }
    return static_cast<long long>(hash % static_cast<std::uint64_t>(slots)) << arrival_bits;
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

WaitQueue::WaitQueue(const std::filesystem::path &file)
    : folder_(open_folder(resolved(file).parent_path())), slot_(slot_of(resolved(file))),
      arrival_(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
              .count() %
          (1LL << arrival_bits)) {}

bool WaitQueue::others_first() const {
    if (!folder_) {
        return false;
    }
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
        joined_ = ::fcntl(folder_.get(), F_OFD_SETLK, &place) != 0;
    }
}

} // namespace quorvel::files
