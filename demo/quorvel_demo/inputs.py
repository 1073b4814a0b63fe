"""The samples of a stream: the generated signal, or the numbers of a file's column,
every one checked before the first chunk."""

import csv
import glob
import math
import random
import re
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TextIO

from .errors import DemoError
from .text import in_units, plural

SEED = 20261215
GENERATED_CHUNKS = 40

# Peak bytes per sample of a run, with a margin: each one is a Python float in
# the sample list and in its chunk, copied by the ops and plotted (about 100
# bytes measured, whatever the chunk and window sizes).
BYTES_PER_SAMPLE = 128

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
    try:
        with path.open(newline="", encoding="utf-8") as file:
            return samples_from_lines(path, numbered_rows(file), column, positive)
    except (OSError, UnicodeDecodeError) as error:
        raise DemoError(
            f"cannot read {path}: {getattr(error, 'strerror', None) or error}"
        ) from None


def numbered_rows(file: TextIO) -> Iterator[tuple[int, list[str]]]:
    """Rows with the line they end on in the file, blank lines counted."""
    reader = csv.reader(file)
    for row in reader:
        yield reader.line_num, row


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


def samples_from_lines(
    path: Path,
    rows: Iterator[tuple[int, list[str]]],
    column: str | None = None,
    positive: bool = False,
) -> list[float]:
    """The numbers of a file's column. Only a first line that does not start like a
    number is a header."""
    samples: list[float] = []
    index = width = None
    for line, row in rows:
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
        samples.append(value)
    if not samples:
        raise DemoError(f"{path}: no samples")
    return samples


def chunked(samples: Sequence[float], size: int) -> Iterator[Sequence[float]]:
    for start in range(0, len(samples), size):
        yield samples[start : start + size]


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
