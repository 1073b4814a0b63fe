"""Stream a signal through quorvel's ops on the reference pipeline host.

Each chunk of samples goes through "fifo_window_buffer", "average", "csv_sink"
and "duckdb_checkpoint_cpp"; after the stream, two chained "duckdb_sql_cpp"
steps summarise the checkpointed samples per chunk and over the whole run.

With --streams N, or several --input files, the streams run side by side as
Dask tasks, each into a folder of its own under <out>/streams/; when all have
ended, their rows and tables are merged into <out>/stats.csv and
<out>/quorvel.duckdb in stream order.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import errno
import fcntl
import glob
import itertools
import json
import math
import os
import random
import re
import shutil
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

from quorvel._database import table_name

# "weighted" is left out: the average op passes no weights, so it would be arithmetic.
METHODS = ("arithmetic", "harmonic", "geometric")
SEED = 20261215
GENERATED_CHUNKS = 40


class DemoError(Exception):
    """A problem to report in one line, without a traceback."""


class RunFailed(DemoError):
    """An op failed during the run: where and why, then what of it was written."""

    def __init__(self, reason: str, written: str) -> None:
        super().__init__(f"{reason}; {written}")
        self.reason = reason


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line instead of usage + error
        raise DemoError(message)


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = Parser(
        prog="quorvel_demo",
        epilog='From the repository: make demo ARGS="--chunks 20 --method geometric"; '
        'make demo ARGS="--streams 8"',
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--chunks",
        type=positive_int,
        help=f"number of chunks to stream (default: {GENERATED_CHUNKS} generated; all of --input)",
    )
    parser.add_argument(
        "--chunk-size", type=positive_int, default=250, help="samples per chunk (default: 250)"
    )
    parser.add_argument(
        "--window",
        type=positive_int,
        default=1000,
        help="sliding window over the latest samples (default: 1000)",
    )
    parser.add_argument(
        "--method",
        choices=METHODS,
        default="arithmetic",
        help="averaging method (default: %(default)s)",
    )
    parser.add_argument(
        "--input",
        action="append",
        metavar="FILE",
        help="your own samples: one number per line, or a CSV (see --column); a first line "
        "that does not start like a number is a header. Give it again, or a quoted glob "
        "('data/*.csv'), for one stream per file",
    )
    parser.add_argument(
        "--column",
        help="the column to read from a CSV with several: its name in the header, or its "
        "number counted from 1",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("out"), help="output folder (default: out)"
    )
    parser.add_argument(
        "--run-id",
        help="name of the run in the database (default: demo-<date>-<time>); stream i of "
        "--streams is <run-id>-<i>, a stream of several --input files its file's name "
        "without suffix (after <run-id>- when given)",
    )
    parser.add_argument(
        "--append",
        action="store_true",
        help="go on with a run id already in the database: its chunk numbers, its window "
        "and the generated signal go on",
    )
    parser.add_argument(
        "--seed",
        type=int,
        default=SEED,
        help="seed of the generated signal; stream i of --streams uses SEED + i "
        "(default: %(default)s)",
    )
    parser.add_argument(
        "--streams",
        type=positive_int,
        help="run N independent streams as Dask tasks (default: 1, or one per --input file)",
    )
    parser.add_argument(
        "--workers",
        type=positive_int,
        help="worker processes of the local Dask cluster, one thread each (default: one per core)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the streams on an existing Dask cluster (tcp://host:8786); --out must be a "
        "folder that every worker sees at the same path",
    )
    parser.add_argument(
        "--dashboard",
        action="store_true",
        help="serve the local Dask cluster's dashboard (http://localhost:8787/status)",
    )
    return parser.parse_args(argv)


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


# Text that starts like a number: a mistyped one (1.2.3, 4e) is an error, never a header.
NUMBER_LIKE = re.compile(r"[+-]?[.\d]")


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


def chunked(samples: list[float], size: int) -> Iterator[list[float]]:
    for start in range(0, len(samples), size):
        yield samples[start : start + size]


def plural(count: int, noun: str) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


# ---- limits and checks before anything is written --------------------------

# Peak bytes per sample of a run, with a margin: each one is a Python float in
# the sample list and in its chunk, copied by the ops and plotted (about 100
# bytes measured, whatever the chunk and window sizes).
BYTES_PER_SAMPLE = 128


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


def in_units(size: float) -> str:
    if size < 1000:
        return f"{size:.0f} bytes"
    for unit in ("KB", "MB", "GB"):
        size /= 1000
        if round(size, 1) < 1000:
            return f"{size:.1f} {unit}"
    return f"{size / 1000:.1f} TB"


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


CSV_COLUMNS = ("run_id", "chunk", "samples", "window_samples", "method", "mean", "standard_error")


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


@dataclass
class Stream:
    """One stream: where its samples come from, how they are averaged, and where
    the run it adds to stands."""

    run_id: str
    seed: int
    input: Path | None
    column: str | None
    chunks: int | None
    chunk_size: int
    window: int
    method: str
    first: int = 1  # the number of its first chunk
    start: int = 0  # samples the run already holds: where the generated signal goes on
    tail: list[float] = field(default_factory=list)  # the run's last window


def stored_start(db_path: Path, stream: Stream, append: bool) -> None:
    """Where the stream's run stands in the database: absent, or refused without
    --append, or gone on from its last chunk, sample and window."""
    import duckdb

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


def stream_samples(stream: Stream) -> list[float]:
    """The stream's samples, every one checked before the first chunk."""
    if stream.input is None:
        count = (stream.chunks or GENERATED_CHUNKS) * stream.chunk_size
        check_memory(count, stream.chunk_size)
        return generated_signal(count, stream.seed, stream.start)
    samples = read_samples(stream.input, stream.column, positive=stream.method == "geometric")
    if stream.chunks:
        held = math.ceil(len(samples) / stream.chunk_size)
        if stream.chunks > held:
            raise DemoError(
                f"--chunks {stream.chunks}: {stream.input} holds {plural(len(samples), 'sample')}, "
                f"{plural(held, 'chunk')} of {stream.chunk_size:,}: ask for at most {held}, "
                "or leave --chunks out"
            )
        samples = samples[: stream.chunks * stream.chunk_size]
    check_memory(len(samples), stream.chunk_size)
    return samples


# ---- progress --------------------------------------------------------------------


def seconds(value: float) -> str:
    if value < 1:
        return "under 1 s"
    if value < 100:
        return f"{value:.0f} s"
    if value < 6000:
        return f"{value / 60:.0f} min"
    return f"{value / 3600:.1f} h"


class Progress:
    """A bar redrawn in place on a terminal, a line otherwise; at least every
    second while running, with the time left as the chunks so far went."""

    def __init__(self, chunks: int, streams: int = 1) -> None:
        self.chunks_total, self.streams_total = chunks, streams
        self.chunks = self.streams = 0
        self.live = sys.stdout.isatty()
        self.started = time.monotonic()
        self.shown = 0.0
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.ticker = threading.Thread(target=self.tick, daemon=True)

    def __enter__(self) -> Progress:
        self.started = time.monotonic()
        self.ticker.start()
        return self

    def __exit__(self, *exception: object) -> None:
        self.stopped.set()
        self.ticker.join()
        self.draw()
        if self.live:
            print(flush=True)

    def tick(self) -> None:
        while not self.stopped.wait(1.0):
            self.draw()

    def update(self, chunks: int, streams: int = 0, total: int | None = None) -> None:
        with self.lock:
            self.chunks, self.streams = chunks, streams
            if total is not None:
                self.chunks_total = total
        if self.live and time.monotonic() - self.shown >= 0.1:
            self.draw()

    def text(self) -> str:
        elapsed = time.monotonic() - self.started
        total = max(self.chunks_total, self.chunks, 1)
        parts = [f"{self.chunks:,}/{total:,} chunks"]
        if self.streams_total > 1:
            parts.append(f"{self.streams}/{self.streams_total} streams")
        parts.append(f"{seconds(elapsed)} elapsed")
        if self.chunks >= total:
            parts.append("done")
        elif self.chunks:
            left = seconds(elapsed * (total - self.chunks) / self.chunks)
            parts.append(f"{left} left" if left.startswith("under") else f"about {left} left")
        else:
            parts.append("estimating the time left")
        filled = 30 * min(self.chunks, total) // total
        return f"[{'#' * filled}{'.' * (30 - filled)}] " + ", ".join(parts)

    def draw(self) -> None:
        with self.lock:
            self.shown = time.monotonic()
            line = self.text()
            if self.live:
                print(f"\r{line}\033[K", end="", flush=True)
            else:
                print(line, flush=True)


# ---- the run -------------------------------------------------------------------


@dataclass
class Outcome:
    chunks: int
    samples: int
    means: list[float]
    standard_errors: list[float]
    chunk_ends: list[int]
    raw: list[float]
    tables: dict[str, str]


# What of a chunk is on disk when its op fails: the ops run in this order.
WRITTEN_BEFORE = {
    "fifo_window_buffer": "nothing of this chunk was written",
    "average": "nothing of this chunk was written",
    "csv_sink": "nothing of this chunk was written",
    "duckdb_checkpoint_cpp": "the CSV row of this chunk was written, its checkpoint was not",
}


def readable(message: str) -> str:
    """DuckDB reports its errors as JSON text: its type and message are what a reader needs."""
    start = message.find("{")
    if start < 0:
        return message
    try:
        fields = json.loads(message[start:])
    except ValueError:
        return message
    if not isinstance(fields, dict) or "exception_message" not in fields:
        return message
    kind = fields.get("exception_type")
    text = f"{kind} Error: {fields['exception_message']}" if kind else fields["exception_message"]
    return message[:start] + text


def run_op(op: str, payload: dict, where: str, written: str) -> None:
    """Runs one op; its failure stops the run with one line."""
    import keldrin

    try:
        keldrin.run_op(op, payload)
    except keldrin.OpError as error:
        message = readable(str(error)).removeprefix(f"{op} failed: ")
        raise RunFailed(f"{where}: {op} failed: {message}", written) from None


def output_paths(out: Path) -> tuple[Path, Path]:
    """The CSV file and the database file of a run into `out`."""
    return out / "stats.csv", out / "quorvel.duckdb"


# The two summaries of a run, chained: per chunk from the samples, then over the run.
SUMMARIES = (
    (
        "chunks",
        "CREATE OR REPLACE TABLE {out_table} AS "
        "SELECT sample_id AS chunk, count(*) AS samples, avg(value) AS mean, "
        "min(value) AS min, max(value) AS max "
        "FROM {in_table} GROUP BY sample_id ORDER BY sample_id",
    ),
    (
        "run",
        "CREATE OR REPLACE TABLE {out_table} AS "
        "SELECT count(*) AS chunks, sum(samples) AS samples, "
        "sum(mean * samples) / sum(samples) AS mean, min(min) AS min, max(max) AS max "
        "FROM {in_table}",
    ),
)


def check_fresh_window(run_id: str) -> None:
    """A worker that ran this run id before still holds its window, which would mix
    an earlier run into this one."""
    payload = {"fifoId": run_id, "windowSize": 0, "sampleChunk": []}
    run_op("fifo_window_buffer", payload, "before the first chunk", "nothing was written")
    if payload["window"]:
        raise RunFailed(
            f"before the first chunk: this worker already holds a window of run {run_id!r} "
            "from an earlier run: restart the Dask workers, or choose another --run-id",
            "nothing was written",
        )


def continue_window(stream: Stream) -> None:
    """The window of a run that goes on starts with the run's stored samples."""
    if stream.tail:
        payload = {"fifoId": stream.run_id, "windowSize": stream.window, "sampleChunk": stream.tail}
        run_op("fifo_window_buffer", payload, f"before chunk {stream.first}", "nothing was written")


def run_pipeline(
    stream: Stream, samples: list[float], out: Path, progress: Callable[[int], None]
) -> Outcome:
    from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

    run_id = stream.run_id
    csv_path, db_path = output_paths(out)
    continue_window(stream)
    outcome = Outcome(0, 0, [], [], [], samples, {})
    payload: dict = {}
    for done, chunk in enumerate(chunked(samples, stream.chunk_size), start=1):
        number = stream.first + done - 1
        payload = {
            "run_id": run_id,
            "step": "samples",
            "duckdb_path": str(db_path),
            "sample_id": number,
            "fifoId": run_id,
            "windowSize": stream.window,
            "averageMethod": stream.method,
            "csvPath": str(csv_path),
            "sampleChunk": chunk,
        }
        where = f"chunk {number}"
        for op in ("fifo_window_buffer", "average"):
            run_op(op, payload, where, WRITTEN_BEFORE[op])
        # The row csv_sink writes: enough to tell runs and chunks in one file apart.
        payload["data"] = dict(
            zip(
                CSV_COLUMNS,
                (
                    run_id,
                    number,
                    len(chunk),
                    len(payload["window"]),
                    stream.method,
                    payload["mean"],
                    payload["standardError"],
                ),
                strict=True,
            )
        )
        run_op("csv_sink", payload, where, WRITTEN_BEFORE["csv_sink"])
        # The state row keeps the step's settings and results, not its samples.
        del payload["sampleChunk"], payload["window"], payload["data"]
        payload["values"] = chunk
        run_op("duckdb_checkpoint_cpp", payload, where, WRITTEN_BEFORE["duckdb_checkpoint_cpp"])
        outcome.chunks = done
        outcome.samples += len(chunk)
        outcome.means.append(payload["mean"])
        outcome.standard_errors.append(payload["se"])
        outcome.chunk_ends.append(outcome.samples)
        progress(done)

    outcome.tables["samples"] = payload["data_table"]
    step = {"duckdb_path": str(db_path), "data_table": payload["data_table"]}
    written = f"all {plural(outcome.chunks, 'chunk')} were written, the summary tables were not"
    for key, (prefix, sql) in zip(("per chunk", "whole run"), SUMMARIES, strict=True):
        out_table = table_name(prefix, run_id)
        step.update(sql=sql, out_table=out_table)
        run_op("duckdb_sql_cpp", step, f"summary {out_table}", written)
        outcome.tables[key] = step["data_table"]
        written = f"all chunks and {outcome.tables['per chunk']} were written, {out_table} was not"
    return outcome


# ---- plot and summary ----------------------------------------------------------


def whole_numbers(axis) -> None:  # noqa: ANN001  (a matplotlib axis)
    """Sample counts with thousands separators, never in scientific notation."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    axis.set_major_locator(MaxNLocator(integer=True))
    axis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))


def settings_text(method: str, window: int | None, chunk_size: int | None) -> str:
    text = f"{method} mean"
    if window:
        text += f" of a window of the latest {window:,} samples"
    if chunk_size:
        text += f", after each chunk of {chunk_size:,}"
    return text


def plot(
    outcome: Outcome,
    path: Path,
    method: str,
    run_id: str,
    window: int | None = None,
    chunk_size: int | None = None,
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (values, errors) = plt.subplots(
        2, 1, figsize=(10, 6.4), dpi=110, sharex=True, height_ratios=(3, 1.3)
    )
    values.plot(range(1, len(outcome.raw) + 1), outcome.raw, color="0.75", lw=0.6, label="samples")
    # Markers show where each mean was taken; one chunk would be an invisible
    # line of one point without them. Many chunks would blur them.
    marker = {"marker": "o", "ms": 5, "clip_on": False} if len(outcome.means) <= 100 else {}
    values.plot(
        outcome.chunk_ends,
        outcome.means,
        color="tab:blue",
        lw=1.5,
        label=f"{method} mean of the window",
        **marker,
    )
    values.set_ylabel("value")
    figure.suptitle(f"Run {run_id}: {settings_text(method, window, chunk_size)}")
    # Above the panel, so that it covers no sample.
    values.legend(loc="lower left", bbox_to_anchor=(0, 1), ncols=2, frameon=False)
    errors.plot(outcome.chunk_ends, outcome.standard_errors, color="tab:red", lw=1.2, **marker)
    errors.set_ylabel("standard error of\nthe windowed mean")
    errors.set_xlabel("sample")
    # Room above the highest marker.
    errors.set_ylim(0, max(outcome.standard_errors, default=0) * 1.15 or 1)
    errors.grid(alpha=0.3)
    whole_numbers(errors.xaxis)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


# Up to this many streams share two panels; more get a panel each.
SHARED_PANELS = 6


def plot_streams(
    outcomes: dict[str, Outcome], path: Path, method: str, window: int, chunk_size: int
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    title = f"{len(outcomes)} streams: {settings_text(method, window, chunk_size)}"
    if len(outcomes) <= SHARED_PANELS:
        figure, (values, errors) = plt.subplots(
            2, 1, figsize=(10, 6.4), dpi=110, sharex=True, height_ratios=(3, 1.3)
        )
        for run_id, outcome in outcomes.items():
            (line,) = values.plot(outcome.chunk_ends, outcome.means, lw=1.3, label=run_id)
            errors.plot(outcome.chunk_ends, outcome.standard_errors, lw=1.1, color=line.get_color())
        values.set_ylabel(f"{method} mean of the window")
        values.legend(loc="lower left", bbox_to_anchor=(0, 1), ncols=3, frameon=False)
        errors.set_ylabel("standard error of\nthe windowed mean")
        errors.set_xlabel("sample")
        errors.set_ylim(bottom=0)
        errors.grid(alpha=0.3)
        whole_numbers(errors.xaxis)
    else:
        columns = math.ceil(math.sqrt(len(outcomes)))
        rows = math.ceil(len(outcomes) / columns)
        figure, axes = plt.subplots(
            rows, columns, figsize=(3.2 * columns, 2.4 * rows), dpi=110, squeeze=False
        )
        for panel, (run_id, outcome) in zip(axes.flat, outcomes.items(), strict=False):
            panel.plot(range(1, len(outcome.raw) + 1), outcome.raw, color="0.75", lw=0.4)
            panel.plot(outcome.chunk_ends, outcome.means, color="tab:blue", lw=1.2)
            last = outcome.standard_errors[-1] if outcome.standard_errors else float("nan")
            panel.set_title(f"{run_id} (last standard error {last:.3g})", fontsize=8)
            panel.tick_params(labelsize=7)
            whole_numbers(panel.xaxis)
        for panel in axes.flat[len(outcomes) :]:
            panel.set_visible(False)
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def stored_outcome(db_path: Path, run_id: str) -> Outcome:
    """A run's samples and windowed means as the database holds them, earlier
    invocations of the run included."""
    import duckdb

    data_table = table_name("data", run_id, "samples")
    with duckdb.connect(str(db_path), read_only=True) as connection:
        raw = [
            value
            for (value,) in connection.execute(
                f'SELECT value FROM "{data_table}" ORDER BY sample_id, idx'
            ).fetchall()
        ]
        sizes = connection.execute(
            f'SELECT count(*) FROM "{data_table}" GROUP BY sample_id ORDER BY sample_id'
        ).fetchall()
        states = [
            json.loads(text)
            for (text,) in connection.execute(
                "SELECT payload_json FROM pipeline_state WHERE run_id = ?", [run_id]
            ).fetchall()
        ]
    states.sort(key=lambda state: state["sample_id"])
    ends = list(itertools.accumulate(size for (size,) in sizes))
    return Outcome(
        len(sizes),
        len(raw),
        [state["mean"] for state in states],
        [state["se"] for state in states],
        ends,
        raw,
        {"samples": data_table},
    )


def row_counts(db_path: Path, tables: dict[str, str]) -> dict[str, int]:
    import duckdb

    with duckdb.connect(str(db_path), read_only=True) as connection:
        names = [*tables.values(), "pipeline_state"]
        return {
            name: connection.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
            for name in names
        }


def state_rows(db_path: Path, run_ids: Sequence[str]) -> int:
    """pipeline_state rows of these runs: the table holds every run in the file."""
    import duckdb

    with duckdb.connect(str(db_path), read_only=True) as connection:
        return connection.execute(
            "SELECT count(*) FROM pipeline_state WHERE list_contains(?, run_id)", [list(run_ids)]
        ).fetchone()[0]


def stored_run(db_path: Path, data_table: str) -> tuple[int, int]:
    """Chunks and samples of the run as its table holds them, earlier runs included."""
    import duckdb

    with duckdb.connect(str(db_path), read_only=True) as connection:
        return connection.execute(
            f'SELECT count(DISTINCT sample_id), count(*) FROM "{data_table}"'
        ).fetchone()


# ---- one stream, in this process ---------------------------------------------------


def run_one(args: argparse.Namespace, stream: Stream, started: float) -> int:
    if stream.input is not None:
        print(f"reading {stream.input} ...", flush=True)
    csv_path, db_path = output_paths(args.out)
    check_csv(csv_path)
    stored_start(db_path, stream, args.append)
    samples = stream_samples(stream)
    args.out.mkdir(parents=True, exist_ok=True)

    with Progress(math.ceil(len(samples) / stream.chunk_size)) as progress:
        outcome = run_pipeline(stream, samples, args.out, progress.update)
    png = args.out / "stats.png"
    # A run that goes on is plotted whole, as the database holds it.
    shown = outcome if stream.first == 1 else stored_outcome(db_path, stream.run_id)
    plot(shown, png, stream.method, stream.run_id, stream.window, stream.chunk_size)
    counts = row_counts(db_path, outcome.tables)
    chunks, stored = stored_run(db_path, outcome.tables["samples"])
    ours = state_rows(db_path, [stream.run_id])

    print(f"\nrun {stream.run_id}: {plural(chunks, 'chunk')}, {plural(stored, 'sample')}", end="")
    if stream.first > 1:
        print(
            f" (this run added {plural(outcome.chunks, 'chunk')}, "
            f"{plural(outcome.samples, 'sample')})",
            end="",
        )
    print(
        f"\nlast window ({stream.method}): mean {outcome.means[-1]:.6g}, "
        f"standard error {outcome.standard_errors[-1]:.6g}"
    )
    print("DuckDB tables:")
    for name, count in counts.items():
        mine = f"  ({ours:,} of run {stream.run_id})" if name == "pipeline_state" else ""
        print(f"  {name:<40} {plural(count, 'row'):>12}{mine}")
    print("files:")
    for path in (csv_path, png, db_path):
        print(f"  {path}")
    print(f"took {time.perf_counter() - started:.2f} s")
    return 0


# ---- many streams, as Dask tasks ---------------------------------------------------

PROGRESS_TOPIC = "quorvel-demo-progress"
NOT_MERGED = "nothing of this stream was merged"


def progress_reporter(run_id: str, total: int) -> Callable[[int], None]:
    """Sends the chunks done to the demo, a few times a second at most."""
    from distributed import get_worker

    worker = get_worker()
    sent = [0.0]

    def report(done: int) -> None:
        now = time.monotonic()
        if done in (0, total) or now - sent[0] >= 0.25:
            sent[0] = now
            worker.log_event(PROGRESS_TOPIC, {"run_id": run_id, "done": done, "total": total})

    return report


def run_stream(stream: Stream, streams_dir: str, folder: str, attempt_prefix: str) -> str | None:
    """One stream as a Dask task, into a folder of its own: each attempt writes under a
    name of its own and is published whole by a rename. Returns the stream's failure,
    or None."""
    attempt = Path(streams_dir) / f"{attempt_prefix}{uuid.uuid4().hex[:8]}.tmp"
    attempt.mkdir(parents=True)
    import_ops()  # a worker that took the place of a dead one has not yet
    try:
        samples = stream_samples(stream)
        report = progress_reporter(stream.run_id, math.ceil(len(samples) / stream.chunk_size))
        report(0)
        check_fresh_window(stream.run_id)
        run_pipeline(stream, samples, attempt, report)
    except DemoError as error:
        # The attempt's files go with it: the line says what failed, not what they hold.
        shutil.rmtree(attempt)
        return f"{getattr(error, 'reason', error)}; {NOT_MERGED}"
    try:
        attempt.rename(Path(streams_dir) / folder)
    except OSError as error:
        # An earlier attempt was published and its worker died before it said so:
        # the stream is there whole, once.
        if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise
        shutil.rmtree(attempt)
    return None


def import_ops() -> None:
    """Imports the host and the ops into a worker, once: a worker without them is
    reported before any stream starts."""
    import keldrin  # noqa: F401

    from quorvel import _corbelan, _sarnovy  # noqa: F401


@contextlib.contextmanager
def dask_client(args: argparse.Namespace, streams: int) -> Iterator[object]:
    import logging

    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise DemoError(
                f"cannot reach the Dask scheduler at {args.scheduler}: {error}"
            ) from None
        with client:
            yield client
        return
    workers = args.workers or min(streams, os.cpu_count() or 1)
    print(f"starting a local Dask cluster of {plural(workers, 'worker')} ...", flush=True)
    with (
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":8787" if args.dashboard else None,
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def stream_folders(streams: Sequence[Stream]) -> list[str]:
    """A stream's folder under <out>/streams/: its run id, or for a run that goes on,
    the run id and its first chunk."""
    return [
        stream.run_id if stream.first == 1 else f"{stream.run_id}+{stream.first}"
        for stream in streams
    ]


def run_tasks(
    args: argparse.Namespace, streams: list[Stream], folders: list[str], streams_dir: Path
) -> list[str | None]:
    """Runs every stream; returns each one's failure or None, in stream order."""
    from distributed import as_completed

    token = uuid.uuid4().hex[:12]
    failures: list[str | None] = [None] * len(streams)
    known = {
        stream.run_id: (stream.chunks or GENERATED_CHUNKS)
        for stream in streams
        if stream.input is None
    }
    done: dict[str, int] = {}
    finished = 0
    try:
        with dask_client(args, len(streams)) as client:
            try:
                client.run(import_ops)
            except ImportError as error:
                raise DemoError(f"a Dask worker cannot import the ops: {error}") from None
            progress = Progress(sum(known.values()), len(streams))

            def on_event(event: tuple[float, dict]) -> None:
                message = event[1]
                known[message["run_id"]] = message["total"]
                done[message["run_id"]] = message["done"]
                guessed = sum(known.values()) / len(known) * (len(streams) - len(known))
                progress.update(sum(done.values()), finished, round(sum(known.values()) + guessed))

            client.subscribe_topic(PROGRESS_TOPIC, on_event)
            futures = {
                client.submit(
                    run_stream,
                    stream,
                    str(streams_dir.resolve()),
                    folder,
                    f".{folder}.{token}-",
                    key=f"quorvel-stream-{index}-{token}",
                    pure=False,
                ): index
                for index, (stream, folder) in enumerate(zip(streams, folders, strict=True))
            }
            with progress:
                for future in as_completed(futures):
                    index = futures[future]
                    try:
                        failures[index] = future.result()
                    except Exception as error:  # a worker died too often, or the task raised
                        failures[index] = f"{type(error).__name__}: {error}; {NOT_MERGED}"
                    finished += 1
                    progress.update(sum(done.values()), finished)
            client.unsubscribe_topic(PROGRESS_TOPIC)
    finally:
        # What attempts of this run left behind: a worker died under them.
        for folder in folders:
            for left in streams_dir.glob(f".{glob.escape(folder)}.{token}-*.tmp"):
                shutil.rmtree(left, ignore_errors=True)
    return failures


def sql_text(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def merge_database(db_path: Path, stream_db: Path, run_id: str, out: Path) -> None:
    """One stream's tables into the merged database, in one transaction. Its
    pipeline_state rows then name the merged files, as a run into `out` would."""
    import duckdb

    data_table = table_name("data", run_id, "samples")
    with duckdb.connect(str(db_path)) as connection:
        connection.execute(f"ATTACH {sql_text(str(stream_db))} AS stream (READ_ONLY)")
        (written,) = connection.execute(
            "SELECT any_value(duckdb_path) FROM stream.pipeline_state"
        ).fetchone()
        attempt, merged = str(Path(written).parent), str(out)
        connection.execute("BEGIN TRANSACTION")
        (present,) = connection.execute(
            "SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database() "
            "AND lower(table_name) = lower(?)",
            [data_table],
        ).fetchone()
        if present:
            connection.execute(f'INSERT INTO "{data_table}" SELECT * FROM stream."{data_table}"')
        else:
            connection.execute(
                f'CREATE TABLE "{data_table}" AS SELECT * FROM stream."{data_table}"'
            )
        connection.execute(
            "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
            "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);"
        )
        connection.execute(
            "INSERT INTO pipeline_state SELECT run_id, step, replace(duckdb_path, $1, $2), "
            "data_table, replace(payload_json, $3, $4) FROM stream.pipeline_state ORDER BY rowid",
            [attempt, merged, json.dumps(attempt)[1:-1], json.dumps(merged)[1:-1]],
        )
        # A run that goes on is summarised over all its chunks, as a run into one file is.
        in_table = data_table
        for prefix, sql in SUMMARIES:
            out_table = table_name(prefix, run_id)
            if present:
                connection.execute(sql.format(in_table=in_table, out_table=out_table))
            else:
                connection.execute(
                    f'CREATE OR REPLACE TABLE "{out_table}" AS SELECT * FROM stream."{out_table}"'
                )
            in_table = out_table
        connection.execute("COMMIT")
        connection.execute("DETACH stream")


def append_rows(csv_path: Path, stream_csv: Path) -> None:
    """A stream's rows into the merged CSV file, under the lock that csv_sink takes:
    the header only into an empty file, a row never glued to a cut one, and a failed
    write taken back."""
    header, _, rows = stream_csv.read_bytes().partition(b"\n")
    descriptor = os.open(csv_path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        size = os.fstat(descriptor).st_size
        if size == 0:
            text = header + b"\n" + rows
        elif os.pread(descriptor, 1, size - 1) != b"\n":
            text = b"\n" + rows
        else:
            text = rows
        try:
            view = memoryview(text)
            while view:
                view = view[os.write(descriptor, view) :]
        except OSError:
            os.ftruncate(descriptor, size)
            raise
    finally:
        os.close(descriptor)


class MergeFailed(DemoError):
    """A published stream could not be merged."""


def merge_stream(db_path: Path, csv_path: Path, folder: Path, run_id: str, out: Path) -> None:
    import duckdb

    stream_csv, stream_db = output_paths(folder)
    try:
        merge_database(db_path, stream_db, run_id, out)
    except (duckdb.Error, OSError) as error:
        raise MergeFailed(
            f"merging {stream_db} into {db_path} failed: {readable(str(error))}; "
            f"{NOT_MERGED}, its folder stays"
        ) from None
    try:
        append_rows(csv_path, stream_csv)
    except OSError as error:
        raise MergeFailed(
            f"appending the rows of {stream_csv} to {csv_path} failed: {error}; its tables "
            f"were merged, its folder stays"
        ) from None


def run_many(args: argparse.Namespace, streams: list[Stream], started: float) -> int:
    csv_path, db_path = output_paths(args.out)
    check_csv(csv_path)
    for stream in streams:
        stored_start(db_path, stream, args.append)
    streams_dir = args.out / "streams"
    folders = stream_folders(streams)
    for folder in folders:
        if (streams_dir / folder).exists():
            raise DemoError(
                f"{streams_dir / folder} is there from an earlier run: move it away or choose "
                "another --run-id or --out"
            )
    streams_dir.mkdir(parents=True, exist_ok=True)

    failures = run_tasks(args, streams, folders, streams_dir)
    merged = [
        (stream, streams_dir / folder)
        for stream, folder, failure in zip(streams, folders, failures, strict=True)
        if failure is None
    ]
    if merged:
        print(f"merging {plural(len(merged), 'stream')} into {args.out} ...", flush=True)
    for stream, folder in list(merged):
        try:
            merge_stream(db_path, csv_path, folder, stream.run_id, args.out)
        except MergeFailed as error:
            failures[streams.index(stream)] = str(error)
            merged.remove((stream, folder))

    if merged:
        summarise_many(args, [stream for stream, _ in merged], db_path, csv_path)
    for stream, failure in zip(streams, failures, strict=True):
        if failure is not None:
            print(f"demo: error: stream {stream.run_id}: {failure}", file=sys.stderr)
    print(f"took {time.perf_counter() - started:.2f} s")
    return 1 if any(failure is not None for failure in failures) else 0


def summarise_many(
    args: argparse.Namespace, streams: list[Stream], db_path: Path, csv_path: Path
) -> None:
    outcomes = {stream.run_id: stored_outcome(db_path, stream.run_id) for stream in streams}
    png = args.out / "stats.png"
    first = streams[0]
    plot_streams(outcomes, png, first.method, first.window, first.chunk_size)
    print(f"\n{plural(len(streams), 'stream')} merged, in stream order:")
    for run_id, outcome in outcomes.items():
        print(
            f"  run {run_id}: {plural(outcome.chunks, 'chunk')}, "
            f"{plural(outcome.samples, 'sample')}; last window ({first.method}): mean "
            f"{outcome.means[-1]:.6g}, standard error {outcome.standard_errors[-1]:.6g}"
        )
    counts = row_counts(db_path, {})
    ours = state_rows(db_path, list(outcomes))
    print(
        "DuckDB tables of each run: data_<run>_samples, chunks_<run>, run_<run>; "
        f"pipeline_state {plural(counts['pipeline_state'], 'row')} ({ours:,} of these runs)"
    )
    print("files:")
    for path in (csv_path, png, db_path, args.out / "streams"):
        print(f"  {path}")


# ---- the command -------------------------------------------------------------------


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


def plan_streams(args: argparse.Namespace) -> list[Stream]:
    files = input_files(args.input or [])
    if args.streams and files and args.streams != len(files):
        raise DemoError(f"--streams {args.streams} but {plural(len(files), 'input file')}")
    count = len(files) or args.streams or 1
    base = args.run_id or time.strftime("demo-%Y%m%d-%H%M%S")
    settings = {
        "column": args.column,
        "chunks": args.chunks,
        "chunk_size": args.chunk_size,
        "window": args.window,
        "method": args.method,
    }
    if not many_streams(args, count):
        return [Stream(base, args.seed, files[0] if files else None, **settings)]
    if files:
        run_ids = [f"{args.run_id}-{file.stem}" if args.run_id else file.stem for file in files]
    else:
        run_ids = [f"{base}-{i}" for i in range(1, count + 1)]
    tables: dict[str, str] = {}
    for run_id in run_ids:
        taken = tables.setdefault(table_name(run_id).lower(), run_id)
        if taken != run_id or run_ids.count(run_id) > 1:
            raise DemoError(
                f"streams {taken!r} and {run_id!r} would share tables: give their files other names"
            )
    return [
        Stream(run_id, args.seed + i, files[i - 1] if files else None, **settings)
        for i, run_id in enumerate(run_ids, start=1)
    ]


def many_streams(args: argparse.Namespace, count: int) -> bool:
    """One stream runs in this process, as it always has; more, or a cluster asked
    for, run as Dask tasks."""
    return count > 1 or bool(args.workers or args.scheduler)


def main(argv: Sequence[str]) -> int:
    started = time.perf_counter()
    args = parse_args(argv)
    streams = plan_streams(args)
    if many_streams(args, len(streams)):
        return run_many(args, streams, started)
    return run_one(args, streams[0], started)


def run(argv: Sequence[str]) -> int:
    try:
        import keldrin  # noqa: F401
    except ImportError:
        print(
            "demo: error: the reference host keldrin is not installed (make build)", file=sys.stderr
        )
        return 1
    try:
        return main(argv)
    except RunFailed as error:
        print(f"demo: error: {error}", file=sys.stderr)
        return 1
    except DemoError as error:
        print(f"demo: error: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"demo: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
