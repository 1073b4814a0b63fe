"""Where the reading of an input stands: the bytes and lines read, the SHA-256 of those
bytes, which tells an input that grew from one that changed, and the cells skipped as
missing. A chunk carries a copy of the running digest, finished only when a checkpoint
stores its position: a run that checkpoints every second hashes its input once, not
once a chunk."""

import hashlib
from typing import NamedTuple

EMPTY_SHA256 = hashlib.sha256().hexdigest()


class FilePosition(NamedTuple):
    bytes: int = 0
    lines: int = 0
    sha256: str = EMPTY_SHA256
    skipped: int = 0


class Reached(NamedTuple):
    """Where the reading stood after a chunk, its digest not yet finished."""

    bytes: int
    lines: int
    digest: "hashlib._Hash"
    skipped: int = 0

    def position(self) -> FilePosition:
        return FilePosition(self.bytes, self.lines, self.digest.hexdigest(), self.skipped)


class Chunk(NamedTuple):
    """A chunk of samples, and where the reading of its input stands after it (None for
    the generated signal, which its sample count places)."""

    values: list[float]
    end: Reached | FilePosition | None = None


def finished(end: Reached | FilePosition) -> FilePosition:
    """The position itself, its digest finished: what a checkpoint stores, and what a
    chunk sent to another process carries."""
    return end.position() if isinstance(end, Reached) else end
