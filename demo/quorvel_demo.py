"""Stream a signal through quorvel's ops on the reference pipeline host.

Each chunk of samples goes through "fifo_window_buffer", "average", "csv_sink"
and "duckdb_checkpoint_cpp"; after the stream, two chained "duckdb_sql_cpp"
steps summarise the checkpointed samples per chunk and over the whole run.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import random
import re
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from quorvel._tables import table_name

# "weighted" is left out: the average op passes no weights, so it would be arithmetic.
METHODS = ("arithmetic", "harmonic", "geometric")
SEED = 20261215


class DemoError(Exception):
    """A problem to report in one line, without a traceback."""


class RunFailed(DemoError):
    """An op failed during the run."""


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
        epilog='From the repository: make demo ARGS="--chunks 20 --method geometric"',
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--chunks",
        type=positive_int,
        help="number of chunks to stream (default: 40 generated; all of --input)",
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
        type=Path,
        help="your own samples: one number per line, or a one-column CSV; a first line "
        "that does not start like a number is a header",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("out"), help="output folder (default: out)"
    )
    parser.add_argument(
        "--run-id", help="name of the run in the database (default: demo-<date>-<time>)"
    )
    parser.add_argument(
        "--append",
        action="store_true",
        help="add to a run id already in the database; its chunk numbers go on",
    )
    return parser.parse_args(argv)


def generated_signal(count: int) -> list[float]:
    """Slow drift plus a periodic component plus noise; always positive."""
    rng = random.Random(SEED)
    return [
        max(0.05, 10.0 + 0.0004 * i + 2.0 * math.sin(2 * math.pi * i / 1500) + rng.gauss(0, 0.6))
        for i in range(count)
    ]


# Text that starts like a number: a mistyped one (1.2.3, 4e) is an error, never a header.
NUMBER_LIKE = re.compile(r"[+-]?[.\d]")


def read_samples(path: Path) -> list[float]:
    try:
        with path.open(newline="", encoding="utf-8") as file:
            return samples_from_lines(path, numbered_rows(file))
    except (OSError, UnicodeDecodeError) as error:
        raise DemoError(
            f"cannot read {path}: {getattr(error, 'strerror', None) or error}"
        ) from None


def numbered_rows(file: TextIO) -> Iterator[tuple[int, list[str]]]:
    """Rows with the line they end on in the file, blank lines counted."""
    reader = csv.reader(file)
    for row in reader:
        yield reader.line_num, row


def samples_from_lines(path: Path, rows: Iterator[tuple[int, list[str]]]) -> list[float]:
    """The numbers of a one-column file. Only a first line that does not start like a
    number is a header."""
    samples: list[float] = []
    first = True
    for line, row in rows:
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != 1:
            raise DemoError(f"{path}:{line}: expected one column, found {len(row)}")
        text = row[0].strip()
        try:
            samples.append(float(text))
        except ValueError:
            if not first or NUMBER_LIKE.match(text):
                raise DemoError(f"{path}:{line}: not a number: {text!r}") from None
        first = False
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


def first_chunk(db_path: Path, data_table: str, run_id: str, append: bool) -> int:
    """The number of the run's first chunk: 1, or after the chunks already stored."""
    import duckdb

    if not db_path.exists():
        return 1
    try:
        with duckdb.connect(str(db_path), read_only=True) as connection:
            # Table names match in any case, as in SQL: run ids "A" and "a" share one.
            (stored,) = connection.execute(
                "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)",
                [data_table],
            ).fetchone()
            if stored == 0:
                return 1
            chunks, last = connection.execute(
                f'SELECT count(DISTINCT sample_id), max(sample_id) FROM "{data_table}"'
            ).fetchone()
    except duckdb.Error as error:
        raise DemoError(f"cannot open {db_path}: {error}") from None
    if not append:
        raise DemoError(
            f"run {run_id!r} is already in {db_path} ({plural(chunks, 'chunk')} in "
            f"{data_table}): give --append to add to it, or another --run-id"
        )
    return (last or 0) + 1


# ---- the run -------------------------------------------------------------------


class Progress:
    """A bar updated in place on a terminal, a few plain lines otherwise."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.live = sys.stdout.isatty()

    def update(self, done: int) -> None:
        if self.live:
            filled = 30 * done // self.total
            bar = "#" * filled + "." * (30 - filled)
            print(f"\r[{bar}] {done}/{self.total} chunks", end="", flush=True)
            if done == self.total:
                print()
        elif done == self.total or done % max(1, self.total // 5) == 0:
            print(f"{done}/{self.total} chunks", flush=True)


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
        raise RunFailed(f"{where}: {op} failed: {message}; {written}") from None


def output_paths(out: Path) -> tuple[Path, Path]:
    """The CSV file and the database file of a run into `out`."""
    return out / "stats.csv", out / "quorvel.duckdb"


def run_pipeline(
    args: argparse.Namespace, samples: list[float], run_id: str, first: int
) -> Outcome:
    from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

    csv_path, db_path = output_paths(args.out)
    chunks = list(chunked(samples, args.chunk_size))
    progress = Progress(len(chunks))
    outcome = Outcome(0, 0, [], [], [], samples, {})
    payload: dict = {}
    for done, chunk in enumerate(chunks, start=1):
        number = first + done - 1
        payload = {
            "run_id": run_id,
            "step": "samples",
            "duckdb_path": str(db_path),
            "sample_id": number,
            "fifoId": run_id,
            "windowSize": args.window,
            "averageMethod": args.method,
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
                    args.method,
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
        progress.update(done)

    outcome.tables["samples"] = payload["data_table"]
    summaries = [
        (
            table_name("chunks", run_id),
            "CREATE OR REPLACE TABLE {out_table} AS "
            "SELECT sample_id AS chunk, count(*) AS samples, avg(value) AS mean, "
            "min(value) AS min, max(value) AS max "
            "FROM {in_table} GROUP BY sample_id ORDER BY sample_id",
        ),
        (
            table_name("run", run_id),
            "CREATE OR REPLACE TABLE {out_table} AS "
            "SELECT count(*) AS chunks, sum(samples) AS samples, "
            "sum(mean * samples) / sum(samples) AS mean, min(min) AS min, max(max) AS max "
            "FROM {in_table}",
        ),
    ]
    step = {"duckdb_path": str(db_path), "data_table": payload["data_table"]}
    written = f"all {plural(outcome.chunks, 'chunk')} were written, the summary tables were not"
    for key, (out_table, sql) in zip(("per chunk", "whole run"), summaries, strict=True):
        step.update(sql=sql, out_table=out_table)
        run_op("duckdb_sql_cpp", step, f"summary {out_table}", written)
        outcome.tables[key] = step["data_table"]
        written = f"all chunks and {outcome.tables['per chunk']} were written, {out_table} was not"
    return outcome


def plot(outcome: Outcome, path: Path, method: str, run_id: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (values, errors) = plt.subplots(
        2, 1, figsize=(10, 6), dpi=110, sharex=True, height_ratios=(3, 1.3)
    )
    values.plot(range(1, len(outcome.raw) + 1), outcome.raw, color="0.75", lw=0.6, label="samples")
    # Markers show where each mean was taken; one chunk would be an invisible
    # line of one point without them. Many chunks would blur them.
    marker = {"marker": "o", "ms": 5} if len(outcome.means) <= 100 else {}
    values.plot(
        outcome.chunk_ends,
        outcome.means,
        color="tab:blue",
        lw=1.5,
        label=f"{method} mean of the window",
        **marker,
    )
    values.set_ylabel("value")
    values.set_title(f"Run {run_id}: windowed mean and its standard error after each chunk")
    values.legend(loc="upper left")
    errors.plot(outcome.chunk_ends, outcome.standard_errors, color="tab:red", lw=1.2, **marker)
    errors.set_ylabel("standard error")
    errors.set_xlabel("sample")
    errors.set_ylim(bottom=0)
    errors.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def row_counts(db_path: Path, tables: dict[str, str]) -> dict[str, int]:
    import duckdb

    with duckdb.connect(str(db_path), read_only=True) as connection:
        names = [*tables.values(), "pipeline_state"]
        return {
            name: connection.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
            for name in names
        }


def stored_run(db_path: Path, data_table: str) -> tuple[int, int]:
    """Chunks and samples of the run as its table holds them, earlier runs included."""
    import duckdb

    with duckdb.connect(str(db_path), read_only=True) as connection:
        return connection.execute(
            f'SELECT count(DISTINCT sample_id), count(*) FROM "{data_table}"'
        ).fetchone()


def main(argv: Sequence[str]) -> int:
    started = time.perf_counter()
    args = parse_args(argv)
    run_id = args.run_id or time.strftime("demo-%Y%m%d-%H%M%S")
    if args.input:
        samples = read_samples(args.input)
        if args.chunks:
            samples = samples[: args.chunks * args.chunk_size]
        check_memory(len(samples), args.chunk_size)
    else:
        count = (args.chunks or 40) * args.chunk_size
        check_memory(count, args.chunk_size)
        samples = generated_signal(count)

    csv_path, db_path = output_paths(args.out)
    check_csv(csv_path)
    first = first_chunk(db_path, table_name("data", run_id, "samples"), run_id, args.append)
    args.out.mkdir(parents=True, exist_ok=True)

    outcome = run_pipeline(args, samples, run_id, first)
    png = args.out / "stats.png"
    plot(outcome, png, args.method, run_id)
    counts = row_counts(db_path, outcome.tables)
    chunks, stored = stored_run(db_path, outcome.tables["samples"])

    print(f"\nrun {run_id}: {plural(chunks, 'chunk')}, {plural(stored, 'sample')}", end="")
    if first > 1:
        print(
            f" (this run added {plural(outcome.chunks, 'chunk')}, "
            f"{plural(outcome.samples, 'sample')})",
            end="",
        )
    print(
        f"\nlast window ({args.method}): mean {outcome.means[-1]:.6g}, "
        f"standard error {outcome.standard_errors[-1]:.6g}"
    )
    print("DuckDB tables:")
    for name, count in counts.items():
        print(f"  {name:<40} {plural(count, 'row'):>12}")
    print("files:")
    for path in (csv_path, png, db_path):
        print(f"  {path}")
    print(f"took {time.perf_counter() - started:.2f} s")
    return 0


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
