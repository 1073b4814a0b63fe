// The order in which callers of this package that wait for one file take it.
#pragma once

#include "unique_fd.hpp"

#include <filesystem>

namespace quorvel::files {

// The callers of this package that wait for one file queue in the order they
// came. Without it, the process that just let go of the file wins it back at
// its next call, before the woken waiters can, and with several processes one
// of them can starve. A waiter holds a read lock (an open file description
// lock, which goes with its holder, dead or alive) on one byte of the file's
// folder: at the file's slot, offset by its arrival time. A caller goes when
// no earlier one waits for the same slot. The folder, because a lock on the
// database file itself would stop the database's own lock. The slot comes
// from the file's device and inode, so every name of the file in that folder
// shares it, or, for a file not made yet, from its folder's and its name.
// Best effort: where the folder cannot be locked, nobody queues.
// A waiter that stops (a debugger, SIGSTOP) keeps its place: callers decide
// how long they let it.
class WaitQueue {
  public:
    explicit WaitQueue(const std::filesystem::path &file);
    WaitQueue(const WaitQueue &) = delete;
    WaitQueue &operator=(const WaitQueue &) = delete;
    // Leaves before the folder is closed: a child forked meanwhile shares its
    // open file description, and a bare close would leave the place held for
    // as long as the child lives.
    ~WaitQueue() { leave(); }

    // Whether callers that came earlier wait for the file.
    bool others_first() const;
    // Queues this caller at its arrival time: rejoining keeps its place.
    void join();
    // Leaves the queue: the head leaves before it tries, so that the next one
    // is first when the file comes free.
    void leave();

  private:
    UniqueFd folder_;
    long long slot_ = 0;    // where the file's waiters lock
    long long arrival_ = 0; // milliseconds on the system's steady clock
    bool joined_ = false;
};

} // namespace quorvel::files
