"""An input read as a stream, a block at a time: a file, a file that grows (followed, as
`tail -f` follows it), or a pipe. Memory holds one block, the chunk being filled and a
line not yet ended, whatever the input's length.

A chunk ends after the line of its last sample: its position is the bytes and lines
read up to there, with the digest of those bytes. A run that goes on reads the input
again up to the stored position, only to check that those bytes are the ones read
then: a file may have grown since, never changed, and a pipe must give them again."""

import hashlib
import os
import select
import stat
import time
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO, NamedTuple

import numpy as np

from ..errors import DemoError
from ..text import plural
from .fast_rows import BlockSamples, fast_samples
from .positions import Chunk, FilePosition, Reached
from .rows import Layout, Rules, blank, column_layout, input_rows, is_header, quoted, row_samples

# Bytes asked of the input at a time: Arrow parses a block in threads of its own, and
# the lines are found while the block is in the cache.
BLOCK = 1 << 20
# A line longer than this is no line of numbers: it is refused rather than held.
LONGEST_LINE = 1 << 24
# How often an input with nothing new is looked at again: a followed file, a quiet pipe.
POLL = 0.2
BOM = b"\xef\xbb\xbf"
PIPE = "-"
START = FilePosition()
NO_SAMPLES = BlockSamples(np.empty(0), np.empty(0, np.int64), np.empty(0, np.int64))


class Follow(NamedTuple):
    """A file followed as it grows; `idle`: seconds without a new line that end the
    run (None: none)."""

    idle: float | None = None


def input_name(path: Path) -> str:
    return "stdin" if str(path) == PIPE else str(path)


def input_chunks(
    path: Path,
    rules: Rules,
    chunk_size: int,
    start: FilePosition = START,
    follow: Follow | None = None,
    first_size: int | None = None,
) -> Iterator[Chunk | None]:
    """The chunks of `path` (`-`: standard input) after `start`, each with where the
    reading stands after it; the first of `first_size` samples where given. None while
    a followed file or a pipe has nothing new: the caller may checkpoint or stop.
    Without `follow`, the input ends where it ends, with a short chunk and a last line
    without its line end; followed, a chunk and a line wait for their end."""
    name = input_name(path)
    try:
        fd = os.dup(0) if str(path) == PIPE else os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as error:
        raise DemoError(f"cannot read {name}: {error.strerror or error}") from None
    file = os.fdopen(fd, "rb", buffering=0)
    # What was read before is checked now, before the first chunk is asked for.
    try:
        back = read_back(fd, name, start)
    except BaseException:
        file.close()
        raise
    return read_chunks(file, path, rules, chunk_size, start, back, follow, first_size)


class Block(NamedTuple):
    """Whole lines of the input (the last without its line end where the input ended
    within it), from input offset `offset`, after `line` lines."""

    data: bytes
    offset: int
    line: int


def read_chunks(
    file: BinaryIO,
    path: Path,
    rules: Rules,
    chunk_size: int,
    start: FilePosition,
    back: "ReadBack",
    follow: Follow | None,
    first_size: int | None,
) -> Iterator[Chunk | None]:
    """The chunks of the blocks of `file` after `start`, each with where it ends: the
    digest is taken up to there as the blocks go by."""
    name = input_name(path)
    with file:
        layout = stored_layout(name, back.head, rules) if start.bytes else None
        digest, skipped = back.digest, start.skipped
        values: list[float] = []  # the chunk being filled
        need = first_size or chunk_size
        # Where the latest sample's line ends, with the digest up to there: a short last
        # chunk ends there, and blank lines may follow it.
        latest: Reached | None = None
        for block in blocks(file.fileno(), path, start, back, follow):
            if block is None:
                yield None
                continue
            samples, layout = block_samples(name, block, layout, rules)
            kept, ends, lines, skipped_at = without_missing(samples, skipped)
            skipped += len(samples.values) - len(kept)
            hashed = block.offset
            with memoryview(block.data) as view:
                taken = 0
                while taken < len(kept):
                    count = min(need, len(kept) - taken)
                    values += kept[taken : taken + count].tolist()
                    taken += count
                    need -= count
                    if need == 0:
                        end, last = int(ends[taken - 1]), taken - 1
                        digest.update(view[hashed - block.offset : end - block.offset])
                        hashed = end
                        at = Reached(end, int(lines[last]), digest.copy(), int(skipped_at[last]))
                        yield Chunk(values, at)
                        values, need = [], chunk_size
                if len(kept):
                    end = int(ends[-1])
                    digest.update(view[hashed - block.offset : end - block.offset])
                    hashed = end
                    latest = Reached(end, int(lines[-1]), digest.copy(), int(skipped_at[-1]))
                digest.update(view[hashed - block.offset :])
        if values and latest is not None and follow is None:
            yield Chunk(values, latest)  # the input ended within this chunk
        elif not start.bytes and latest is None:
            raise DemoError(f"{name}: no samples")


def blocks(
    fd: int, path: Path, start: FilePosition, back: "ReadBack", follow: Follow | None
) -> Iterator[Block | None]:
    """The input after `start` in blocks of whole lines; None while a followed file or
    a pipe has nothing new. A followed file's line waits for its end."""
    name = input_name(path)
    data, offset, line = back.past, start.bytes, start.lines
    carry = b""  # a line not yet ended, at input offset `offset`
    heard = time.monotonic()  # when the latest line ended
    while True:
        if not data:
            data = read_some(fd, name)
        if data is None or (not data and follow is not None):
            if follow is not None:
                check_followed(fd, path, offset + len(carry))
                if follow.idle is not None and time.monotonic() - heard >= follow.idle:
                    return
                time.sleep(POLL)
            yield None
            data = b""
            continue
        if not data:
            if carry:
                yield Block(carry, offset, line)  # the input has ended, and so has its line
            return
        if start.bytes and back.last_byte != b"\n":
            raise DemoError(
                f"{name} has grown since its line {start.lines:,} was read without its line "
                "end: its last value may have changed since (read a file that is still "
                "written with --follow)"
            )
        whole, carry = whole_lines(name, carry + data, line)
        data = b""
        if whole:
            heard = time.monotonic()
            yield Block(whole, offset, line)
            offset += len(whole)
            line += whole.count(b"\n")


def whole_lines(name: str, data: bytes, line: int) -> tuple[bytes, bytes]:
    """`data` cut after its last line end: the whole lines, and the start of a line."""
    cut = data.rfind(b"\n") + 1
    block, rest = data[:cut], data[cut:]
    if len(rest) > LONGEST_LINE:
        number = line + block.count(b"\n") + 1
        start = rest[:100].decode("utf-8", "replace")
        raise DemoError(
            f"{name}:{number}: a line longer than {LONGEST_LINE:,} bytes: {quoted(start)}"
        )
    return block, rest


def read_some(fd: int, name: str) -> bytes | None:
    """Up to a block of the input; b"" at its end; None when a pipe has nothing yet."""
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            ready, _, _ = select.select([fd], [], [], POLL)
            if not ready:
                return None
        return os.read(fd, BLOCK)
    except OSError as error:
        raise DemoError(f"cannot read {name}: {error.strerror or error}") from None


class ReadBack(NamedTuple):
    digest: "hashlib._Hash"  # of the bytes before the stored position
    head: bytes  # the first row that is not blank
    past: bytes  # read beyond the stored position
    last_byte: bytes  # the one before it


def read_back(fd: int, name: str, start: FilePosition) -> ReadBack:
    """The digest of the input's first `start.bytes` bytes, checked against the one
    stored; the bytes of its first row that is not blank, what was read past `start`,
    and the last byte before it. The input is read, not sought: a pipe reads as a file
    does."""
    digest = hashlib.sha256()
    head = b""  # from the first line that is not blank, until one is whole
    got, last, past = 0, b"", b""
    while got < start.bytes:
        block = read_some(fd, name)
        if block is None:
            continue
        if not block:
            raise DemoError(
                f"--input {name} holds {plural(got, 'byte')}, fewer than the "
                f"{start.bytes:,} that the run read ({start.lines:,} lines): it is not the "
                "input that was read, or lost its end"
            )
        inside, past = block[: start.bytes - got], block[start.bytes - got :]
        digest.update(inside)
        if b"\n" not in head:
            head = first_row_bytes(head + inside, got == 0)
        got += len(inside)
        last = inside[-1:]
    if digest.hexdigest() != start.sha256:
        raise DemoError(
            f"--input {name} is not the input that was read: its first "
            f"{plural(start.bytes, 'byte')} differ from those read ({start.lines:,} lines, "
            f"SHA-256 {start.sha256[:16]}...)"
        )
    return ReadBack(digest, head, past, last)


def first_row_bytes(head: bytes, at_start: bool) -> bytes:
    """`head` without its leading blank lines and comments, once they are whole."""
    if at_start and head.startswith(BOM):
        head = head[len(BOM) :]
    while (end := head.find(b"\n")) >= 0:
        if not blank(next(input_rows("", head[: end + 1], 0, 0)).cells):
            break
        head = head[end + 1 :]
    return head


def stored_layout(name: str, head: bytes, rules: Rules) -> Layout:
    """The layout of the first row, for a run that reads on from the middle."""
    first = next(input_rows(name, head, 0, 0), None)
    if first is None or blank(first.cells):
        raise DemoError(f"{name}: no samples before the stored position")
    return column_layout(name, first, rules.column)


def check_followed(fd: int, path: Path, read: int) -> None:
    """A followed file is still the one opened, and holds what was read of it."""
    try:
        now = os.stat(path)
    except OSError as error:
        raise DemoError(f"{path} is gone from its path while followed: {error.strerror}") from None
    held = os.fstat(fd)
    if (now.st_dev, now.st_ino) != (held.st_dev, held.st_ino):
        raise DemoError(f"{path} was replaced at its path while followed")
    if held.st_size < read:
        raise DemoError(
            f"{path} was cut shorter while followed: it holds {plural(held.st_size, 'byte')}, "
            f"{read:,} were read"
        )


def block_samples(
    name: str, block: Block, layout: Layout | None, rules: Rules
) -> tuple[BlockSamples, Layout | None]:
    """The samples of a block; `layout`, that of the first row, None until it is found."""
    data, offset, line = block
    body = len(BOM) if offset == 0 and data.startswith(BOM) else 0
    if layout is None:
        row_start = body
        for row in input_rows(name, data[body:], offset + body, line):
            if not blank(row.cells):
                layout = column_layout(name, row, rules.column)
                header = is_header(row.cells, layout)
                body = row.end - offset if header else row_start
                line = row.line if header else row.line - 1
                break
            row_start = row.end - offset
        else:
            return NO_SAMPLES, None
    part = data[body:] if body else data
    found = fast_samples(part, offset + body, line, layout, rules)
    if found is None:
        rows = input_rows(name, part, offset + body, line)
        samples = list(row_samples(name, rows, rules, layout))
        found = BlockSamples(
            np.array([sample.value for sample in samples], dtype=np.float64),
            np.array([sample.end for sample in samples], dtype=np.int64),
            np.array([sample.line for sample in samples], dtype=np.int64),
        )
    return found, layout


def without_missing(
    samples: BlockSamples, skipped: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The samples but the missing cells (nan), and for each one the cells skipped up to
    it since the input's start, `skipped` of them before this block."""
    values, ends, lines = samples
    missing = np.isnan(values)
    if not missing.any():
        return values, ends, lines, np.full(len(values), skipped, np.int64)
    held = ~missing
    skipped_at = skipped + np.cumsum(missing)
    return values[held], ends[held], lines[held], skipped_at[held]
