"""The samples of a stream: the generated signal, or the numbers of a file's column,
every one checked before the first chunk."""

import csv
import glob
import hashlib
import math
import mmap
import os
import random
import re
import sys
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import BinaryIO

import numpy as np

from .errors import DemoError
from .fast_reading import Samples, fast_samples
from .positions import ChunkEnds, FilePosition
from .text import in_units, plural

SEED = 20261215
GENERATED_CHUNKS = 40

# Peak bytes per sample of a run, with a margin: each one is a Python float in
# the sample list and in its chunk, copied by the ops and plotted (about 100
# bytes measured, whatever the chunk and window sizes).
BYTES_PER_SAMPLE = 128

# From this size on, a file is read into memory of huge pages, which takes a fraction
# of the page faults of a bytes object (a third of the time, at 35 MB).
HUGE_READ = 1 << 22

# Text that starts like a number: a mistyped one (1.2.3, 4e) is an error, never a header.
NUMBER_LIKE = re.compile(r"[+-]?[.\d]")


def generated_signal(count: int, seed: int = SEED, start: int = 0) -> list[float]:
    """Slow drift plus a periodic component plus noise; always positive. `start`
    skips that many samples, so a run that goes on continues the signal."""
    rng = random.Random(seed)
    samples = []
    for i in range(start + count):
        noise = rng.gauss(0, 0.6)
        if i >= start:
            samples.append(
                max(0.05, 10.0 + 0.0004 * i + 2.0 * math.sin(2 * math.pi * i / 1500) + noise)
            )
    return samples


def input_files(patterns: Sequence[str]) -> list[Path]:
    """--input as given: a file, or a glob of files in name order."""
    files = []
    for pattern in patterns:
        if glob.has_magic(pattern) and not Path(pattern).exists():
            matched = sorted(glob.glob(pattern))
            if not matched:
                raise DemoError(f"--input {pattern}: no file matches")
            files += map(Path, matched)
        else:
            files.append(Path(pattern))
    return files


def read_samples(path: Path, column: str | None = None, positive: bool = False) -> list[float]:
    """The finite numbers of a file's column; with `positive`, only values above 0
    (a geometric mean has no other)."""
    return as_list(read_on(path, column, positive, sys.maxsize, FilePosition())[0])


def as_list(samples: Sequence[float]) -> list[float]:
    """Samples as a list of floats, which the ops take fastest: a file's come as an array."""
    return samples.tolist() if isinstance(samples, np.ndarray) else list(samples)


def read_on(
    path: Path, column: str | None, positive: bool, chunk_size: int, start: FilePosition
) -> tuple[Sequence[float], ChunkEnds]:
    """The numbers of a file's column after `start`, and where the reading stands after
    each chunk of `chunk_size` of them (the last one may be short). The bytes before
    `start` must be the ones read then: the file may have grown, not changed."""
    try:
        with path.open("rb") as file:
            layout = first_row_layout(path, file, column) if start.bytes else None
            digest, last_byte = read_back(path, file, start)
            data = rest_of(file)
    except OSError as error:
        raise DemoError(f"cannot read {path}: {error.strerror or error}") from None
    if data and last_byte not in (b"", b"\n"):
        raise DemoError(
            f"{path} has grown since line {start.lines:,} was read without its line end: "
            "its last value may have changed since"
        )
    # The fast reader first: in a file read from its start, from its first row not blank.
    begin = (layout, 0, start.lines) if layout else first_row(path, data, column)
    read = begin and fast_samples(data, begin[1], begin[2], begin[0], positive, chunk_size)
    if read is None or not (len(read[0]) or start.bytes):
        read = read_slowly(path, data, column, positive, chunk_size, start, layout)
    samples, offsets, lines = read
    return samples, ChunkEnds(data, offsets, lines, start.bytes, digest)


def read_slowly(
    path: Path,
    data: bytes,
    column: str | None,
    positive: bool,
    chunk_size: int,
    start: FilePosition,
    layout: tuple[int, int] | None,
) -> Samples:
    """What fast_samples gives, line by line, naming the line at fault."""
    samples: list[float] = []
    offsets: list[int] = []
    lines: list[int] = []
    line = end = 0
    rows = file_rows(path, data, start.bytes, start.lines)
    for value, line, end in samples_from_rows(path, rows, column, positive, layout):
        samples.append(value)
        if len(samples) % chunk_size == 0:
            offsets.append(end - start.bytes)
            lines.append(line)
    if len(samples) % chunk_size:
        offsets.append(end - start.bytes)
        lines.append(line)
    if start.bytes == 0 and not samples:
        raise DemoError(f"{path}: no samples")
    return samples, offsets, lines


def rest_of(file: BinaryIO) -> bytes | mmap.mmap:
    """The rest of `file`, whatever its size when the reading ends."""
    left = os.fstat(file.fileno()).st_size - file.tell()
    if left < HUGE_READ:
        return file.read()
    memory = mmap.mmap(-1, left, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    memory.madvise(mmap.MADV_HUGEPAGE)
    got = 0
    with memoryview(memory) as view:
        while got < left and (count := file.readinto(view[got:])):
            got += count
    more = file.read()
    return memory[:got] + more if got < left or more else memory


def first_row(
    path: Path, data: bytes, column: str | None
) -> tuple[tuple[int, int], int, int] | None:
    """The layout of a file's first row that is not blank, and where its samples
    start: the offset and the lines before. None where that row is the slow path's."""
    begin = 0
    for line, end, row in file_rows(path, data, 0, 0):
        if any(cell.strip() for cell in row):
            layout = column_index(path, line, row, column), len(row)
            text = row[layout[0]].strip()
            try:
                float(text)
            except ValueError:
                if NUMBER_LIKE.match(text):
                    return None
                return layout, end, line  # a header: the samples start after it
            return layout, begin, line - 1
        begin = end
    return None


def read_back(path: Path, file: BinaryIO, start: FilePosition) -> tuple["hashlib._Hash", bytes]:
    """The digest of the bytes before `start`, checked against the one stored, and
    the last of those bytes; leaves `file` at `start`."""
    digest = hashlib.sha256()
    left = start.bytes
    file.seek(0)
    last = b""
    while left:
        block = file.read(min(left, 1 << 20))
        if not block:
            break
        digest.update(block)
        last = block[-1:]
        left -= len(block)
    if left or digest.hexdigest() != start.sha256:
        raise DemoError(
            f"--input {path} is not the file that was read: its first "
            f"{plural(start.bytes, 'byte')} differ from those read ({start.lines:,} lines, "
            f"SHA-256 {start.sha256[:16]}...)"
        )
    return digest, last


def first_row_layout(path: Path, file: BinaryIO, column: str | None) -> tuple[int, int]:
    """Where --column is in the file's first row, and how many columns it has: what
    a file read on from the middle still needs."""
    for line, raw in enumerate(file, start=1):
        row = parse_row(path, raw, line)
        if any(cell.strip() for cell in row):
            return column_index(path, line, row, column), len(row)
    raise DemoError(f"{path}: no samples")


def file_rows(
    path: Path, data: bytes, offset: int, line: int
) -> Iterator[tuple[int, int, list[str]]]:
    """Each line of `data` as a CSV row, with its number in the file and the file
    offset where it ends; `data` starts at `offset`, after `line` lines."""
    position = 0
    while position < len(data):
        end = data.find(b"\n", position)
        end = len(data) if end < 0 else end + 1
        line += 1
        yield line, offset + end, parse_row(path, data[position:end], line)
        position = end


def parse_row(path: Path, raw: bytes, line: int) -> list[str]:
    """One line as a CSV row: a sample file holds no quoted line breaks."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise DemoError(f"cannot read {path}: line {line:,}: {error.reason}") from None
    if '"' in text:
        return next(csv.reader([text]), [])
    return text.rstrip("\r\n").split(",")


def column_index(path: Path, line: int, row: list[str], column: str | None) -> int:
    """Where --column is in the first row: a number counts from 1, a name is in the header."""
    if column is None:
        if len(row) != 1:
            raise DemoError(
                f"{path}:{line}: expected one column, found {len(row)}: choose one with --column"
            )
        return 0
    if column.strip().isdigit():
        number = int(column)
        if not 1 <= number <= len(row):
            raise DemoError(f"{path}:{line}: no column {number}: the first row has {len(row)}")
        return number - 1
    names = [cell.strip() for cell in row]
    if column.strip() not in names:
        raise DemoError(f"{path}:{line}: no column {column!r} in the header ({','.join(names)})")
    return names.index(column.strip())


def samples_from_rows(
    path: Path,
    rows: Iterator[tuple[int, int, list[str]]],
    column: str | None = None,
    positive: bool = False,
    layout: tuple[int, int] | None = None,
) -> Iterator[tuple[float, int, int]]:
    """The numbers of a file's column, each with its line and where that line ends.
    Only a first line that does not start like a number is a header; `layout`, the
    column and the width of a first row already read."""
    index, width = layout if layout else (None, None)
    for line, end, row in rows:
        if not any(cell.strip() for cell in row):
            continue
        header = index is None
        if header:
            index, width = column_index(path, line, row, column), len(row)
        elif len(row) != width:
            expected = "one column" if width == 1 else f"{width} columns"
            raise DemoError(f"{path}:{line}: expected {expected}, found {len(row)}")
        text = row[index].strip()
        try:
            value = float(text)
        except ValueError:
            if not header or NUMBER_LIKE.match(text):
                raise DemoError(f"{path}:{line}: not a number: {text!r}") from None
            continue
        if not math.isfinite(value):
            raise DemoError(f"{path}:{line}: not a finite number: {text!r}")
        if positive and value <= 0:
            raise DemoError(
                f"{path}:{line}: {text!r} is not above 0, and the geometric mean takes only "
                "values above 0"
            )
        yield value, line, end


def chunked(samples: Sequence[float], size: int) -> Iterator[list[float]]:
    for start in range(0, len(samples), size):
        yield as_list(samples[start : start + size])


def available_memory() -> int | None:
    """Bytes the demo may still take: the system's available memory, or less
    under a control group's limit; None where neither is known."""
    limits = []
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError):
        pass
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        used = Path("/sys/fs/cgroup/memory.current").read_text().strip()
        if limit != "max":
            limits.append(int(limit) - int(used))
    except (OSError, ValueError):
        pass
    return min(limits) if limits else None


def check_memory(samples: int, chunk_size: int) -> None:
    """Refuses a run whose samples would not fit in memory, before it starts."""
    available = available_memory()
    needed = samples * BYTES_PER_SAMPLE
    if available is not None and needed > available // 2:
        raise DemoError(
            f"{plural(samples, 'sample')} in chunks of {chunk_size:,} need about "
            f"{in_units(needed)} of memory, more than half of the {in_units(available)} "
            "available: use a smaller --chunk-size or fewer --chunks"
        )
