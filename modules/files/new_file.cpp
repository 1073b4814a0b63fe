#include "new_file.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quorvel::files {

std::optional<StagingFolder> StagingFolder::beside(const std::filesystem::path &target) {
    std::string leaf = ".";
    leaf.append(target.filename().native()).append(".new-XXXXXX");
    std::string name = target.parent_path() / leaf;
    if (::mkdtemp(name.data()) == nullptr) {
        return std::nullopt;
    }
    return StagingFolder(std::move(name));
}

StagingFolder::StagingFolder(StagingFolder &&other) noexcept
    : path_(std::exchange(other.path_, {})) {}

StagingFolder::~StagingFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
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
