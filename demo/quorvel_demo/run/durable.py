"""What the demo writes made to outlast a power loss and a kill: until they are synced,
the system may keep or lose any of a file's writes, and a folder's new names."""

import contextlib
import fcntl
import os
import uuid
from pathlib import Path


def sync_folder(folder: Path) -> None:
    """The names made or removed in `folder` so far, on disk."""
    synced(folder, os.O_DIRECTORY)


def sync_file(path: Path) -> None:
    """The bytes written to `path` so far, by any process, on disk."""
    synced(path, 0)


def synced(path: Path, flags: int) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def make_folder(folder: Path) -> None:
    """`folder` and the folders missing above it, each one's name on disk once made:
    a power loss must not take away a folder, and the files in it, that a run wrote."""
    missing = [above for above in (folder, *folder.parents) if not above.exists()]
    folder.mkdir(parents=True, exist_ok=True)
    for made in reversed(missing):
        sync_folder(made.parent)


# The hidden name's random part: a file of another name is never taken for one.
HIDDEN_DIGITS = 12


def write_whole(path: Path, data: bytes) -> None:
    """`data` as the file `path`, whole or not at all: written under a hidden name of its
    own beside it, synced, then renamed over it. The hidden file is locked while it is
    written, so that the next write sweeps what a killed writer left, and no live one's."""
    sweep_left_behind(path)
    while True:
        temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex[:HIDDEN_DIGITS]}")
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            # A sweep between its making and its lock took it: start over.
            if not still_named(temporary, descriptor):
                continue
            try:
                with os.fdopen(os.dup(descriptor), "wb") as file:
                    file.write(data)
                    # Its bytes first: a power loss could keep the new name without them.
                    file.flush()
                    os.fsync(file.fileno())
                temporary.replace(path)
            except BaseException:
                with contextlib.suppress(OSError):
                    temporary.unlink()
                raise
            return
        finally:
            os.close(descriptor)


def sweep_left_behind(path: Path) -> None:
    """Removes the hidden files of writes of `path` whose writer is gone: those that no
    process holds locked, and that are still named as they were when locked."""
    for left in path.parent.glob(f".{path.name}." + "[0-9a-f]" * HIDDEN_DIGITS):
        try:
            descriptor = os.open(left, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if still_named(left, descriptor):
                left.unlink()
        except OSError:
            pass
        finally:
            os.close(descriptor)


def still_named(path: Path, descriptor: int) -> bool:
    """Whether `path` names the file open at `descriptor`."""
    try:
        named = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    opened = os.fstat(descriptor)
    return (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino)
