"""The numbers of an input file at the speed of pandas' CSV parser, for the files that
need nothing else: plain ASCII numbers, one row per line, blank lines between. A file
it cannot be sure of goes whole to the slow path of inputs.py, which reads line by
line and names the line at fault: this path never refuses a file, and gives exactly
what the slow path gives (the values to the last bit, each chunk's position and
digest), or None."""

import hashlib
import io
import threading
from collections.abc import Callable

import numpy as np

# The bytes of a file of several columns that this path reads: digits, signs, points,
# exponents, commas, spaces and line ends.
PLAIN = b"0123456789eE+-. \t\r\n,"
# In a file of one column, pandas reads every number Python does, and refuses or
# reads as nan or inf (which the checks below send to the slow path) every other
# text but these: True and False (any line with an r or an l goes the slow way), a
# NUL (where C strings end) and bytes beyond ASCII, which pandas decodes and Python
# may read as digits.
BOOLEAN_LETTERS = (b"r", b"R", b"l", b"L", b"\0")
NEWLINE, CARRIAGE_RETURN, COMMA = ord("\n"), ord("\r"), ord(",")

# What makes a position of (file offset, line number, digest): a FilePosition.
Position = Callable[[int, int, str], object]


def fast_samples(
    data: bytes,
    body: int,
    line: int,
    layout: tuple[int, int],
    positive: bool,
    chunk_size: int,
    ends_at: tuple[int, "hashlib._Hash", Position],
) -> tuple[np.ndarray, list] | None:
    """The samples of `data`'s lines from offset `body` on (after `line` lines of the
    file), column `layout[0]` of `layout[1]`, and the position after each chunk; None
    where the slow path must read it. `ends_at`: the file offset where `data` starts,
    the digest of the file's bytes before it, and what makes a position. pandas parses
    in a thread while this one finds the lines and hashes them."""
    index, width = layout
    if body == len(data) or (width == 1 and data.find(b",", body) >= 0):
        return None  # a row of several columns in a file of one: the slow path names it
    # pandas skips the lines before the samples, unless a quote or a carriage return
    # there could make its lines other than these: then it gets a copy without them.
    before = data[:body]
    source, skipped = (data, before.count(b"\n")) if body else (data, 0)
    if b'"' in before or b"\r" in before:
        source, skipped = data[body:], 0
    parsed: list[np.ndarray | None] = []
    parser = threading.Thread(
        target=lambda: parsed.append(column_values(source, skipped, index, width)), daemon=True
    )
    parser.start()
    try:
        lines = lines_of(data, body, width)
        if lines is None:
            return None
        ends, blank = lines
        rows = np.flatnonzero(~blank)
        taken = positions(data, body, line, ends, rows, chunk_size, ends_at)
    finally:
        parser.join()
    values = parsed[0] if parsed else None
    if values is None or len(values) != len(ends):
        return None
    if width == 1 and not np.array_equal(np.isnan(values), blank):
        return None  # a cell pandas read as empty that is not, or the other way round
    if len(rows) < len(values):
        values = values[rows]
    if not np.isfinite(values).all() or (positive and (values <= 0).any()):
        return None  # nan, inf, an empty cell, a value not above 0: the slow path says which
    return values, taken


def lines_of(data: bytes, body: int, width: int) -> tuple[np.ndarray, np.ndarray] | None:
    """Where each line of `data` from offset `body` on ends (from there), and which are
    blank; None where a byte or a line is the slow path's."""
    if width > 1 and data[body:].translate(None, PLAIN):
        return None
    if not data.isascii() or any(data.find(byte, body) >= 0 for byte in BOOLEAN_LETTERS):
        return None
    array = np.frombuffer(data, np.uint8, offset=body)
    ends = np.flatnonzero(array == NEWLINE) + 1
    if data[-1] != NEWLINE:
        ends = np.append(ends, len(array))
    carriage_returns = data.find(b"\r", body) >= 0
    if carriage_returns:
        returns = np.flatnonzero(array == CARRIAGE_RETURN)
        if returns[-1] + 1 == len(array) or (array[returns + 1] != NEWLINE).any():
            return None  # pandas ends a line at a lone carriage return
    if width > 1:
        blank = blank_rows(array, ends, width)
        return None if blank is None else (ends, blank)
    # One column: a line of spaces is the slow path's (pandas refuses it), so a blank
    # line is an empty one: a line end alone, or after a carriage return.
    lengths = np.diff(ends, prepend=0)
    blank = lengths == 1
    if carriage_returns:
        crlf = (lengths == 2) & (array[np.maximum(ends - 2, 0)] == CARRIAGE_RETURN)
        blank |= crlf
    if data[-1] != NEWLINE:
        blank[-1] = False  # the last line, without its line end, is never empty
    return ends, blank


def blank_rows(array: np.ndarray, ends: np.ndarray, width: int) -> np.ndarray | None:
    """Which lines of several columns are blank (nothing but commas and spaces), or None
    where a line that is not has a number of commas other than width - 1."""
    starts = np.concatenate(([0], ends[:-1]))
    filled = (array > ord(" ")) & (array != COMMA)
    blank = np.add.reduceat(filled, starts, dtype=np.int64) == 0
    counts = np.add.reduceat(array == COMMA, starts, dtype=np.int64)
    return blank if (counts[~blank] == width - 1).all() else None


def column_values(text: bytes, skipped: int, index: int, width: int) -> np.ndarray | None:
    """Column `index` of every line after the first `skipped`, NaN for an empty cell,
    as pandas reads it (its parser lets other threads run); None where pandas refuses
    a line."""
    import pandas as pd

    try:
        frame = pd.read_csv(
            io.BytesIO(text),
            skiprows=skipped,
            header=None,
            names=list(range(width)),
            usecols=[index],
            dtype=np.float64,
            skip_blank_lines=False,
            engine="c",
        )
    except (ValueError, pd.errors.ParserError, pd.errors.EmptyDataError):
        return None
    return frame[index].to_numpy()


def positions(
    data: bytes,
    body: int,
    line: int,
    ends: np.ndarray,
    rows: np.ndarray,
    chunk_size: int,
    ends_at: tuple[int, "hashlib._Hash", Position],
) -> list:
    """Where the reading stands after each chunk: after the line of its last sample."""
    base, digest, position = ends_at
    lasts = list(range(chunk_size - 1, len(rows), chunk_size))
    if len(rows) % chunk_size:
        lasts.append(len(rows) - 1)
    view = memoryview(data)
    hashed = 0
    taken = []
    for last in lasts:
        row = int(rows[last])
        end = body + int(ends[row])
        digest.update(view[hashed:end])
        hashed = end
        taken.append(position(base + end, line + row + 1, digest.hexdigest()))
    return taken
