/*
 * Stages a new file in a private folder beside its target, then names it by hard link, or by a
 * rename that refuses to replace. The folder's flock separates live calls from dead ones: a sweep
 * deletes only folders whose lock it can take. Maker and sweeper race for that lock, so each
 * checks after opening the folder that the path still leads to the same inode.
 */
#include "new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::files {
namespace {

// mkdtemp's random part: a name of another form is never taken for a staging folder.
constexpr std::string_view random_part = "XXXXXX";

// For "/data/a.db" this gives ".a.db.new-", so a sweep for one target passes over the folders of
// another.
std::string staging_prefix(const std::filesystem::path &target) {
    return "." + target.filename().native() + ".new-";
}

// The length is compared first, which keeps the iterator arithmetic in range: ".a.db.new-" has 10
// characters, so only names of 16 go on.
bool is_staging_name(const std::string &name, const std::string &prefix) {
    return name.size() == prefix.size() + random_part.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether `path` names the file open at `fd`.
bool still_named(const std::filesystem::path &path, int fd) {
    // lstat, so that a symlink now at the path is compared as itself and not as what it points to.
    struct stat named{};
    struct stat opened{};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

} // namespace

void sweep_staging_folders(const std::filesystem::path &target) {
    const std::string prefix = staging_prefix(target);
    std::error_code error;
    // Collected before any removal, because deleting entries during the iteration could disturb
    // it.
    std::vector<std::filesystem::path> left_behind;
    for (std::filesystem::directory_iterator entry(
             target.parent_path().empty() ? "." : target.parent_path(), error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (is_staging_name(entry->path().filename().native(), prefix)) {
            left_behind.push_back(entry->path());
        }
    }
    for (const std::filesystem::path &left : left_behind) {
        const UniqueFd fd(::open(left.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A live owner's lock makes this fail at once. When it succeeds, `fd` keeps the lock until
        // the removal is over.
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(left, fd.get())) {
            std::filesystem::remove_all(left, error);
        }
    }
}

std::optional<StagingFolder> StagingFolder::beside(const std::filesystem::path &target) {
    const std::filesystem::path pattern =
        target.parent_path() / (staging_prefix(target) + std::string(random_part));
    while (true) {
        std::string name = pattern;
        if (::mkdtemp(name.data()) == nullptr) {
            return std::nullopt;
        }
        UniqueFd lock = open_folder(name);
        // ENOENT means a sweep already took the folder, so the loop makes a new one.
        if (!lock && errno != ENOENT) {
            ::rmdir(name.c_str());
            return std::nullopt;
        }
        // A sweep between its making and its lock takes it: make another. Where
        // the file system has no flock, there are no sweeps either.
        const bool locked = lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
        // errno is still flock's here, as it is read only after a failed flock and before
        // still_named makes its own calls.
        if (lock && (locked || errno != EWOULDBLOCK) && still_named(name, lock.get())) {
            return StagingFolder(std::move(name), std::move(lock));
        }
    }
}

StagingFolder::StagingFolder(StagingFolder &&other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

StagingFolder::~StagingFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        // The lock is a member, so it is released only after this removal.
        std::filesystem::remove_all(path_, ignored);
    }
}

namespace {

Publish give_name(const std::filesystem::path &staged, const std::filesystem::path &target) {
    if (::link(staged.c_str(), target.c_str()) == 0) {
        return Publish::done;
    }
    if (errno == EEXIST) {
        return Publish::taken;
    }
    // File systems without hard links may still move without replacing.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return Publish::done;
    }
    return errno == EEXIST ? Publish::taken : Publish::unsupported;
}

} // namespace

bool StagingFolder::can_publish() const {
    const std::filesystem::path probe = path_ / "probe";
    if (!UniqueFd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
        return false;
    }
    // Both names lie inside the staging folder and go with it.
    return give_name(probe, path_ / "probe.named") == Publish::done;
}

Publish publish_new_file(const std::filesystem::path &staged, const std::filesystem::path &target) {
    const Publish outcome = give_name(staged, target);
    if (outcome == Publish::done) {
        sync_folder(target.parent_path());
    }
    return outcome;
}

} // namespace quorvel::files
