"""The rows that stats.csv already holds of a run's chunks, so that each chunk's row
is written once. A chunk's row is written before its checkpoint: a run stopped
between the two (a kill, a failed op, a full disk) runs the chunk again and finds its
row there. The file is only ever read here: no byte of it is rewritten or removed."""

import csv
import os
from collections.abc import Iterator
from pathlib import Path

from ..errors import DemoError, RunFailed

# The file is read a block of this many bytes at a time.
BLOCK = 1 << 16
# The fields of a row, as csv_sink writes them, by chunk number.
Written = dict[int, list[list[str]]]


def written_rows(csv_path: Path, run_id: str, first: int) -> Written:
    """The rows of `run_id` from chunk `first` on. Each line is read on its own: a
    line that a kill cut short is not a row, and stays on a line of its own, since
    the next row starts a new one; the last line, without its line end, is left out.
    A run's rows follow each other in the order of its chunks, so the file is read
    from its end back to the last row of a chunk before `first`: what is read does
    not grow with the file."""
    rows: Written = {}
    for chunk, fields in run_rows_backwards(csv_path, run_id):
        if chunk < first:
            break
        rows.setdefault(chunk, []).insert(0, fields)
    return rows


def last_written(csv_path: Path, run_id: str) -> int:
    """The chunk of the last whole row of `run_id` in the file; 0 where it has none.
    Read from the end back to that row."""
    return next((chunk for chunk, _ in run_rows_backwards(csv_path, run_id)), 0)


def run_rows_backwards(csv_path: Path, run_id: str) -> Iterator[tuple[int, list[str]]]:
    """(chunk, fields) of each whole line of `run_id`, from the file's end back."""
    prefix = csv_field(run_id).encode() + b","
    try:
        for line in lines_backwards(csv_path):
            if not line.startswith(prefix):
                continue
            try:
                fields = next(csv.reader([line.decode("utf-8")]), [])
            except (UnicodeDecodeError, csv.Error):
                continue  # cut inside a character or a quote: not a whole row
            if len(fields) > 1 and fields[0] == run_id and fields[1].isdigit():
                yield int(fields[1]), fields
    except FileNotFoundError:
        return
    except OSError as error:
        raise DemoError(f"cannot read {csv_path}: {error.strerror or error}") from None


def lines_backwards(path: Path) -> Iterator[bytes]:
    """The whole lines of a file after its first (the header), last first."""
    with path.open("rb") as file:
        end = file.seek(0, os.SEEK_END)
        rest = None  # the start of a line whose end was read; None: no line end yet
        while end > 0:
            start = max(end - BLOCK, 0)
            file.seek(start)
            data = file.read(end - start)
            end = start
            if rest is None:
                cut = data.rfind(b"\n")
                if cut < 0:
                    continue  # within the last line, which has no line end
                data, rest = data[:cut], b""
            lines = (data + rest).split(b"\n")
            rest = lines.pop(0)  # its start may be in the block before
            yield from reversed(lines)


def csv_field(text: str) -> str:
    """A field as csv_sink writes it."""
    if any(char in text for char in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def row_to_write(written: Written, chunk: int, row: tuple, where: str) -> bool:
    """Whether the chunk's row is still to be written: not when a line holds it
    whole. A line that is only the start of it was cut short. Another row of the
    chunk stops the run with one line, and is left as it is."""
    fields = [str(value) for value in row]
    found = written.get(chunk, [])
    if fields in found:
        return False
    for other in found:
        if not cut_short(other, fields):
            raise RunFailed(
                f"{where}: stats.csv holds another row for it ({','.join(other)}; this run "
                f"gives {','.join(fields)})",
                "nothing of this chunk was written: move stats.csv away, or give another --run-id",
            )
    return True


def cut_short(line: list[str], fields: list[str]) -> bool:
    """Whether `line` is the start of the row of `fields`."""
    if not line or len(line) > len(fields):
        return False
    *whole, last = line
    return whole == fields[: len(whole)] and fields[len(whole)].startswith(last)
