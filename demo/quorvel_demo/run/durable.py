"""What the demo writes made to outlast a power loss: until they are synced, the
system may keep or lose any of a file's writes, and a folder's new names."""

import os
from pathlib import Path


def sync_folder(folder: Path) -> None:
    """The names made or removed in `folder` so far, on disk."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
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
