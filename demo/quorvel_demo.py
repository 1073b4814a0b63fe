"""Stream a signal through quorvel's ops on the reference pipeline host.

Each chunk of samples goes through "fifo_window_buffer", "average", "csv_sink"
and "duckdb_checkpoint_cpp"; after the stream, two chained "duckdb_sql_cpp"
steps summarise the checkpointed samples per chunk and over the whole run.
"""

from __future__ import annotations

import argparse
import csv
import math
import random
import re
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

# "weighted" is left out: the average op passes no weights, so it would be arithmetic.
METHODS = ("arithmetic", "harmonic", "geometric")
SEED = 20261215


class DemoError(Exception):
    """A problem to report in one line, without a traceback."""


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
        help="your own samples: one number per line, or a one-column CSV (a header is skipped)",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("out"), help="output folder (default: out)"
    )
    parser.add_argument(
        "--run-id", help="name of the run in the database (default: demo-<date>-<time>)"
    )
    return parser.parse_args(argv)


def generated_signal(count: int) -> list[float]:
    """Slow drift plus a periodic component plus noise; always positive."""
    rng = random.Random(SEED)
    return [
        max(0.05, 10.0 + 0.0004 * i + 2.0 * math.sin(2 * math.pi * i / 1500) + rng.gauss(0, 0.6))
        for i in range(count)
    ]


def read_samples(path: Path) -> list[float]:
    try:
        with path.open(newline="", encoding="utf-8") as file:
            rows = [row for row in csv.reader(file) if row and any(cell.strip() for cell in row)]
    except (OSError, UnicodeDecodeError) as error:
        raise DemoError(
            f"cannot read {path}: {getattr(error, 'strerror', None) or error}"
        ) from None
    samples = []
    for number, row in enumerate(rows, start=1):
        if len(row) != 1:
            raise DemoError(f"{path}:{number}: expected one column, found {len(row)}")
        try:
            samples.append(float(row[0]))
        except ValueError:
            if number == 1:
                continue  # a header
            raise DemoError(f"{path}:{number}: not a number: {row[0].strip()!r}") from None
    if not samples:
        raise DemoError(f"{path}: no samples")
    return samples


def chunked(samples: list[float], size: int) -> Iterator[list[float]]:
    for start in range(0, len(samples), size):
        yield samples[start : start + size]


def table_name(*parts: str) -> str:
    """A table name from run ids: the same alphabet as the checkpoint's data tables."""
    return "_".join(re.sub(r"[^A-Za-z0-9_]", "_", part) or "table" for part in parts)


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


def run_pipeline(args: argparse.Namespace, samples: list[float], run_id: str) -> Outcome:
    import keldrin

    from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

    args.out.mkdir(parents=True, exist_ok=True)
    csv_path = args.out / "stats.csv"
    db_path = args.out / "quorvel.duckdb"
    chunks = list(chunked(samples, args.chunk_size))
    progress = Progress(len(chunks))
    outcome = Outcome(0, 0, [], [], [], samples, {})
    payload: dict = {}
    for number, chunk in enumerate(chunks, start=1):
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
        keldrin.run_op("fifo_window_buffer", payload)
        keldrin.run_op("average", payload)
        keldrin.run_op("csv_sink", payload)
        # The state row keeps the step's settings and results, not its samples.
        del payload["sampleChunk"], payload["window"]
        payload["values"] = chunk
        keldrin.run_op("duckdb_checkpoint_cpp", payload)
        outcome.chunks = number
        outcome.samples += len(chunk)
        outcome.means.append(payload["mean"])
        outcome.standard_errors.append(payload["se"])
        outcome.chunk_ends.append(outcome.samples)
        progress.update(number)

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
    for key, (out_table, sql) in zip(("per chunk", "whole run"), summaries, strict=True):
        step.update(sql=sql, out_table=out_table)
        keldrin.run_op("duckdb_sql_cpp", step)
        outcome.tables[key] = step["data_table"]
    return outcome


def plot(outcome: Outcome, path: Path, method: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(10, 4.5), dpi=110)
    axes.plot(range(1, len(outcome.raw) + 1), outcome.raw, color="0.75", lw=0.6, label="samples")
    low = [m - 2 * se for m, se in zip(outcome.means, outcome.standard_errors, strict=True)]
    high = [m + 2 * se for m, se in zip(outcome.means, outcome.standard_errors, strict=True)]
    axes.fill_between(outcome.chunk_ends, low, high, color="tab:blue", alpha=0.3, label="±2 SE")
    axes.plot(outcome.chunk_ends, outcome.means, color="tab:blue", lw=1.5, label=f"{method} mean")
    axes.set_xlabel("sample")
    axes.set_ylabel("value")
    axes.set_title("Windowed mean after each chunk")
    axes.legend(loc="upper left")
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


def main(argv: Sequence[str]) -> int:
    started = time.perf_counter()
    args = parse_args(argv)
    run_id = args.run_id or time.strftime("demo-%Y%m%d-%H%M%S")
    if args.input:
        samples = read_samples(args.input)
        if args.chunks:
            samples = samples[: args.chunks * args.chunk_size]
    else:
        samples = generated_signal((args.chunks or 40) * args.chunk_size)

    outcome = run_pipeline(args, samples, run_id)
    png = args.out / "stats.png"
    plot(outcome, png, args.method)
    counts = row_counts(args.out / "quorvel.duckdb", outcome.tables)

    print(f"\nrun {run_id}: {outcome.chunks} chunks, {outcome.samples} samples")
    print(
        f"last window ({args.method}): mean {outcome.means[-1]:.6g}, "
        f"standard error {outcome.standard_errors[-1]:.6g}"
    )
    print("DuckDB tables:")
    for name, count in counts.items():
        print(f"  {name:<40} {count:>8} rows")
    print("files:")
    for path in (args.out / "stats.csv", png, args.out / "quorvel.duckdb"):
        print(f"  {path}")
    print(f"took {time.perf_counter() - started:.2f} s")
    return 0


def run(argv: Sequence[str]) -> int:
    try:
        import keldrin
    except ImportError:
        print(
            "demo: error: the reference host keldrin is not installed (make build)", file=sys.stderr
        )
        return 1
    try:
        return main(argv)
    except DemoError as error:
        print(f"demo: error: {error}", file=sys.stderr)
        return 2
    except (OSError, keldrin.OpError) as error:
        print(f"demo: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
