"""One process at a time per run: a run is taken up only under its lock, a hidden file
in the output folder named by the run's tables (run ids that share tables share it), held
with flock for as long as the process runs the run. The file keeps the pid of its
holder, to name it, and goes when the run ends; a killed holder's file stays, and the
next run of it takes it over."""

import contextlib
import fcntl
import os
from collections.abc import Iterator, Sequence
from pathlib import Path

from ..errors import DemoError
from .durable import still_named
from .run_tables import tables_key


def lock_path(out: Path, run_id: str) -> Path:
    return out / f".run-{tables_key(run_id)}.lock"


@contextlib.contextmanager
def run_locks(out: Path, run_ids: Sequence[str]) -> Iterator[None]:
    """Holds the lock of every run, or refuses the first that another process holds."""
    with contextlib.ExitStack() as held:
        for run_id in run_ids:
            held.enter_context(run_lock(out, run_id))
        yield


@contextlib.contextmanager
def run_lock(out: Path, run_id: str) -> Iterator[None]:
    path = lock_path(out, run_id)
    descriptor = locked_file(path, run_id)
    try:
        with contextlib.suppress(OSError):  # the pid only names the holder
            os.ftruncate(descriptor, 0)
            os.pwrite(descriptor, f"{os.getpid()}\n".encode(), 0)
        yield
    finally:
        # Removed while held: a process that opened it meanwhile finds, once it has the
        # lock, that the path no longer names what it locked, and starts over.
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(descriptor)


def locked_file(path: Path, run_id: str) -> int:
    """The lock file at `path`, opened and locked: the one that the path names once the
    lock is held, since its last holder removes it while holding it."""
    while True:
        try:
            descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            reason = error.strerror or error
            raise DemoError(f"cannot make the lock of run {run_id!r}, {path}: {reason}") from None
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(descriptor, 32, 0).decode(errors="replace").strip()
            os.close(descriptor)
            who = f"process {holder}" if holder.isdigit() else "another process"
            raise DemoError(
                f"run {run_id!r} is being run by {who} (its lock: {path}): wait for it to end, "
                "or give another --run-id"
            ) from None
        if still_named(path, descriptor):
            return descriptor
        os.close(descriptor)
