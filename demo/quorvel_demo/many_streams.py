"""Many streams: checked, run as Dask tasks, published and merged in stream order, and
summed up."""

import contextlib
import copy
import sys
import time
import uuid
from pathlib import Path
from typing import TYPE_CHECKING

from .cluster.dask_cluster import dask_client, local_workers
from .cluster.merge import fold_wal, merge_stream, publisher, remove_leftovers
from .cluster.submission import run_tasks
from .errors import DemoError, Interrupted, MergeFailed
from .interrupts import deferred_interrupts
from .report.plots import plot_streams
from .run.output_folder import check_csv, make_writable
from .run.pipeline import END, output_paths, plot_path
from .run.plan import Stream, stream_chunks
from .run.resume import read_stored_run, start_where_stored
from .run.run_locks import run_locks
from .run.stored import connect, row_counts, state_rows, stored_means
from .settings import Settings
from .text import plural

if TYPE_CHECKING:
    from .live.board import Board


def run_many(
    settings: Settings, streams: list[Stream], started: float, board: "Board | None" = None
) -> int:
    csv_path, db_path = output_paths(settings.out)
    streams_dir = settings.out / "streams"
    check_csv(csv_path)
    pending = check_streams(settings, streams)
    make_writable(settings.out)
    with run_locks(settings.out, [stream.run_id for stream in streams]):
        # Streams published by a run that stopped before merging them: merged first,
        # and then they go on from there.
        merged, failures = merge_all(settings.out, streams_dir, pending, board)
        for stream in streams:
            stored = read_stored_run(db_path, stream.run_id, stream.window)
            start_where_stored(stream, stored, True, db_path)
        # Now that each starts where the database stands: what killed runs left of them.
        remove_leftovers(streams_dir, streams)
        to_run = [stream for stream in streams if not stream_complete(stream)]
        if board is not None:
            for stream in streams:
                if stream not in to_run:
                    board.stream(stream.run_id, "complete")
        ended, interrupted = run_streams(settings, streams_dir, to_run, board)
        failures += [(to_run[i].run_id, failure) for i, failure in ended.items() if failure]
        published = [stream for index, stream in enumerate(to_run) if ended.get(index, "") is None]
        more, failed = merge_all(settings.out, streams_dir, published, board)
        merged, failures = merged + more, failures + failed
        with deferred_interrupts():
            unfolded = fold_wal(db_path)
        with contextlib.suppress(OSError):  # kept while a folder in it is not merged
            streams_dir.rmdir()
        done = {stream.run_id for stream in streams} - {run_id for run_id, _ in failures}
        unfinished = [stream.run_id for index, stream in enumerate(to_run) if index not in ended]
        if board is not None:
            for run_id in unfinished:
                board.stream(run_id, "stopped", why="did not end: go on with --append")
        shown = [stream for stream in streams if stream.run_id in done - set(unfinished)]
        if shown:
            with deferred_interrupts():  # the read-back and the plot end whole
                summarise_many(settings, shown, db_path, csv_path, board)
    for run_id, failure in failures:
        print(f"demo: error: stream {run_id}: {failure}", file=sys.stderr)
    if unfolded:
        print(f"demo: error: {unfolded}", file=sys.stderr)
    print(f"took {time.perf_counter() - started:.2f} s")
    if interrupted:
        left = f"{', '.join(unfinished)} did not end: go on with --append"
        raise Interrupted(
            f"stopped with {plural(len(merged), 'stream')} merged; "
            f"{left if unfinished else 'nothing is left to do'}"
        )
    return 1 if failures or unfolded else 0


def check_streams(settings: Settings, streams: list[Stream]) -> list[Stream]:
    """Every stream checked against the stored runs before anything is written. A
    stream that a stopped run published but did not merge is checked as the run it
    goes on with; those streams are returned, to be merged first."""
    _, db_path = output_paths(settings.out)
    pending = []
    for stream in streams:
        planned = copy.deepcopy(stream)
        stored = read_stored_run(db_path, stream.run_id, stream.window)
        start_where_stored(planned, stored, settings.append, db_path)
        published = settings.out / "streams" / planned.folder
        if not published.exists():
            continue
        if not settings.append:
            raise DemoError(
                f"{published} holds stream {stream.run_id}, published by a run that stopped "
                "before merging it: give --append to merge it and go on"
            )
        _, stream_db = output_paths(published)
        ahead = read_stored_run(stream_db, stream.run_id, planned.window)
        if ahead is None:
            raise DemoError(f"{published} holds no run {stream.run_id!r}: move it away")
        start_where_stored(copy.deepcopy(stream), ahead, True, stream_db)
        pending.append(planned)
    return pending


def stream_complete(stream: Stream) -> bool:
    """Whether the stream's run holds every chunk asked for: a file read to its end
    is complete unless it has grown."""
    if stream.chunks is not None:
        return stream.first > stream.chunks
    try:
        return stream.first > 1 and next(stream_chunks(copy.copy(stream)), END) is END
    except DemoError:
        return False  # its task says why


def run_streams(
    settings: Settings, streams_dir: Path, streams: list[Stream], board: "Board | None" = None
) -> tuple[dict[int, str | None], bool]:
    """The streams as Dask tasks, each result published as it comes: each ended
    stream's failure or None by its index, and whether Ctrl-C stopped the run."""
    if not streams:
        return {}, False
    publish = publisher(streams_dir, uuid.uuid4().hex[:12])
    if not settings.scheduler:
        workers = local_workers(settings, len(streams))
        print(f"starting a local Dask cluster of {plural(workers, 'worker')} ...", flush=True)
    with dask_client(settings, len(streams)) as client:
        return run_tasks(client, streams, publish, board)


def merge_all(
    out: Path, streams_dir: Path, published: list[Stream], board: "Board | None" = None
) -> tuple[list[str], list[tuple[str, str]]]:
    """Merges the published streams in stream order; Ctrl-C waits for the one under way
    and then merges the rest, so that no published stream is left unmerged. Returns
    the run ids merged, and the failures."""
    csv_path, db_path = output_paths(out)
    if published:
        print(f"merging {plural(len(published), 'stream')} into {out} ...", flush=True)
    merged, failures = [], []
    with deferred_interrupts():
        for index, stream in enumerate(published):
            try:
                merge_stream(
                    db_path, csv_path, streams_dir / stream.folder, stream.run_id, out, stream.first
                )
            except Interrupted as stop:  # while another process held the database
                left = ", ".join(stream.run_id for stream in published[index:])
                raise Interrupted(
                    f"{stop}; {plural(len(merged), 'stream')} merged, {left} published and "
                    "not merged: go on with --append"
                ) from None
            except MergeFailed as error:
                failures.append((stream.run_id, str(error)))
                if board is not None:
                    board.stream(stream.run_id, "failed", why=str(error))
                continue
            merged.append(stream.run_id)
            if board is not None:
                board.stream(stream.run_id, "merged")
    return merged, failures


def summarise_many(
    settings: Settings,
    streams: list[Stream],
    db_path: Path,
    csv_path: Path,
    board: "Board | None" = None,
) -> None:
    written = "the streams were merged"
    with connect(db_path, written=written) as connection:
        outcomes = {stream.run_id: stored_means(connection, stream.run_id) for stream in streams}
        counts = row_counts(connection, [])
        ours = state_rows(connection, list(outcomes))
    if board is not None:
        for run_id, outcome in outcomes.items():
            board.ran(run_id, outcome.chunks)
    png = plot_path(settings.out)
    first = streams[0]
    plot_streams(outcomes, png, first.method, first.window, first.chunk_size)
    print(f"\n{plural(len(streams), 'stream')} merged, in stream order:")
    for run_id, outcome in outcomes.items():
        print(
            f"  run {run_id}: {plural(outcome.chunks, 'chunk')}, "
            f"{plural(outcome.samples, 'sample')}; last window ({first.method}): mean "
            f"{outcome.means[-1]:.6g}, standard error {outcome.standard_errors[-1]:.6g}"
        )
    print(
        "DuckDB tables of each run: data_<run>_samples, chunks_<run>, run_<run>; "
        f"pipeline_state {plural(counts['pipeline_state'], 'row')} ({ours:,} of these runs)"
    )
    print("files:")
    for path in (csv_path, png, db_path, settings.out / "streams"):
        if path.exists():
            print(f"  {path}")
