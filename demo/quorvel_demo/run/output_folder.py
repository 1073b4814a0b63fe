"""The output folder, checked before a run writes into it: a CSV file of the demo's
own columns, and a folder in which a file can be made."""

import csv
import tempfile
from pathlib import Path

from ..errors import DemoError
from .durable import make_folder
from .pipeline import CSV_COLUMNS

# More than the demo's header takes: a first line this long is another file's.
HEADER_BYTES = 4096


def check_csv(path: Path) -> None:
    """Rows are appended only under the demo's own header. Only the first line is
    read: a line after it that a kill cut inside a character is a cut row, which the
    rows read back skip, not a reason to refuse the file."""
    try:
        with path.open("rb") as file:
            line = file.readline(HEADER_BYTES)
    except FileNotFoundError:
        return
    except OSError as error:
        raise DemoError(f"cannot read {path}: {error.strerror or error}") from None
    if not line:
        return  # csv_sink writes the header
    header = next(csv.reader([line.decode("utf-8", errors="replace")]))
    if tuple(header) != CSV_COLUMNS:
        raise DemoError(
            f"{path} has other columns ({','.join(header)}): move it away or choose another --out"
        )


def make_writable(out: Path) -> None:
    """Creates `out` if needed and proves that a file can be made in it, leaving
    nothing behind: the last check before the first chunk."""
    try:
        make_folder(out)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as error:
        reason = error.strerror or str(error)
        raise DemoError(f"cannot write into --out {out}: {reason}") from None
