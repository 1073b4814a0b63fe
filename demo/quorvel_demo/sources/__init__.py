"""Where a stream's samples come from. A source yields whole chunks, each with where the
reading stands after it, and is built from the position a run stored: the pipeline
and the checkpoint know nothing of what kind of source it is (the generated signal, a
file, a file that grows, a pipe)."""

import glob
from collections.abc import Iterator, Sequence
from pathlib import Path

from ..errors import DemoError
from .generated import generated_chunks
from .positions import Chunk, FilePosition
from .rows import Rules
from .text_input import PIPE, Follow, input_chunks

__all__ = [
    "Chunk",
    "FilePosition",
    "Follow",
    "PIPE",
    "Rules",
    "input_files",
    "limited",
    "source_chunks",
]


def source_chunks(
    seed: int,
    input: Path | None,
    rules: Rules,
    chunk_size: int,
    start: int,
    position: FilePosition,
    follow: Follow | None = None,
    first_size: int | None = None,
) -> Iterator[Chunk | None]:
    """The chunks of a stream from where its run stands: `start` samples of the generated
    signal of `seed`, or `position` in `input`."""
    if input is None:
        return generated_chunks(seed, start, chunk_size)
    return input_chunks(input, rules, chunk_size, position, follow, first_size)


def limited(chunks: Iterator[Chunk | None], count: int | None) -> Iterator[Chunk | None]:
    """The first `count` chunks (None: all of them)."""
    if count is None:
        yield from chunks
        return
    if count <= 0:
        return
    for chunk in chunks:  # never a chunk more: a followed input would wait for it
        yield chunk
        if chunk is not None:
            count -= 1
            if count == 0:
                return


def input_files(patterns: Sequence[str]) -> list[Path]:
    """--input as given: a file, `-` for standard input, or a glob of files in name order."""
    files = []
    for pattern in patterns:
        if pattern != PIPE and glob.has_magic(pattern) and not Path(pattern).exists():
            matched = sorted(glob.glob(pattern))
            if not matched:
                raise DemoError(f"--input {pattern}: no file matches")
            files += map(Path, matched)
        else:
            files.append(Path(pattern))
    return files
