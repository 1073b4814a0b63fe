"""The numbers of a block of an input's lines at the speed of Arrow's CSV parser, for the
blocks that need nothing else: plain numbers, one row per line, blank lines between. A
block it cannot be sure of goes to rows.py, which reads line by line and names the line
at fault: this path never refuses a block, and gives exactly what the line-by-line
reader gives (the values to the last bit, and where each one's line ends), or None.
Arrow reads a number as Python does (both round correctly) and refuses any other text
and any row of other width, but for the words it takes for a missing value (checked
below) and infinities (sent to the slow path with NaN)."""

import threading
from typing import NamedTuple

import numpy as np

from .rows import Layout, Rules

# The bytes of a block of several columns that this path reads: digits, signs, points,
# exponents, commas, spaces and line ends. The columns not read are not converted, so
# a byte the slow path reads differently there (a quote, a control character, one
# beyond ASCII, a comment's #) must be ruled out here.
PLAIN = b"0123456789eE+-. \t\r\n,"
NEWLINE, CARRIAGE_RETURN, COMMA = ord("\n"), ord("\r"), ord(",")


class BlockSamples(NamedTuple):
    """A block's samples, each with the input offset after its line and that line's
    number; a skipped missing cell is nan."""

    values: np.ndarray
    ends: np.ndarray
    lines: np.ndarray


def fast_samples(
    data: bytes, base: int, line: int, layout: Layout, rules: Rules
) -> BlockSamples | None:
    """The samples of `data`, whole lines from input offset `base` on (after `line`
    lines), or None where the line-by-line reader must read it. Arrow parses in threads
    of its own while this one finds the lines."""
    if not data or b"#" in data or (layout.width > 1 and data.translate(None, PLAIN)):
        return None
    parsed: list[np.ndarray | None] = []
    parser = threading.Thread(
        target=lambda: parsed.append(column_values(data, layout)), daemon=True
    )
    parser.start()
    try:
        found = lines_of(data, layout.width)
    finally:
        parser.join()
    values = parsed[0] if parsed else None
    if found is None or values is None or len(values) != len(found[0]):
        return None
    blank, ends = found
    if layout.width == 1 and not np.array_equal(np.isnan(values), blank):
        return None  # a cell Arrow read as empty that is not, or the other way round
    held = np.flatnonzero(~blank)
    values = values[held]
    if not np.isfinite(values).all() or (rules.positive and (values <= 0).any()):
        return None  # nan, inf, an empty cell, a value not above 0: the slow path says which
    return BlockSamples(values, base + ends[held], line + held + 1)


def lines_of(data: bytes, width: int) -> tuple[np.ndarray, np.ndarray] | None:
    """Which lines of `data` are blank, and the offset after each; None where a line is
    the slow path's."""
    array = np.frombuffer(data, np.uint8)
    ends = np.flatnonzero(array == NEWLINE) + 1
    if array[-1] != NEWLINE:
        ends = np.append(ends, len(array))
    if CARRIAGE_RETURN in array:
        found = np.flatnonzero(array == CARRIAGE_RETURN)
        if found[-1] + 1 == len(array) or (array[found + 1] != NEWLINE).any():
            return None  # Arrow ends a line at a lone carriage return
        returns = True
    else:
        returns = False
    if width > 1:
        blank = blank_rows(array, ends, width)
        return None if blank is None else (blank, ends)
    # One column: a line of spaces is the slow path's (Arrow refuses it), so a blank
    # line is an empty one: a line end alone, or after a carriage return.
    lengths = np.diff(ends, prepend=0)
    blank = lengths == 1
    if returns:
        blank |= (lengths == 2) & (array[np.maximum(ends - 2, 0)] == CARRIAGE_RETURN)
    if array[-1] != NEWLINE:
        blank[-1] = False  # the last line, without its line end, is never empty
    return blank, ends


def blank_rows(array: np.ndarray, ends: np.ndarray, width: int) -> np.ndarray | None:
    """Which lines of several columns are blank (nothing but commas and spaces), or None
    where a line that is not has a number of commas other than width - 1."""
    starts = np.concatenate(([0], ends[:-1]))
    filled = (array > ord(" ")) & (array != COMMA)
    blank = np.add.reduceat(filled, starts, dtype=np.int64) == 0
    counts = np.add.reduceat(array == COMMA, starts, dtype=np.int64)
    return blank if (counts[~blank] == width - 1).all() else None


def column_values(data: bytes, layout: Layout) -> np.ndarray | None:
    """Column `layout.index` of every line of `data`, NaN for an empty cell (and a word
    for a missing value), as Arrow reads it in threads without the GIL; None where Arrow
    refuses a line."""
    import pyarrow as pa
    from pyarrow import csv

    names = [str(column) for column in range(layout.width)]
    try:
        table = csv.read_csv(
            pa.BufferReader(data),
            read_options=csv.ReadOptions(column_names=names),
            # A quoted line end makes one row of two lines, which the count then refuses.
            parse_options=csv.ParseOptions(
                ignore_empty_lines=False, newlines_in_values=b'"' in data
            ),
            convert_options=csv.ConvertOptions(
                column_types={names[layout.index]: pa.float64()},
                include_columns=[names[layout.index]],
            ),
        )
    except (pa.ArrowInvalid, pa.ArrowMemoryError):
        return None
    return np.concatenate([doubles(chunk) for chunk in table.column(0).chunks] or [np.empty(0)])


def doubles(array) -> np.ndarray:  # noqa: ANN001  (a pyarrow DoubleArray)
    """An Arrow array of doubles as NumPy's, NaN where a value is missing. Read from its
    buffers: Arrow's own to_numpy imports pandas, which the demo needs nowhere else (a
    second and 100 MiB)."""
    validity, data = array.buffers()
    values = np.frombuffer(data, np.float64, len(array), array.offset * 8)
    if not array.null_count:
        return values
    bits = np.unpackbits(np.frombuffer(validity, np.uint8), bitorder="little")
    values = values.copy()
    values[~bits[array.offset : array.offset + len(array)].astype(bool)] = np.nan
    return values
