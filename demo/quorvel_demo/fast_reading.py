"""The numbers of an input file at the speed of Arrow's CSV parser, for the files that
need nothing else: plain numbers, one row per line, blank lines between. A file it
cannot be sure of goes whole to the slow path of inputs.py, which reads line by line
and names the line at fault: this path never refuses a file, and gives exactly what
the slow path gives (the values to the last bit, and where each chunk ends), or None.
Arrow reads a number as Python does (both round correctly) and refuses any other text
and any row of other width, but for the words it takes for a missing value (checked
below) and infinities (sent to the slow path with NaN)."""

import threading
from collections.abc import Iterator, Sequence

import numpy as np

# The bytes of a file of several columns that this path reads: digits, signs, points,
# exponents, commas, spaces and line ends. The columns not read are not converted, so
# a byte the slow path reads differently there (a quote, a control character, one
# beyond ASCII) must be ruled out here.
PLAIN = b"0123456789eE+-. \t\r\n,"
NEWLINE, CARRIAGE_RETURN, COMMA = ord("\n"), ord("\r"), ord(",")
# The lines are found a block of about this many bytes at a time, while the block is
# in the cache: a whole file at once takes half as long again.
BLOCK = 1 << 20

# The samples, and where each chunk ends: the offsets in the data after the line of
# its last sample, and the number of that line in the file.
Samples = tuple[Sequence[float], list[int], list[int]]


def fast_samples(
    data: bytes, body: int, line: int, layout: tuple[int, int], positive: bool, chunk_size: int
) -> Samples | None:
    """The samples of `data`'s lines from offset `body` on (after `line` lines of the
    file), column `layout[0]` of `layout[1]`, and where each chunk ends; None where
    the slow path must read it. Arrow parses in threads of its own while this one
    finds the lines."""
    index, width = layout
    if body == len(data) or (width > 1 and data[body:].translate(None, PLAIN)):
        return None
    parsed: list[np.ndarray | None] = []
    parser = threading.Thread(
        target=lambda: parsed.append(column_values(data, body, index, width)), daemon=True
    )
    parser.start()
    try:
        lines = blank_lines_and_chunk_ends(data, body, line, width, chunk_size)
    finally:
        parser.join()
    values = parsed[0] if parsed else None
    if lines is None or values is None or len(values) != len(lines[0]):
        return None
    blank, offsets, numbers = lines
    if width == 1 and not np.array_equal(np.isnan(values), blank):
        return None  # a cell Arrow read as empty that is not, or the other way round
    if blank.any():
        values = values[~blank]
    if not np.isfinite(values).all() or (positive and (values <= 0).any()):
        return None  # nan, inf, an empty cell, a value not above 0: the slow path says which
    return values, offsets, numbers


def blank_lines_and_chunk_ends(
    data: bytes, body: int, line: int, width: int, chunk_size: int
) -> tuple[np.ndarray, list[int], list[int]] | None:
    """Which lines of `data` from offset `body` on are blank, and where each chunk
    ends; None where a line is the slow path's."""
    returns = data.find(b"\r", body) >= 0
    flags, offsets, numbers = [], [], []
    lines = samples = 0
    last = None
    for start, stop in blocks(data, body):
        array = np.frombuffer(data, np.uint8, stop - start, start)
        ends = np.flatnonzero(array == NEWLINE) + 1
        if array[-1] != NEWLINE:
            ends = np.append(ends, len(array))
        blank = blank_in_block(array, ends, width, returns)
        if blank is None:
            return None
        flags.append(blank)
        held = np.flatnonzero(~blank)
        picks = held[(chunk_size - 1 - samples) % chunk_size :: chunk_size]
        offsets += (start + ends[picks]).tolist()
        numbers += (line + lines + picks + 1).tolist()
        if len(held):
            last = (start + int(ends[held[-1]]), line + lines + int(held[-1]) + 1)
        lines += len(ends)
        samples += len(held)
    if samples % chunk_size and last is not None:
        offsets.append(last[0])
        numbers.append(last[1])
    return np.concatenate(flags), offsets, numbers


def blocks(data: bytes, body: int) -> Iterator[tuple[int, int]]:
    """Offsets of about BLOCK bytes each from `body` on, each cut after a line end."""
    start = body
    while start < len(data):
        stop = len(data)
        if start + BLOCK < len(data):
            stop = (
                data.rfind(b"\n", start, start + BLOCK) + 1
                or data.find(b"\n", start + BLOCK) + 1
                or len(data)
            )
        yield start, stop
        start = stop


def blank_in_block(
    array: np.ndarray, ends: np.ndarray, width: int, returns: bool
) -> np.ndarray | None:
    """Which of the lines that end at `ends` in `array` are blank; None where a line is
    the slow path's. `returns`: whether the file holds a carriage return."""
    if returns:
        found = np.flatnonzero(array == CARRIAGE_RETURN)
        if len(found) and (found[-1] + 1 == len(array) or (array[found + 1] != NEWLINE).any()):
            return None  # Arrow ends a line at a lone carriage return
    if width > 1:
        return blank_rows(array, ends, width)
    # One column: a line of spaces is the slow path's (Arrow refuses it), so a blank
    # line is an empty one: a line end alone, or after a carriage return.
    lengths = np.diff(ends, prepend=0)
    blank = lengths == 1
    if returns:
        blank |= (lengths == 2) & (array[np.maximum(ends - 2, 0)] == CARRIAGE_RETURN)
    if array[-1] != NEWLINE:
        blank[-1] = False  # the last line, without its line end, is never empty
    return blank


def blank_rows(array: np.ndarray, ends: np.ndarray, width: int) -> np.ndarray | None:
    """Which lines of several columns are blank (nothing but commas and spaces), or None
    where a line that is not has a number of commas other than width - 1."""
    starts = np.concatenate(([0], ends[:-1]))
    filled = (array > ord(" ")) & (array != COMMA)
    blank = np.add.reduceat(filled, starts, dtype=np.int64) == 0
    counts = np.add.reduceat(array == COMMA, starts, dtype=np.int64)
    return blank if (counts[~blank] == width - 1).all() else None


def column_values(data: bytes, body: int, index: int, width: int) -> np.ndarray | None:
    """Column `index` of every line of `data` from offset `body` on, NaN for an empty
    cell (and a word for a missing value), as Arrow reads it in threads without the
    GIL; None where Arrow refuses a line."""
    import pyarrow as pa
    from pyarrow import csv

    names = [str(column) for column in range(width)]
    try:
        table = csv.read_csv(
            pa.BufferReader(pa.py_buffer(data)[body:]),
            read_options=csv.ReadOptions(column_names=names),
            # A quoted line end makes one row of two lines, which the count then refuses.
            parse_options=csv.ParseOptions(
                ignore_empty_lines=False, newlines_in_values=data.find(b'"', body) >= 0
            ),
            convert_options=csv.ConvertOptions(
                column_types={names[index]: pa.float64()}, include_columns=[names[index]]
            ),
        )
    except pa.ArrowInvalid:
        return None
    return table.column(0).to_numpy()
