"""Many streams: checked, run as Dask tasks, published and merged in stream order, and
summed up."""

import sys
import time
import uuid
from pathlib import Path

from .cluster import dask_client, local_workers, run_tasks
from .errors import DemoError, Interrupted, MergeFailed
from .interrupts import deferred_interrupts
from .merge import merge_stream, publisher
from .pipeline import output_paths
from .plan import Stream
from .plots import plot_streams
from .settings import Settings
from .stored import check_csv, make_writable, row_counts, state_rows, stored_means, stored_start
from .text import plural


def run_many(settings: Settings, streams: list[Stream], started: float) -> int:
    csv_path, db_path = output_paths(settings.out)
    check_csv(csv_path)
    for stream in streams:
        stored_start(db_path, stream, settings.append)
    streams_dir = settings.out / "streams"
    for stream in streams:
        if (streams_dir / stream.folder).exists():
            raise DemoError(
                f"{streams_dir / stream.folder} is there from an earlier run: move it away or "
                "choose another --run-id or --out"
            )
    make_writable(settings.out)
    streams_dir.mkdir(exist_ok=True)

    publish = publisher(streams_dir, uuid.uuid4().hex[:12])
    if not settings.scheduler:
        workers = local_workers(settings, len(streams))
        print(f"starting a local Dask cluster of {plural(workers, 'worker')} ...", flush=True)
    with dask_client(settings, len(streams)) as client:
        ended, interrupted = run_tasks(client, streams, publish)
    failures = {index: failure for index, failure in ended.items() if failure is not None}
    published = [stream for index, stream in enumerate(streams) if ended.get(index, "") is None]
    merged = merge_all(settings.out, streams_dir, published, failures, streams)

    if merged:
        summarise_many(settings, merged, db_path, csv_path)
    for index, failure in sorted(failures.items()):
        print(f"demo: error: stream {streams[index].run_id}: {failure}", file=sys.stderr)
    print(f"took {time.perf_counter() - started:.2f} s")
    if interrupted:
        unfinished = [stream.run_id for index, stream in enumerate(streams) if index not in ended]
        raise Interrupted(
            f"stopped with {plural(len(merged), 'stream')} merged; "
            f"{', '.join(unfinished) or 'none'} did not end: go on with --append"
        )
    return 1 if failures else 0


def merge_all(
    out: Path,
    streams_dir: Path,
    published: list[Stream],
    failures: dict[int, str],
    streams: list[Stream],
) -> list[Stream]:
    """Merges the published streams in stream order; Ctrl-C waits for the one under way
    and then merges the rest, so that no published stream is left unmerged."""
    csv_path, db_path = output_paths(out)
    if published:
        print(f"merging {plural(len(published), 'stream')} into {out} ...", flush=True)
    merged = []
    with deferred_interrupts():
        for stream in published:
            try:
                merge_stream(db_path, csv_path, streams_dir / stream.folder, stream.run_id, out)
            except MergeFailed as error:
                failures[streams.index(stream)] = str(error)
                continue
            merged.append(stream)
    return merged


def summarise_many(
    settings: Settings, streams: list[Stream], db_path: Path, csv_path: Path
) -> None:
    outcomes = {stream.run_id: stored_means(db_path, stream.run_id) for stream in streams}
    png = settings.out / "stats.png"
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
    for path in (csv_path, png, db_path, settings.out / "streams"):
        print(f"  {path}")
