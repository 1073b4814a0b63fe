// Whether this process already holds a lock on a file. fcntl locks belong to
// the whole process: two descriptors of one process never block each other,
// and closing any descriptor of a file drops all of the process's locks on it.
// So the question is answered from /proc/self, without opening the file.
#pragma once

#include <filesystem>

namespace quorvel::files {

// Whether a descriptor of this process holds a lock (fcntl, flock or OFD) on
// the file at `path`. False when the file or /proc is missing.
bool locked_in_this_process(const std::filesystem::path &path);

} // namespace quorvel::files
