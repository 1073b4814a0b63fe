// A new file that appears whole: built in a private folder beside its path,
// then given its name without ever replacing what holds that name.
#pragma once

#include "unique_fd.hpp"

#include <filesystem>
#include <optional>

namespace quorvel::files {

// A folder that this call made and alone uses: removed with all it holds. It is
// locked while it lives, so that a sweep takes what a killed call left and never
// a live call's.
class StagingFolder {
  public:
    // Nothing when the folder of `target` cannot hold one (missing, read-only).
    static std::optional<StagingFolder> beside(const std::filesystem::path &target);

    StagingFolder(StagingFolder &&other) noexcept;
    StagingFolder &operator=(StagingFolder &&) = delete;
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;
    ~StagingFolder();

    const std::filesystem::path &path() const { return path_; }

    // Whether a file made here can be given a name beside the folder without
    // replacing it: tried on a file of the folder's own, before any real work.
    bool can_publish() const;

  private:
    StagingFolder(std::filesystem::path path, UniqueFd lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    UniqueFd lock_;
};

// Removes the staging folders for `target` that a killed call left (a kill can
// land even after the file got its name): those that no process holds locked,
// and that are still named as they were when locked.
void sweep_staging_folders(const std::filesystem::path &target);

enum class Publish {
    done,        // `target` now names the staged file, durably
    taken,       // something else holds the name: nothing was changed
    unsupported, // the file system can neither link nor move without replacing
};

// Gives the whole file `staged` the name `target` (same folder) unless the name
// is taken, then syncs the folder so that the name survives a power loss.
// Done means the name is given: a sync that fails after it is not reported.
Publish publish_new_file(const std::filesystem::path &staged, const std::filesystem::path &target);

} // namespace quorvel::files
