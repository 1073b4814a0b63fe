"""One stream, in this process, and its summary."""

import math
import time
import uuid
from pathlib import Path

from .errors import DemoError
from .interrupts import deferred_interrupts
from .output_folder import check_csv, make_writable
from .pipeline import Outcome, output_paths, plot_path, run_pipeline, store_plan, summarise
from .plan import Stream, stream_samples
from .plots import plot
from .progress import Progress
from .resume import StoredRun, complete, read_stored_run, start_where_stored
from .run_locks import run_locks
from .settings import Settings
from .stored import connect, row_counts, state_rows, stored_outcome
from .text import plural
from .written import written_rows

# What a run has written when it reads its tables back.
ALL_WRITTEN = "every chunk and the summary tables were written"


def run_one(settings: Settings, stream: Stream, started: float) -> int:
    if stream.input is not None:
        print(f"reading {stream.input} ...", flush=True)
    csv_path, db_path = output_paths(settings.out)
    check_csv(csv_path)
    stored = read_stored_run(db_path, stream.run_id, stream.window)
    start_where_stored(stream, stored, settings.append, db_path)
    samples = stream_samples(stream)
    make_writable(settings.out)
    with run_locks(settings.out, [stream.run_id]):
        check_unmoved(db_path, stream)
        if complete(stream, samples):
            # Ctrl-C waits for the end, as for a chunk: nothing of it is cut in half.
            with deferred_interrupts():
                return finish_complete(settings.out, stream, stored)
        written = written_rows(csv_path, stream.run_id, stream.first)
        fifo_id = f"{stream.run_id}#{uuid.uuid4().hex[:12]}"
        with (
            deferred_interrupts() as stop,
            Progress(math.ceil(len(samples) / stream.chunk_size)) as progress,
        ):
            outcome = run_pipeline(
                stream, samples, settings.out, progress.update, fifo_id, stop, written
            )
        with deferred_interrupts():  # the read-back and the plot end whole
            report(settings.out, stream, outcome, started)
    return 0


def check_unmoved(db_path: Path, stream: Stream) -> None:
    """Under the run's lock, the run stands where it stood when it was checked: another
    process may have gone on with it in between."""
    stored = read_stored_run(db_path, stream.run_id, stream.window)
    if (stored.last + 1 if stored else 1) != stream.first:
        raise DemoError(
            f"run {stream.run_id!r} was gone on with by another process meanwhile: "
            "give the command again"
        )


def finish_complete(out: Path, stream: Stream, stored: StoredRun) -> int:
    """A run that holds every chunk asked for: its plan where the command changes it,
    its summary tables where a stop left them behind, and its plot; nothing else is
    written."""
    _, db_path = output_paths(out)
    if stored.plan != (stream.chunks,):
        store_plan(stream, db_path)
    if not stored.summarised:
        summarise(stream, db_path, Outcome(stream.first - 1, 0, [], [], [], [], {}))
    with connect(db_path, written=ALL_WRITTEN) as connection:
        outcome = stored_outcome(connection, stream.run_id)
    draw(out, stream, outcome)
    print(
        f"run {stream.run_id} is complete: {plural(outcome.chunks, 'chunk')}, "
        f"{plural(outcome.samples, 'sample')}; nothing to add (a larger --chunks extends it)"
    )
    return 0


def draw(out: Path, stream: Stream, outcome: Outcome) -> None:
    """The run's plot, whole as the database holds it, however many invocations it took."""
    plot(outcome, plot_path(out), stream.method, stream.run_id, stream.window, stream.chunk_size)


def report(out: Path, stream: Stream, added: Outcome, started: float) -> None:
    csv_path, db_path = output_paths(out)
    tables = [added.tables[key] for key in ("samples", "per chunk", "whole run")]
    with connect(db_path, written=ALL_WRITTEN) as connection:
        outcome = stored_outcome(connection, stream.run_id)
        counts = row_counts(connection, tables)
        ours = state_rows(connection, [stream.run_id])
    draw(out, stream, outcome)

    print(
        f"\nrun {stream.run_id}: {plural(outcome.chunks, 'chunk')}, "
        f"{plural(outcome.samples, 'sample')}",
        end="",
    )
    if stream.first > 1:
        print(
            f" (this run added {plural(added.chunks, 'chunk')}, {plural(added.samples, 'sample')})",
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
    for path in (csv_path, plot_path(out), db_path):
        print(f"  {path}")
    print(f"took {time.perf_counter() - started:.2f} s")
