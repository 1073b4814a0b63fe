"""The runs that the output folder already holds: the checks before a run writes, where
a run that goes on starts, and what the database holds of a run afterwards."""

import csv
import itertools
import json
import tempfile
from collections.abc import Sequence
from pathlib import Path

import duckdb

from quorvel._database import PIPELINE_STATE, table_name

from .errors import DemoError
from .pipeline import CSV_COLUMNS, Outcome
from .plan import Stream
from .text import plural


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


def stored_start(db_path: Path, stream: Stream, append: bool) -> None:
    """Where the stream's run stands in the database: absent, or refused without
    --append, or gone on from its last chunk, sample and window."""
    if not db_path.exists():
        return
    data_table = table_name("data", stream.run_id, "samples")
    try:
        with duckdb.connect(str(db_path), read_only=True) as connection:
            # Table names match in any case, as in SQL: run ids "A" and "a" share one.
            (stored,) = connection.execute(
                "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)",
                [data_table],
            ).fetchone()
            if stored == 0:
                return
            chunks, last, samples = connection.execute(
                f'SELECT count(DISTINCT sample_id), max(sample_id), count(*) FROM "{data_table}"'
            ).fetchone()
            if append:
                tail = connection.execute(
                    f'SELECT value FROM "{data_table}" ORDER BY sample_id DESC, idx DESC LIMIT ?',
                    [stream.window],
                ).fetchall()
    except duckdb.Error as error:
        raise DemoError(f"cannot open {db_path}: {error}") from None
    if not append:
        raise DemoError(
            f"run {stream.run_id!r} is already in {db_path} ({plural(chunks, 'chunk')} in "
            f"{data_table}): give --append to add to it, or another --run-id"
        )
    stream.first = (last or 0) + 1
    stream.start = samples
    stream.tail = [value for (value,) in reversed(tail)]


def stored_means(db_path: Path, run_id: str) -> Outcome:
    """A run's windowed means as the database holds them, earlier invocations
    included, without its samples: what a plot of many streams needs."""
    data_table = table_name("data", run_id, "samples")
    with duckdb.connect(str(db_path), read_only=True) as connection:
        sizes = connection.execute(
            f'SELECT count(*) FROM "{data_table}" GROUP BY sample_id ORDER BY sample_id'
        ).fetchall()
        states = [
            json.loads(text)
            for (text,) in connection.execute(
                f"SELECT payload_json FROM {PIPELINE_STATE} WHERE run_id = ?", [run_id]
            ).fetchall()
        ]
    states.sort(key=lambda state: state["sample_id"])
    ends = list(itertools.accumulate(size for (size,) in sizes))
    return Outcome(
        len(sizes),
        ends[-1] if ends else 0,
        [state["mean"] for state in states],
        [state["se"] for state in states],
        ends,
        [],
        {"samples": data_table},
    )


def stored_outcome(db_path: Path, run_id: str) -> Outcome:
    """A run's samples and windowed means as the database holds them."""
    outcome = stored_means(db_path, run_id)
    with duckdb.connect(str(db_path), read_only=True) as connection:
        outcome.raw = [
            value
            for (value,) in connection.execute(
                f'SELECT value FROM "{outcome.tables["samples"]}" ORDER BY sample_id, idx'
            ).fetchall()
        ]
    return outcome


def row_counts(db_path: Path, tables: dict[str, str]) -> dict[str, int]:
    with duckdb.connect(str(db_path), read_only=True) as connection:
        names = [*tables.values(), PIPELINE_STATE]
        return {
            name: connection.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
            for name in names
        }


def state_rows(db_path: Path, run_ids: Sequence[str]) -> int:
    """pipeline_state rows of these runs: the table holds every run in the file."""
    with duckdb.connect(str(db_path), read_only=True) as connection:
        return connection.execute(
            f"SELECT count(*) FROM {PIPELINE_STATE} WHERE list_contains(?, run_id)",
            [list(run_ids)],
        ).fetchone()[0]


def stored_run(db_path: Path, data_table: str) -> tuple[int, int]:
    """Chunks and samples of the run as its table holds them, earlier runs included."""
    with duckdb.connect(str(db_path), read_only=True) as connection:
        return connection.execute(
            f'SELECT count(DISTINCT sample_id), count(*) FROM "{data_table}"'
        ).fetchone()
