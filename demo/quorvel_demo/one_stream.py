"""One stream, in this process, and its summary."""

import contextlib
import itertools
import time
import uuid
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING

from .errors import DemoError
from .interrupts import deferred_interrupts
from .report.outcome import Outcome
from .report.plots import plot
from .report.progress import Progress
from .run.lost_rows import write_lost_rows
from .run.memory import check_memory
from .run.output_folder import check_csv, make_writable
from .run.pipeline import (
    CSV_COLUMNS,
    END,
    output_paths,
    plot_path,
    run_pipeline,
    store_plan,
    summarise,
)
from .run.plan import Stream, stream_chunks
from .run.resume import StoredRun, planned, read_stored_run, start_where_stored
from .run.run_locks import run_locks
from .run.stored import connect, row_counts, state_rows, stored_outcome
from .run.written import Written, written_rows
from .settings import Settings
from .sources import PIPE, Chunk
from .sources.text_input import input_name
from .text import plural

if TYPE_CHECKING:
    from .live.board import Board

# What a run has written when it reads its tables back.
ALL_WRITTEN = "every chunk and the summary tables were written"


def run_one(
    settings: Settings, stream: Stream, started: float, watch: "Board | None" = None
) -> int:
    csv_path, db_path = output_paths(settings.out)
    check_csv(csv_path)
    stored = read_stored_run(db_path, stream.run_id, stream.window)
    if settings.append and stored is None and not planned(db_path, stream.run_id):
        raise DemoError(
            f"run {stream.run_id!r} is not in {db_path}: nothing of it was stored, so "
            "there is nothing to go on with (give the command without --append)"
        )
    start_where_stored(stream, stored, settings.append, db_path)
    check_memory(stream.chunk_size, stream.window, most_samples(stream))
    written = written_rows(csv_path, stream.run_id, stream.first)
    chunks = stream_chunks(stream, short_chunk(written, stream))
    # The first chunk is read before anything is written: a bad first line, a column
    # not there, an input other than the one read are refused up front.
    first = next(chunks, END)
    make_writable(settings.out)
    with run_locks(settings.out, [stream.run_id]):
        check_unmoved(db_path, stream)
        write_lost_rows(csv_path, db_path, stream, stored)
        if first is END:
            if watch is not None:
                watch.ran(stream.run_id, stream.first - 1)
            # Ctrl-C waits for the end, as for a chunk: nothing of it is cut in half.
            with deferred_interrupts():
                return finish_complete(settings.out, stream, stored)
        say_where(stream)
        fifo_id = f"{stream.run_id}#{uuid.uuid4().hex[:12]}"
        with (
            deferred_interrupts() as stop,
            Progress(planned_chunks(stream), before=stream.first - 1) as progress,
        ):
            if watch is not None:
                watch.follow(progress)
            outcome = run_pipeline(
                stream,
                itertools.chain([first], chunks),
                settings.out,
                progress_of(stream, progress),
                fifo_id,
                stop,
                written,
                watch,
            )
        with deferred_interrupts():  # the read-back and the plot end whole
            report(settings.out, stream, outcome, started)
    return 0


def most_samples(stream: Stream) -> int | None:
    """The most samples a file not followed can give: a sample takes two bytes at least."""
    if stream.input is None or stream.follow is not None or str(stream.input) == PIPE:
        return None
    try:
        return stream.input.stat().st_size // 2
    except OSError:
        return None  # the reading says why


def say_where(stream: Stream) -> None:
    """What the run reads, and where it goes on from."""
    if stream.input is not None:
        verb = "following" if stream.follow else "reading"
        print(f"{verb} {input_name(stream.input)} ...", flush=True)
    if stream.first > 1:
        print(f"going on with run {stream.run_id} from chunk {stream.first:,}", flush=True)


def short_chunk(written: Written, stream: Stream) -> int | None:
    """The samples of the run's next chunk where stats.csv holds its row as a short
    chunk: the input then ended there, and a kill came before its checkpoint. The chunk
    is run again as it was, ending where its row says, and then the input read on."""
    for fields in written.get(stream.first, []):
        if len(fields) == len(CSV_COLUMNS) and fields[2].isdigit():
            samples = int(fields[2])
            if 0 < samples < stream.chunk_size:
                return samples
    return None


def planned_chunks(stream: Stream) -> int | None:
    """The run's chunks in all, where known before the input ends."""
    return stream.chunks if stream.input is None else None


def progress_of(stream: Stream, progress: Progress) -> Callable[[int, Chunk], None]:
    """The bar's count, and its total where the input's size tells it: a file read to
    its end, not followed."""
    size = None
    if stream.input is not None and stream.follow is None and str(stream.input) != PIPE:
        with contextlib.suppress(OSError):
            size = stream.input.stat().st_size
    read_from = stream.position.bytes
    planned = planned_chunks(stream)

    def update(done: int, chunk: Chunk) -> None:
        total = planned
        if size and chunk.end is not None and chunk.end.bytes > read_from:
            left = round(done * (size - read_from) / (chunk.end.bytes - read_from))
            total = stream.first - 1 + left
            if stream.chunks is not None:
                total = min(total, stream.chunks)
        progress.update(stream.first - 1 + done, total=total)

    return update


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
    if stored.plan != (stream.chunks, stream.checkpoint_every.text):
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
    if added.skipped:
        print(f"{plural(added.skipped, 'missing cell')} of the input skipped (--missing skip)")
    last = stream.first - 1 + added.chunks
    if stream.input is not None and stream.chunks is not None and last < stream.chunks:
        print(
            f"{input_name(stream.input)} ended after chunk {last:,} of the {stream.chunks:,} "
            "asked: --append reads on once it has grown"
        )
    print("DuckDB tables:")
    for name, count in counts.items():
        mine = f"  ({ours:,} of run {stream.run_id})" if name == "pipeline_state" else ""
        print(f"  {name:<40} {plural(count, 'row'):>12}{mine}")
    print("files:")
    for path in (csv_path, plot_path(out), db_path):
        print(f"  {path}")
    print(f"took {time.perf_counter() - started:.2f} s")
