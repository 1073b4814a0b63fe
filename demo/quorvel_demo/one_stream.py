"""One stream, in this process, and its summary."""

import math
import time
import uuid

from .interrupts import deferred_interrupts
from .pipeline import output_paths, run_pipeline
from .plan import Stream, stream_samples
from .plots import plot
from .progress import Progress
from .settings import Settings
from .stored import (
    check_csv,
    make_writable,
    row_counts,
    state_rows,
    stored_outcome,
    stored_run,
    stored_start,
)
from .text import plural


def run_one(settings: Settings, stream: Stream, started: float) -> int:
    if stream.input is not None:
        print(f"reading {stream.input} ...", flush=True)
    csv_path, db_path = output_paths(settings.out)
    check_csv(csv_path)
    stored_start(db_path, stream, settings.append)
    samples = stream_samples(stream)
    make_writable(settings.out)

    fifo_id = f"{stream.run_id}#{uuid.uuid4().hex[:12]}"
    with (
        deferred_interrupts() as stop,
        Progress(math.ceil(len(samples) / stream.chunk_size)) as progress,
    ):
        outcome = run_pipeline(stream, samples, settings.out, progress.update, fifo_id, stop)
    png = settings.out / "stats.png"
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
