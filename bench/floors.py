"""The floors: the least work that quorvel's results allow, each timed beside the case it
bounds. The arithmetic runs in plain C++ loops (bench/cpp, built by `make bench`) over the
very memory that quorvel reads; the CSV append is the bare file-system calls of the
locked append, made from Python."""

import ctypes
import fcntl
import os
import stat

# Read as well as write: the last byte is read back (pread of a write-only descriptor
# fails with EBADF).
APPEND_FLAGS = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK


class Loops:
    """The C++ loops of the floor library, called on a buffer's address."""

    def __init__(self, path):
        library = ctypes.CDLL(os.fspath(path))
        self._sum = library.in_order_sum
        self._sum.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._sum.restype = ctypes.c_double
        self._average = library.mean_and_standard_error
        self._average.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        self._average.restype = None

    def in_order_sum(self, address, count):
        """A call of the in-order sum of `count` doubles at `address`."""
        function = self._sum
        return lambda: (function(address, count),)

    def mean_and_standard_error(self, address, count):
        """A call of the two in-order passes of the arithmetic mean and its standard error."""
        function, result = self._average, (ctypes.c_double * 2)()
        result_address = ctypes.addressof(result)

        def call():
            function(address, count, result_address)
            return result[0], result[1]

        return call


def locked_append(path, text):
    """One append of `text` (bytes) as the CSV sink makes it: open, lock, the open file's
    status, its last byte, one write, close (which releases the lock)."""
    fd = os.open(path, APPEND_FLAGS, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(f"not a regular file: {path}")
        if status.st_size > 0 and os.pread(fd, 1, status.st_size - 1) != b"\n":
            raise OSError(f"the last line is not whole: {path}")
        os.write(fd, text)
    finally:
        os.close(fd)
