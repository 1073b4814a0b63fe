/* Preloaded into a writer, it records what a power loss could keep or lose of the
 * files under POWER_ROOT: each write with its bytes, each change of size, each sync
 * of a file or folder, and each name made, moved or removed, appended in the order
 * they happen to the log at POWER_LOG (tests/power_loss.py reads it). A record is a
 * line of tab-separated fields; a write's line is followed by its bytes.
 *
 *   W ino offset length   then the bytes      T ino size      S ino (fsync, fdatasync)
 *   A (sync, syncfs)      C ino path (a file made)      D ino path (a folder made)
 *   N from to (rename)    L from to (link)   U path (unlink)   X path (rmdir)
 *
 * Each call and its record are made under one lock, so the log's order is the order
 * in which the calls took effect. sync_file_range and msync are left out on purpose:
 * neither makes data durable (no metadata, no flush of the drive's cache). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

/* Taken in enter() and given back in leave(), so it spans the real call and its record together. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set while this thread is in a hook. A hooked function called from there passes straight through:
   it is not recorded twice and does not wait for the lock its own thread holds. */
static __thread int g_inside;
/* Stays at -1 when nothing is to be recorded, which makes enter() refuse and each hook a plain
   call. */
static int g_log = -1;
static const char *g_root;
static size_t g_root_length;

/* The next definition of the function after this library in the search order, with the type of the
   declared one. The hooks look it up at their first call and keep it in a static pointer. */
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* After a fork the child has just the thread that forked. If another thread held the lock at that
   moment, nobody in the child would ever release it, so it is made anew. */
static void reset_lock_in_child(void) {
    pthread_mutex_init(&g_lock, NULL);
}

/* Runs when the library is loaded. With either variable unset the log stays closed and the writer
   behaves as if nothing were preloaded. */
__attribute__((constructor)) static void start(void) {
    const char *log = getenv("POWER_LOG");
    g_root = getenv("POWER_ROOT");
    if (log == NULL || g_root == NULL) {
        return;
    }
    g_root_length = strlen(g_root);
    /* Opened by system call to stay clear of the open hooks. O_APPEND puts each record at the end
       even when several processes share the log, and O_CLOEXEC keeps the descriptor out of
       programs started with exec, which open the log themselves if this library is loaded there. */
    g_log =
        (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    pthread_atfork(NULL, NULL, reset_lock_in_child);
}

/* The log is written by system call, so that these writes are not recorded. */
static void log_bytes(const void *data, size_t size) {
    /* Goes on after a short write until all bytes are out, and repeats a write that a signal
       interrupted before it began. */
    const char *at = data;
    while (size > 0) {
        const long written = syscall(SYS_write, g_log, at, size);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            abort(); /* a record lost would make every state built from it wrong */
        }
        at += written;
        size -= (size_t)written;
    }
}

static void log_line(const char *format, ...) {
    /* Room for the longest record, N or L with two paths: each path is shorter than PATH_MAX, and
       the third part holds the letter, tabs and line end. The length from vsnprintf is thus the
       number of bytes really in the buffer. */
    char line[3 * PATH_MAX];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    log_bytes(line, (size_t)length);
}

static int under_root(const char *path) {
    /* The character after the prefix must end the path or start a new part: with the root /tmp/w,
       /tmp/w/f and /tmp/w match but /tmp/work does not. POWER_ROOT therefore has to be absolute
       and without a slash at its end. */
    return strncmp(path, g_root, g_root_length) == 0 &&
           (path[g_root_length] == '/' || path[g_root_length] == '\0');
}

/* The absolute path of `path` as seen from `folder` (AT_FDCWD: the working folder). */
static int absolute(int folder, const char *path, char *out) {
    /* Returns 1 when the whole path fitted into `out`, which must hold PATH_MAX bytes, and 0
       otherwise. The parts are joined as text: symbolic links and ".." are not resolved. */
    if (path[0] == '/') {
        return snprintf(out, PATH_MAX, "%s", path) < PATH_MAX;
    }
    char base[PATH_MAX];
    if (folder == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) {
            return 0;
        }
    } else {
        /* An open folder has no path at hand, but its link under /proc/self/fd shows one. */
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
        /* readlink adds no terminating zero, so one byte is kept free for it. */
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length <= 0) {
            return 0;
        }
        base[length] = '\0';
    }
    return snprintf(out, PATH_MAX, "%s/%s", base, path) < PATH_MAX;
}

/* The inode of an open file under the root, or 0. */
static unsigned long recorded_inode(int fd) {
    /* A descriptor that is no file, such as a pipe, has a link text like "pipe:[123]", which fails
       the test for the root. A file already unlinked has " (deleted)" after its old path and still
       passes, so writes to it are recorded. */
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return 0;
    }
    target[length] = '\0';
    struct stat status;
    if (!under_root(target) || fstat(fd, &status) != 0) {
        return 0;
    }
    return (unsigned long)status.st_ino;
}

/* Takes the lock unless this thread is inside a hook already, or nothing is
 * recorded; returns whether it did. */
static int enter(void) {
    /* A return of 0 means that the caller must skip its record but still make the real call. */
    if (g_log < 0 || g_inside) {
        return 0;
    }
    pthread_mutex_lock(&g_lock);
    /* Set after the lock is taken and cleared before it is released; leave() needs the value
       returned here to know whether there is anything to undo. */
    g_inside = 1;
    return 1;
}

static void leave(int entered, int saved_errno) {
    if (entered) {
        g_inside = 0;
        pthread_mutex_unlock(&g_lock);
    }
    /* The record keeping may have changed errno, while the caller must see what the real call
       left. Hence each hook saves it first and restores it last. */
    errno = saved_errno;
}

static void log_write(int fd, const struct iovec *parts, int count, ssize_t written, off_t offset) {
    /* A failed or empty write changed nothing, so it leaves no record. */
    const unsigned long inode = written > 0 ? recorded_inode(fd) : 0;
    if (inode == 0) {
        return;
    }
    if (offset < 0) { /* write(): the offset moved past the bytes (O_APPEND too) */
        /* After 10 bytes that moved the file offset to 110, the write began at 100. */
        offset = lseek(fd, 0, SEEK_CUR) - written;
    }
    /* Announces exactly `written` bytes, the count a reader needs to find the next record; the
       loop below must output that many. */
    log_line("W\t%lu\t%lld\t%lld\n", inode, (long long)offset, (long long)written);
    size_t left = (size_t)written;
    for (int i = 0; i < count && left > 0; i++) {
        /* A short write may end inside a part. With parts of 4 and 8 bytes and 6 written, 4 come
           from the first and 2 from the second. */
        const size_t size = parts[i].iov_len < left ? parts[i].iov_len : left;
        log_bytes(parts[i].iov_base, size);
        left -= size;
    }
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL) {
        real = REAL(write);
    }
    const int entered = enter();
    const ssize_t written = real(fd, data, size);
    /* Saved right after the real call, before any logging can overwrite it. */
    const int saved = errno;
    if (entered) {
        const struct iovec part = {(void *)data, size};
        /* The offset -1 stands for "at the current position", which log_write() works out from
           where the file offset ended up. */
        log_write(fd, &part, 1, written, -1);
    }
    leave(entered, saved);
    return written;
}

static ssize_t positioned_write(int fd, const void *data, size_t size, off_t offset) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (real == NULL) {
        /* Serves both names of the call; the cast is right only where off_t has 64 bits, as
           pwrite64 expects. */
        real = (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    }
    const int entered = enter();
    const ssize_t written = real(fd, data, size, offset);
    const int saved = errno;
    if (entered) {
        const struct iovec part = {(void *)data, size};
        /* A positioned write does not move the file offset, so its place has to come from the
           argument. */
        log_write(fd, &part, 1, written, offset);
    }
    leave(entered, saved);
    return written;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
    return positioned_write(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) {
    return positioned_write(fd, data, size, offset);
}

static ssize_t vector_write(int fd, const struct iovec *parts, int count, off_t offset) {
    static ssize_t (*real_writev)(int, const struct iovec *, int);
    static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
    /* Both pointers are looked up together, so testing one covers the other. */
    if (real_writev == NULL) {
        real_writev = REAL(writev);
        real_pwritev =
            (ssize_t (*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev64");
    }
    const int entered = enter();
    const ssize_t written =
        offset < 0 ? real_writev(fd, parts, count) : real_pwritev(fd, parts, count, offset);
    const int saved = errno;
    if (entered) {
        log_write(fd, parts, count, written, offset);
    }
    leave(entered, saved);
    return written;
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    return vector_write(fd, parts, count, -1);
}

ssize_t pwritev(int fd, const struct iovec *parts, int count, off_t offset) {
    return vector_write(fd, parts, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec *parts, int count, off_t offset) {
    return vector_write(fd, parts, count, offset);
}

static int sized(int fd, off_t size) {
    static int (*real)(int, off_t);
    if (real == NULL) {
        real = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate64");
    }
    const int entered = enter();
    const int result = real(fd, size);
    const int saved = errno;
    /* Only a successful change under the root is logged; the inode 0 stands for every reason to
       leave it out. */
    const unsigned long inode = entered && result == 0 ? recorded_inode(fd) : 0;
    if (inode != 0) {
        log_line("T\t%lu\t%lld\n", inode, (long long)size);
    }
    leave(entered, saved);
    return result;
}

int ftruncate(int fd, off_t size) {
    return sized(fd, size);
}

int ftruncate64(int fd, off_t size) {
    return sized(fd, size);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static int (*real)(int, int, off_t, off_t);
    if (real == NULL) {
        real = REAL(fallocate);
    }
    const int entered = enter();
    struct stat before;
    /* The old size has to be read before the call, which may change it. For a file of 4096 bytes,
       allocating 8192 from offset 0 logs the size 8192, while allocating 1000 logs nothing. */
    const int known = fstat(fd, &before) == 0;
    const int result = real(fd, mode, offset, length);
    const int saved = errno;
    const unsigned long inode = entered && result == 0 && known ? recorded_inode(fd) : 0;
    /* Only a larger size shows after a loss: the blocks read as zeros either way. */
    if (inode != 0 && mode == 0 && offset + length > before.st_size) {
        log_line("T\t%lu\t%lld\n", inode, (long long)(offset + length));
    }
    leave(entered, saved);
    return result;
}

/* Common to fsync and fdatasync, which give the same record. The lock is held from before the real
   call, so no recorded write of another thread in this process can slip in between the sync and
   its line: the writes logged above it had finished when the sync began. */
static int synced(int fd, int (*real)(int)) {
    const int entered = enter();
    const int result = real(fd);
    const int saved = errno;
    /* A failed sync promises nothing about the data, so it must not appear in the log. */
    const unsigned long inode = entered && result == 0 ? recorded_inode(fd) : 0;
    if (inode != 0) {
        log_line("S\t%lu\n", inode);
    }
    leave(entered, saved);
    return result;
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = REAL(fsync);
    }
    return synced(fd, real);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = REAL(fdatasync);
    }
    return synced(fd, real);
}

void sync(void) {
    static void (*real)(void);
    if (real == NULL) {
        real = REAL(sync);
    }
    const int entered = enter();
    real();
    if (entered) {
        /* Carries no inode, as the call is not about a single file. */
        log_line("A\n");
    }
    leave(entered, errno);
}

int syncfs(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = REAL(syncfs);
    }
    const int entered = enter();
    const int result = real(fd);
    const int saved = errno;
    if (entered && result == 0) {
        log_line("A\n");
    }
    leave(entered, saved);
    return result;
}

/* ---- names ---------------------------------------------------------------------- */

static void log_name(char kind, int folder, const char *path) {
    char full[PATH_MAX];
    /* Works on the text of the path alone, so it can be called after the name is gone. A path that
       cannot be built is left out. */
    if (absolute(folder, path, full) && under_root(full)) {
        log_line("%c\t%s\n", kind, full);
    }
}

static void log_made(char kind, int folder, const char *path) {
    char full[PATH_MAX];
    struct stat status;
    /* Called after the name was made, because the inode comes from it. This record links the inode
       to a path; the W, T and S records name the inode alone. lstat takes the entry itself, not
       what a link points to. */
    if (absolute(folder, path, full) && under_root(full) && lstat(full, &status) == 0) {
        log_line("%c\t%lu\t%s\n", kind, (unsigned long)status.st_ino, full);
    }
}

static void log_pair(char kind, int from_folder, const char *from, int to_folder, const char *to) {
    char first[PATH_MAX];
    char second[PATH_MAX];
    /* One end under the root is enough, so a file moved in from outside or out of it is seen as
       well. */
    if (absolute(from_folder, from, first) && absolute(to_folder, to, second) &&
        (under_root(first) || under_root(second))) {
        log_line("%c\t%s\t%s\n", kind, first, second);
    }
}

static int opened(int folder, const char *path, int flags, mode_t mode) {
    static int (*real)(int, const char *, int, ...);
    if (real == NULL) {
        real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat64");
    }
    const int entered = enter();
    struct stat before;
    /* Asked before the open, because a successful O_CREAT does not tell whether the file was there
       already. */
    const int existed = entered && fstatat(folder, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = real(folder, path, flags, mode);
    const int saved = errno;
    /* O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so all of them have
       to be compared. Such a file has no name yet and gets no C record. */
    if (entered && fd >= 0 && (flags & O_TMPFILE) != O_TMPFILE) {
        if (!existed && (flags & O_CREAT)) {
            log_made('C', folder, path);
        } else if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
            /* Opening an existing file with O_TRUNC empties it without a call to ftruncate, so the
               change of size is recorded here. */
            const unsigned long inode = recorded_inode(fd);
            if (inode != 0) {
                log_line("T\t%lu\t0\n", inode);
            }
        }
    }
    leave(entered, saved);
    return fd;
}

static mode_t mode_of(int flags, va_list arguments) {
    /* The caller passes a mode only with these flags; reading one in other cases would fetch an
       argument that is not there. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return opened(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return opened(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return opened(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return opened(folder, path, flags, mode);
}

int creat(const char *path, mode_t mode) {
    /* These flags are what creat is defined as, so a new file gives a C record and an existing one
       a T record of size 0. */
    return opened(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode) {
    return opened(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int mkdirat(int folder, const char *path, mode_t mode) {
    static int (*real)(int, const char *, mode_t);
    if (real == NULL) {
        real = REAL(mkdirat);
    }
    const int entered = enter();
    const int result = real(folder, path, mode);
    const int saved = errno;
    if (entered && result == 0) {
        /* Logged after success, when the folder exists and has an inode to read. */
        log_made('D', folder, path);
    }
    leave(entered, saved);
    return result;
}

int mkdir(const char *path, mode_t mode) {
    /* Goes through the hook above, so the folder is recorded once. */
    return mkdirat(AT_FDCWD, path, mode);
}

/* glibc makes the folder with its own internal mkdir, which no hook sees. */
char *mkdtemp(char *pattern) {
    static char *(*real)(char *);
    if (real == NULL) {
        real = REAL(mkdtemp);
    }
    const int entered = enter();
    char *const result = real(pattern);
    const int saved = errno;
    if (entered && result != NULL) {
        /* Uses the result, because the pattern holds the final name only after the real call has
           filled it in. */
        log_made('D', AT_FDCWD, result);
    }
    leave(entered, saved);
    return result;
}

static int named_pair(char kind, int from_folder, const char *from, int to_folder, const char *to,
                      int result) {
    /* A rename or link that failed changed no name and leaves no record. */
    if (result == 0) {
        log_pair(kind, from_folder, from, to_folder, to);
    }
    return result;
}

int renameat2(int from_folder, const char *from, int to_folder, const char *to,
              unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (real == NULL) {
        real = REAL(renameat2);
    }
    const int entered = enter();
    const int result = real(from_folder, from, to_folder, to, flags);
    const int saved = errno;
    if (entered) {
        named_pair('N', from_folder, from, to_folder, to, result);
    }
    leave(entered, saved);
    return result;
}

int renameat(int from_folder, const char *from, int to_folder, const char *to) {
    /* With flags 0 renameat2 does the same as renameat, so each way to rename ends in one hook and
       is recorded there. */
    return renameat2(from_folder, from, to_folder, to, 0);
}

int rename(const char *from, const char *to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int linkat(int from_folder, const char *from, int to_folder, const char *to, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    if (real == NULL) {
        real = REAL(linkat);
    }
    const int entered = enter();
    const int result = real(from_folder, from, to_folder, to, flags);
    const int saved = errno;
    if (entered) {
        named_pair('L', from_folder, from, to_folder, to, result);
    }
    leave(entered, saved);
    return result;
}

int link(const char *from, const char *to) {
    /* Flags 0 means that a symbolic link is itself linked, not followed, as link() does on Linux. */
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int unlinkat(int folder, const char *path, int flags) {
    static int (*real)(int, const char *, int);
    if (real == NULL) {
        real = REAL(unlinkat);
    }
    const int entered = enter();
    const int result = real(folder, path, flags);
    const int saved = errno;
    if (entered && result == 0) {
        /* The flag tells the two kinds apart: removing a folder gives X, any other name U. */
        log_name(flags & AT_REMOVEDIR ? 'X' : 'U', folder, path);
    }
    leave(entered, saved);
    return result;
}

int unlink(const char *path) {
    return unlinkat(AT_FDCWD, path, 0);
}

int rmdir(const char *path) {
    /* AT_REMOVEDIR makes unlinkat behave as rmdir and also selects the X record. */
    return unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

/* glibc's remove() calls its own unlink or rmdir, which no hook sees. */
int remove(const char *path) {
    static int (*real)(const char *);
    if (real == NULL) {
        real = REAL(remove);
    }
    const int entered = enter();
    struct stat status;
    /* Must be found out before the call: afterwards the name is gone and cannot tell whether it
       was a folder. */
    const int folder = entered && lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
    const int result = real(path);
    const int saved = errno;
    if (entered && result == 0) {
        log_name(folder ? 'X' : 'U', AT_FDCWD, path);
    }
    leave(entered, saved);
    return result;
}
