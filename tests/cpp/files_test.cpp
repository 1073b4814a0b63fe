/*
 * Tests the file helpers against real files, locks and descriptors in a temporary folder. They
 * build on each other: retry_until sets the pace of a wait, FileWatch ends a pause early when a
 * file is closed, WaitQueue orders those who wait, and append_csv_row takes its pause from the
 * caller as a callback. The staging tests follow a new file from its hidden folder to its final
 * name. The lock tests hold real flock and fcntl locks from inside the test process.
 */
#include "csv_append.hpp"
#include "file_watch.hpp"
#include "new_file.hpp"
#include "own_locks.hpp"
#include "retry.hpp"
#include "unique_fd.hpp"
#include "wait_queue.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace quorvel::files;
using namespace std::chrono_literals;

// Gives each test a folder of its own and removes it with all its contents afterwards.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable string.
        std::string name = (fs::temp_directory_path() / "quorvel-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

// Returns the bytes as they are, in binary mode; a missing file makes file_size throw, which fails
// the test.
std::string read(const fs::path &path) {
    std::string text(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// Replaces any earlier contents. The stream is a temporary, so the file is flushed and closed
// before the function returns.
void write(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The header and the row, each with its own line end.
const CsvLines row{"mean,se\n", "1,2\n"};

// The pause callback for appends that must get the lock at the first try: being called at all is
// the failure.
void no_pause(const FileWatch &, Clock::duration) {
    FAIL() << "nobody holds the lock";
}

TEST(UniqueFdTest, ClosesWhenItGoesAndMovesOwnership) {
    int raw = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.get();
        UniqueFd moved = std::move(fd);
        // A moved-from descriptor must be empty, or both objects would close the same number.
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    // F_GETFD fails on a number that is not open, which shows that the end of the scope closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
}

TEST(RetryUntil, ADeadlineNowMeansOneTry) {
    int tries = 0;
    // The comma expression counts the try and then reports failure.
    const bool done = retry_until(
        Clock::now(), [&] { return ++tries, false; },
        [](Clock::duration) { FAIL() << "no pause after the deadline"; });
    EXPECT_FALSE(done);
    EXPECT_EQ(tries, 1);
}

TEST(RetryUntil, PausesGrowButNeverPassTheDeadline) {
    // The callback returns without sleeping, so the hour is never used up and does not shorten a
    // limit. Twelve tries mean eleven pauses, within which the limit must have grown to
    // longest_pause.
    const Clock::time_point deadline = Clock::now() + 1h;
    int tries = 0;
    Clock::duration longest{};
    const bool done = retry_until(
        deadline, [&] { return ++tries == 12; },
        [&](Clock::duration limit) {
            EXPECT_GE(limit, first_pause);
            EXPECT_LE(limit, longest_pause);
            longest = std::max(longest, limit);
        });
    EXPECT_TRUE(done);
    EXPECT_EQ(longest, longest_pause);

    Clock::duration last{};
    // Here the pauses really sleep, so the deadline comes near and must cut the last limit to the
    // time that remains.
    const Clock::time_point soon = Clock::now() + 3ms;
    retry_until(
        soon, [] { return false; },
        [&](Clock::duration limit) {
            last = limit;
            std::this_thread::sleep_for(limit);
        });
    EXPECT_LE(last, 3ms);
}

TEST(RetryUntil, APauseThatThrowsEndsTheWait) {
    // Without a deadline and with a try that always fails, only the exception can end this wait.
    EXPECT_THROW(retry_until(
                     std::nullopt, [] { return false; },
                     [](Clock::duration) { throw std::runtime_error("interrupted"); }),
                 std::runtime_error);
}

TEST_F(Files, AWatchWakesWhenAnotherHolderClosesTheFile) {
    const fs::path path = dir / "held";
    write(path, "x");
    const FileWatch watch(path);
    // The holder closes the file again and again until the pause ends: a close
    // before the pause starts is one it drops on purpose.
    std::atomic<bool> woken{false};
    std::thread closer([&] {
        while (!woken) {
            UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            opened.close();
            std::this_thread::sleep_for(10ms);
        }
    });
    // A limit far beyond any delay of the closer, yet short enough that a watch
    // that never wakes fails here in seconds.
    constexpr Clock::duration limit = 20s;
    const auto start = Clock::now();
    watch.pause(limit);
    const auto paused = Clock::now() - start;
    // Must be set before the join, as the closer loops until it sees it.
    woken = true;
    closer.join();
    EXPECT_LT(paused, limit); // woken by a close, not the limit
}

TEST_F(Files, WaitersOfAFileGoInTheOrderTheyCame) {
    write(dir / "a.db", "a");
    write(dir / "b.db", "b");
    WaitQueue first(dir / "a.db");
    WaitQueue first_new(dir / "new-a.db"); // files not created yet queue too, each apart
    EXPECT_FALSE(first.others_first());
    first.join();
    first_new.join();
    // Keeps the two arrivals apart in time, so that their order does not hang on the resolution of
    // the clock.
    std::this_thread::sleep_for(2ms); // a later arrival
    const WaitQueue second(dir / "a.db");
    const WaitQueue other_file(dir / "b.db");
    const WaitQueue second_new(dir / "new-a.db");
    const WaitQueue other_new(dir / "new-b.db");
    // This waiter has not joined: it can ask whether others come first before it takes a place
    // itself.
    EXPECT_TRUE(second.others_first());
    EXPECT_FALSE(first.others_first());
    EXPECT_FALSE(other_file.others_first());
    EXPECT_TRUE(second_new.others_first());
    EXPECT_FALSE(other_new.others_first());
    first.leave(); // the head, about to try
    EXPECT_FALSE(second.others_first());
    // Joining again keeps the place of the first arrival; a new place at the end would let the
    // second waiter overtake it.
    first.join(); // its try failed: back to its place
    EXPECT_TRUE(second.others_first());
}

TEST_F(Files, EveryNameOfAFileInItsFolderSharesItsQueue) {
    write(dir / "a.db", "a");
    // A second name for the same inode: a queue found by path text alone would split the waiters.
    fs::create_hard_link(dir / "a.db", dir / "also-a.db");
    WaitQueue first(dir / "also-a.db");
    first.join();
    std::this_thread::sleep_for(2ms); // a later arrival
    EXPECT_TRUE(WaitQueue(dir / "a.db").others_first());
}

TEST_F(Files, CsvRowsGetTheHeaderOnceAndStartOnALineOfTheirOwn) {
    const fs::path path = dir / "sub" / "stats.csv";
    // The folder "sub" does not exist yet, so the append has to create it too.
    append_csv_row(path, row, no_pause);
    append_csv_row(path, row, no_pause);
    EXPECT_EQ(read(path), "mean,se\n1,2\n1,2\n");

    const fs::path torn = dir / "torn.csv";
    // A row cut off in the middle, with no line end. The append closes that line first, so the
    // torn row stays as it is and the new one does not run into it.
    write(torn, "mean,se\n1,");
    append_csv_row(torn, row, no_pause);
    EXPECT_EQ(read(torn), "mean,se\n1,\n1,2\n");
}

TEST_F(Files, ACsvAppenderWaitsForTheHolderOfTheLock) {
    const fs::path path = dir / "stats.csv";
    write(path, "mean,se\n");
    // flock belongs to the open file, not to the process, so this descriptor blocks the append
    // although both are in the same process. Read access is enough for it.
    UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    int pauses = 0;
    append_csv_row(path, row, [&](const FileWatch &watch, Clock::duration limit) {
        EXPECT_EQ(read(path), "mean,se\n"); // nothing written while waiting
        // Two pauses end with the lock still held; the third releases it, so the next try must
        // succeed and the count stays at 3.
        if (++pauses == 3) {
            holder.close();
        }
        watch.pause(limit);
    });
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(read(path), "mean,se\n1,2\n");
}

TEST_F(Files, ACsvWaitThatIsInterruptedWritesNothing) {
    const fs::path path = dir / "stats.csv";
    write(path, "mean,se\n");
    const UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    // The exception of the callback has to reach the caller, as that is how an interrupt ends the
    // wait.
    EXPECT_THROW(append_csv_row(path, row,
                                [](const FileWatch &, Clock::duration) {
                                    throw std::runtime_error("KeyboardInterrupt");
                                }),
                 std::runtime_error);
    EXPECT_EQ(read(path), "mean,se\n");
}

TEST_F(Files, CsvDestinationsThatCannotTakeARow) {
    fs::create_directory(dir / "folder");
    EXPECT_THROW(append_csv_row(dir / "folder", row, no_pause), fs::filesystem_error);
    // The explicit length keeps the zero byte in the name. A system call would stop reading there
    // and use the path "a", which the last check of this test looks for.
    EXPECT_THROW(append_csv_row(dir / std::string("a\0b", 3), row, no_pause),
                 std::invalid_argument);
    try {
        std::ofstream(dir / "plain") << "x";
        append_csv_row(dir / "plain" / "x.csv", row, no_pause);
        FAIL() << "a path under a file was taken";
    } catch (const AppendError &error) {
        EXPECT_EQ(error.step, AppendError::Step::open);
        // "plain" is a file, so no path can lead through it. The error must name the step that
        // failed as well as the code.
        EXPECT_EQ(error.code().value(), ENOTDIR);
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(Files, AStagingFolderGoesWithAllItHolds) {
    fs::path staged;
    {
        const std::optional<StagingFolder> staging = StagingFolder::beside(dir / "new.db");
        ASSERT_TRUE(staging);
        staged = staging->path();
        EXPECT_EQ(staged.parent_path(), dir);
        // The leading dot and the name of the target are what the sweep later recognises a
        // left-over folder by.
        EXPECT_TRUE(staged.filename().string().starts_with(".new.db.new-"));
        write(staged / "file", "x");
    }
    EXPECT_FALSE(fs::exists(staged));
    // With no parent folder to stand in, the result is empty instead of an exception.
    EXPECT_FALSE(StagingFolder::beside(dir / "missing" / "new.db"));
}

TEST_F(Files, AStagingFolderSweepsWhatAKilledCallLeftAndNoLiveOne) {
    const std::optional<StagingFolder> live = StagingFolder::beside(dir / "db");
    ASSERT_TRUE(live);
    // Named as a staging folder of "db" would be, with a suffix of six characters, but with no
    // live owner.
    const fs::path dead = dir / ".db.new-Ab12Cd";
    fs::create_directory(dead);
    write(dead / "new.duckdb", "half");
    fs::create_directory(dir / "kept");
    write(dir / "kept" / "file", "user's");
    // Near misses that must stay: a suffix of five characters, a folder staged for another file,
    // and a symbolic link whose name does match.
    const fs::path others[] = {dir / ".db.new-Ab12C", dir / ".other.db.new-Ab12Cd",
                               dir / ".db.new-Sym123"};
    fs::create_directory(others[0]);
    fs::create_directory(others[1]);
    fs::create_directory_symlink(dir / "kept", others[2]);

    sweep_staging_folders(dir / "db");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live->path()));
    for (const fs::path &other : others) {
        // symlink_status looks at the link itself; following it would report on the folder "kept"
        // instead.
        EXPECT_TRUE(fs::exists(fs::symlink_status(other))) << other;
    }
    EXPECT_EQ(read(dir / "kept" / "file"), "user's");
}

TEST_F(Files, PublishingNeverReplacesAFile) {
    const std::optional<StagingFolder> staging = StagingFolder::beside(dir / "db");
    ASSERT_TRUE(staging);
    write(staging->path() / "new", "new");
    write(dir / "taken", "user's");
    // A refused publish leaves the staged file in place, so the next call can publish the same
    // one.
    EXPECT_EQ(publish_new_file(staging->path() / "new", dir / "taken"), Publish::taken);
    EXPECT_EQ(read(dir / "taken"), "user's");
    EXPECT_EQ(publish_new_file(staging->path() / "new", dir / "db"), Publish::done);
    EXPECT_EQ(read(dir / "db"), "new");
}

// Runs `body` in a child whose every fsync fails with EIO; the child's exit code.
template <typename Body>
int with_failing_fsync(Body &&body) {
    // The filter cannot be taken off a process again, so it is installed in a child and the tests
    // that follow keep a working fsync.
    const pid_t child = ::fork();
    if (child == 0) {
        // Loads the number of the system call and compares it with fsync: a match goes on to the
        // EIO line, anything else jumps over it to the line that allows the call.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // A process without privileges may install a filter only after giving up new ones. Exit
        // code 3 means the filter was not installed, so it must not be a result of the body.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(3);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 128 plus its number, as in a shell: 134 for SIGABRT, which
    // is 6.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Files, APublishedFileIsDoneEvenIfTheFolderCannotBeSynced) {
    const std::optional<StagingFolder> staging = StagingFolder::beside(dir / "db");
    ASSERT_TRUE(staging);
    write(staging->path() / "new", "new");
    // 0 means published, 1 another outcome and 2 an exception. The child can report through its
    // exit code alone, as its memory is a copy.
    const int outcome = with_failing_fsync([&] {
        try {
            return publish_new_file(staging->path() / "new", dir / "db") == Publish::done ? 0 : 1;
        } catch (...) {
            return 2;
        }
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(read(dir / "db"), "new");
}

TEST_F(Files, LocksOfThisProcessAreSeenWithoutOpeningTheFile) {
    const fs::path path = dir / "db";
    write(path, "x");
    EXPECT_FALSE(locked_in_this_process(path));
    EXPECT_FALSE(locked_in_this_process(dir / "missing"));
    for (const int type : {F_RDLCK, F_WRLCK}) {
        // Opened anew for each lock type and closed at the end of the round, which releases the
        // lock. Writing access is needed for F_WRLCK.
        const UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        // Start and length stay zero, which for fcntl means the whole file.
        struct flock lock{};
        lock.l_type = static_cast<short>(type);
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(holder.get(), F_SETLK, &lock), 0);
        // Closing any descriptor of a file drops the fcntl locks the process has on it, so a check
        // that opened and closed the file would destroy what it looks for. The second question
        // would then come back false.
        EXPECT_TRUE(locked_in_this_process(path)) << "lock type " << type;
        // Asking again must not have dropped the lock.
        EXPECT_TRUE(locked_in_this_process(path));
    }
    EXPECT_FALSE(locked_in_this_process(path));
    // An open descriptor without a lock must not count as one.
    const UniqueFd open_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(locked_in_this_process(path));
}

} // namespace
