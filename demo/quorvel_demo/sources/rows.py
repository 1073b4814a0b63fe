"""The lines of an input as rows of a CSV, read one by one: the reader that names the
line at fault, and the rules of what a line is. A line that starts with # is a comment
and a line of nothing but commas and spaces is blank: both are skipped. The first other
line is a header when its cell does not start like a number."""

import csv
import math
import re
from collections.abc import Iterator
from typing import NamedTuple

from ..errors import DemoError

# Text that starts like a number: a mistyped one (1.2.3, 4e) is an error, never a header.
NUMBER_LIKE = re.compile(r"[+-]?[.\d]")
# What real series write for a gap, as Arrow's CSV reader takes them: with --missing skip
# such a cell is skipped and counted, else it stops the run as any cell that is no number.
MISSING_WORDS = frozenset(
    ["", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND"]
    + ["1.#QNAN", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null"]
)
# A message quotes at most this many characters of a line.
QUOTED = 80


class Rules(NamedTuple):
    """What to read of each line: the column (a name in the header, or a number from 1;
    None: the only one), only values above 0, and whether a missing cell is skipped."""

    column: str | None = None
    positive: bool = False
    skip_missing: bool = False


class Layout(NamedTuple):
    """The column read, from 0, and the width of every row."""

    index: int
    width: int


class Row(NamedTuple):
    line: int  # its number in the input, from 1
    end: int  # the input offset after its line end
    cells: list[str]


def quoted(text: str) -> str:
    """`text` as a message shows it: in quotes, cut short where it is long."""
    return repr(text if len(text) <= QUOTED else text[:QUOTED] + "…")


def input_rows(name: str, data: bytes | memoryview, offset: int, line: int) -> Iterator[Row]:
    """Each line of `data` as a row; `data` starts at input offset `offset`, after `line`
    lines. A last line without its line end is a row too."""
    data = bytes(data)
    position = 0
    while position < len(data):
        end = data.find(b"\n", position)
        end = len(data) if end < 0 else end + 1
        line += 1
        yield Row(line, offset + end, parse_row(name, data[position:end], line))
        position = end


def parse_row(name: str, raw: bytes, line: int) -> list[str]:
    """One line as a CSV row: a sample file holds no quoted line breaks."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise DemoError(f"cannot read {name}: line {line:,}: {error.reason}") from None
    if text.lstrip().startswith("#"):
        return []
    if '"' in text:
        return next(csv.reader([text]), [])
    return text.rstrip("\r\n").split(",")


def blank(cells: list[str]) -> bool:
    return not any(cell.strip() for cell in cells)


def column_layout(name: str, row: Row, column: str | None) -> Layout:
    """Where --column is in the first row: a number counts from 1, a name is in the header."""
    cells, line = row.cells, row.line
    if column is None:
        if len(cells) != 1:
            raise DemoError(
                f"{name}:{line}: expected one column, found {len(cells)}: choose one with --column"
            )
        return Layout(0, 1)
    if column.strip().isdigit():
        number = int(column)
        if not 1 <= number <= len(cells):
            raise DemoError(f"{name}:{line}: no column {number}: the first row has {len(cells)}")
        return Layout(number - 1, len(cells))
    names = [cell.strip() for cell in cells]
    if column.strip() not in names:
        header = ",".join(names)
        raise DemoError(
            f"{name}:{line}: no column {column!r} in the header ({quoted(header)[1:-1]})"
        )
    return Layout(names.index(column.strip()), len(cells))


def is_header(cells: list[str], layout: Layout) -> bool:
    """Whether the first row is a header: its cell is no number and does not start like one."""
    text = cells[layout.index].strip()
    try:
        float(text)
    except ValueError:
        return not NUMBER_LIKE.match(text)
    return False


class Sample(NamedTuple):
    value: float  # nan: a missing cell, skipped
    line: int
    end: int


def row_samples(name: str, rows: Iterator[Row], rules: Rules, layout: Layout) -> Iterator[Sample]:
    """The numbers of the rows after the first, each with its line and where that line
    ends; a missing cell, when skipped, as nan."""
    for line, end, cells in rows:
        if blank(cells):
            continue
        if len(cells) != layout.width:
            expected = "one column" if layout.width == 1 else f"{layout.width} columns"
            raise DemoError(f"{name}:{line}: expected {expected}, found {len(cells)}")
        text = cells[layout.index].strip()
        if rules.skip_missing and text in MISSING_WORDS:
            yield Sample(math.nan, line, end)
            continue
        try:
            value = float(text)
        except ValueError:
            raise DemoError(f"{name}:{line}: not a number: {quoted(text)}") from None
        if not math.isfinite(value):
            raise DemoError(f"{name}:{line}: not a finite number: {quoted(text)}")
        if rules.positive and value <= 0:
            raise DemoError(
                f"{name}:{line}: {quoted(text)} is not above 0, and the geometric mean takes "
                "only values above 0"
            )
        yield Sample(value, line, end)
