"""Waits for the database file while another process holds it: a reader with the file
open (`duckdb.connect(path, read_only=True)` keeps others from writing it), or another
writer. A reader never stops a run: the demo waits for it, names it, and shows the wait
to whoever watches the run (the progress line)."""

import contextlib
import fcntl
import os
import struct
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

from ..errors import FileHeld, Interrupted
from ..interrupts import stop_requested
from ..text import plural, seconds

# How DuckDB begins its refusal of a file that another process holds.
LOCK_CONFLICT = "Could not set lock on file"
# How often a wait looks whether the file is free: the ops' own longest pause.
PAUSE = 0.05
# Linux's struct flock on 64 bits: l_type, l_whence, l_start, l_len, l_pid.
FLOCK = "@hhqqi"


def holder(path: Path, write: bool = True) -> int | None:
    """The pid of a process whose lock on the file keeps this one from opening it (to
    write, or to read where not `write`), 0 where the kernel does not name it; None when
    none does. The kernel's own answer (F_GETLK), which this process's locks never give.
    The descriptor it opens is closed, which drops this process's locks on the file:
    called only while no connection of this process holds it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        asked = struct.pack(FLOCK, fcntl.F_WRLCK if write else fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0)
        kind, _, _, _, pid = struct.unpack(FLOCK, fcntl.fcntl(fd, fcntl.F_GETLK, asked))
    except OSError:
        return None
    finally:
        os.close(fd)
    return None if kind == fcntl.F_UNLCK else max(pid, 0)


@dataclass
class Wait:
    """What a run waits for: the process that holds its database file, since when, and
    the chunks it keeps pending meanwhile."""

    path: Path
    pid: int = 0
    since: float = field(default_factory=time.monotonic)
    pending: int = 0

    def what(self) -> str:
        who = f"pid {self.pid}" if self.pid else "another process"
        return f"waiting for {who} to release {self.path}"

    def text(self) -> str:
        """What it waits for, how long it has, and the chunks pending."""
        parts = [self.what(), seconds(self.waited())]
        if self.pending:
            parts.append(f"{plural(self.pending, 'chunk')} pending")
        return ", ".join(parts)

    def waited(self) -> float:
        return time.monotonic() - self.since


# Who shows the waits as they go (the progress line, a page), each given the wait or
# None once it has ended, and whether it shows them in the terminal. With none that
# does, a wait is said there in one line as it starts.
watchers: list[tuple[Callable[[Wait | None], None], bool]] = []


@contextlib.contextmanager
def shown_by(watcher: Callable[[Wait | None], None], in_terminal: bool = True) -> Iterator[None]:
    entry = (watcher, in_terminal)
    watchers.append(entry)
    try:
        yield
    finally:
        watchers.remove(entry)


def show(wait: Wait | None, started: bool = False) -> None:
    for watcher, _ in list(watchers):
        watcher(wait)
    if started and wait is not None and not any(shown for _, shown in watchers):
        print(f"{wait.what()} ...", flush=True)


def stopped(wait: Wait, written: str, what: str = "stopped") -> Interrupted:
    """The one line of a stop during the wait: what it waited for, and what was written."""
    return Interrupted(f"{what} while {wait.text()}: {written}")


def pause_while_held(
    wait: Wait,
    ended: Callable[[Wait], Interrupted],
    write: bool = True,
    stop: Callable[[], bool] = stop_requested,
) -> None:
    """Returns once the file looks free, a pause after the try that found it held; a
    stop (a deferred one, or Ctrl-C here) ends the wait with the line `ended` gives."""
    while True:
        show(wait)
        if stop():
            raise ended(wait)
        try:
            time.sleep(PAUSE)
        except KeyboardInterrupt:
            raise ended(wait) from None
        pid = holder(wait.path, write)
        if pid is None:
            return
        wait.pid = pid


def when_free[T](
    attempt: Callable[[], T],
    path: Path,
    written: str,
    write: bool = True,
    stop: Callable[[], bool] = stop_requested,
) -> T:
    """attempt()'s result, tried again each time the file is free while it finds the
    file held (it raises FileHeld), however long that takes; `written` says what of the
    run is written when a stop ends the wait. A file seen held is not tried: an op would
    wait out its own bound first, which no stop ends."""
    wait = None
    try:
        while True:
            pid = holder(path, write)
            if pid is None:
                try:
                    return attempt()
                except FileHeld:
                    pid = holder(path, write) or 0
            if wait is None:
                wait = Wait(path, pid)
                show(wait, started=True)
            pause_while_held(wait, lambda wait: stopped(wait, written), write, stop)
    finally:
        if wait is not None:
            show(None)
