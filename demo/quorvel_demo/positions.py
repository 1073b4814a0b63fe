"""Where the reading of an input file stands: the bytes and lines read, and the
SHA-256 of those bytes, which tells a file that grew from one that changed. A run
stores the position after each chunk it checkpoints, and takes its digest only then:
a run that checkpoints every second hashes its file once, not once a chunk."""

import hashlib
from collections.abc import Sequence
from typing import NamedTuple, overload


class FilePosition(NamedTuple):
    bytes: int = 0
    lines: int = 0
    sha256: str = hashlib.sha256().hexdigest()


class ChunkEnds(Sequence[FilePosition]):
    """The position after each chunk of a reading: after `offsets[i]` bytes of `data`
    and `lines[i]` lines of the file. `data` starts at file offset `base`, and `digest`
    holds the bytes before it. A digest is taken when its position is asked for, on
    from the last one asked for (a run asks in order)."""

    def __init__(
        self,
        data: bytes,
        offsets: list[int],
        lines: list[int],
        base: int,
        digest: "hashlib._Hash",
    ) -> None:
        self._data, self._offsets, self._lines, self._base = data, offsets, lines, base
        self._before = digest
        self._digest, self._hashed = digest.copy(), 0

    def __len__(self) -> int:
        return len(self._offsets)

    @overload
    def __getitem__(self, index: int) -> FilePosition: ...
    @overload
    def __getitem__(self, index: slice) -> "ChunkEnds": ...
    def __getitem__(self, index: int | slice) -> "FilePosition | ChunkEnds":
        if isinstance(index, slice):
            offsets, lines = self._offsets[index], self._lines[index]
            return ChunkEnds(self._data, offsets, lines, self._base, self._before)
        offset = self._offsets[index]
        if offset < self._hashed:
            self._digest, self._hashed = self._before.copy(), 0
        with memoryview(self._data) as view:
            self._digest.update(view[self._hashed : offset])
        self._hashed = offset
        return FilePosition(self._base + offset, self._lines[index], self._digest.hexdigest())

    def __reduce__(self) -> tuple:
        # Sent to a worker, they travel as the positions themselves, not the file.
        return list, (list(self),)
