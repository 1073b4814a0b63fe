/* Preloaded into a writer of a database file, it stops the process as a kill in the
 * middle of a write does: the TORN_WRITE-th write of a whole block to the file at
 * TORN_FILE (counted from 1) lands only its first TORN_PAGES pages, then the process
 * gets SIGKILL. The kernel stops a buffered write at a page when a kill comes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long g_block_writes;

static int names_file(int fd, const char *file) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return 0;
    }
    target[length] = '\0';
    return strcmp(target, file) == 0;
}

static ssize_t torn_or_whole(int fd, const void *buffer, size_t size, off_t offset) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (real == NULL) {
        real = (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    }
    const char *file = getenv("TORN_FILE");
    /* Headers are one page: only whole blocks count. */
    if (file != NULL && size > 4096 && names_file(fd, file) &&
        __atomic_add_fetch(&g_block_writes, 1, __ATOMIC_SEQ_CST) == atol(getenv("TORN_WRITE"))) {
        real(fd, buffer, (size_t)atol(getenv("TORN_PAGES")) * 4096, offset);
        raise(SIGKILL);
    }
    return real(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off_t offset) {
    return torn_or_whole(fd, buffer, size, offset);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset) {
    return torn_or_whole(fd, buffer, size, offset);
}
