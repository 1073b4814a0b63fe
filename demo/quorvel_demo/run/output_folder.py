"""The output folder, checked before a run writes into it: a CSV file of the demo's
own columns, and a folder in which a file can be made."""

import csv
import tempfile
from pathlib import Path

from ..errors import DemoError
from .pipeline import CSV_COLUMNS


def check_csv(path: Path) -> None:
    """Rows are appended only under the demo's own header."""
    try:
        with path.open(newline="", encoding="utf-8") as file:
            header = next(csv.reader(file), None)
    except FileNotFoundError:
        return
    except (OSError, UnicodeDecodeError) as error:
        raise DemoError(
            f"cannot read {path}: {getattr(error, 'strerror', None) or error}"
        ) from None
    if header is not None and tuple(header) != CSV_COLUMNS:
        raise DemoError(
            f"{path} has other columns ({','.join(header)}): move it away or choose another --out"
        )


def make_writable(out: Path) -> None:
    """Creates `out` if needed and proves that a file can be made in it, leaving
    nothing behind: the last check before the first chunk."""
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryFile(dir=out):
            pass
    except OSError as error:
        reason = error.strerror or str(error)
        raise DemoError(f"cannot write into --out {out}: {reason}") from None
