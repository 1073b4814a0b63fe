/*
 * Compares the device and inode of each open descriptor with those of the path, then searches the
 * matching descriptors' fdinfo for a lock line.
 */
#include "own_locks.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <system_error>

namespace quorvel::files {

bool locked_in_this_process(const std::filesystem::path &path) {
    struct stat file{};
    if (::stat(path.c_str(), &file) != 0) {
        return false;
    }
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        struct stat opened{};
        // stat follows the /proc link to the open file, so a hard link under another name matches
        // too; a descriptor that cannot be examined is skipped.
        if (::stat(entry.path().c_str(), &opened) != 0 || opened.st_dev != file.st_dev ||
            opened.st_ino != file.st_ino) {
            continue;
        }
        // fdinfo lists the locks taken through this very descriptor.
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("lock:")) {
                return true;
            }
        }
    }
    return false;
}

} // namespace quorvel::files
