// A new file that appears whole: built in a private folder beside its path,
// then given its name without ever replacing what holds that name.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::files {

// A folder that this call made and alone uses: removed with all it holds.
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
    explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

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
