"""The streams of a run submitted to the cluster, a few per worker at a time, and each
result published as it comes, so that the client never holds many."""

import threading
import uuid
from array import array
from collections.abc import Callable
from typing import TYPE_CHECKING

from ..errors import DemoError
from ..interrupts import deferred_interrupts
from ..report.progress import Progress, Tally
from ..run.plan import Stream, stream_chunks
from ..sources.generated import GENERATED_CHUNKS
from ..sources.positions import Chunk, finished
from .dask_cluster import send_package, watching_workers
from .stream_task import NOT_MERGED, PROGRESS_TOPIC, StreamResult, import_ops, run_stream

if TYPE_CHECKING:
    from ..live.board import Board

# Results in flight per worker: enough to keep every worker busy while the client
# publishes one, few enough that the client never holds many.
IN_FLIGHT_PER_WORKER = 2


def client_samples(stream: Stream) -> list[Chunk] | None:
    """The chunks the client sends: a file's, read here since a worker may not see
    the file, each with its position; a generated signal is made on the worker from
    its seed."""
    if stream.input is None:
        return None
    return [
        Chunk(array("d", chunk.values), finished(chunk.end))
        for chunk in stream_chunks(stream)
        if chunk is not None
    ]


def run_tasks(
    client,  # noqa: ANN001  (a distributed.Client)
    streams: list[Stream],
    publish: Callable[[Stream, StreamResult], str | None],
    board: "Board | None" = None,
) -> tuple[dict[int, str | None], bool]:
    """Runs every stream and publishes each result as it comes. Returns each ended
    stream's failure or None by its index, and whether Ctrl-C stopped the run. `board`,
    where given, is told each stream's state."""
    import dask
    from distributed import as_completed

    send_package(client)
    try:
        client.run(import_ops)
    except ImportError as error:
        raise DemoError(f"a Dask worker cannot import the ops: {error}") from None
    token = uuid.uuid4().hex[:12]
    ended: dict[int, str | None] = {}
    # A file's chunks are known once its task starts; generated ones before.
    planned = {s.run_id: s.chunks or GENERATED_CHUNKS for s in streams if s.input is None}
    tally, lock = Tally(len(streams)), threading.Lock()
    progress = Progress(tally.total(planned), len(streams))
    if board is not None:
        board.follow(progress)

    def on_event(event: tuple[float, dict]) -> None:
        message = event[1]
        with lock:
            rerun = tally.record(
                message["run_id"],
                message["attempt"],
                message["worker"],
                message["done"],
                message["total"],
            )
            progress.update(tally.chunks(), total=tally.total(planned))
        if board is not None:
            board.stream(
                message["run_id"],
                "running",
                where=message["worker"],
                done=message["done"],
                total=message["total"],
            )
        if rerun:
            progress.note(rerun)

    waiting = iter(enumerate(streams))
    futures: dict[object, int] = {}
    running = as_completed()

    def submit_next() -> None:
        for index, stream in waiting:
            try:
                samples = client_samples(stream)
            except DemoError as error:
                ended[index] = f"{error}; {NOT_MERGED}"
                if board is not None:
                    board.stream(stream.run_id, "failed", why=ended[index])
                continue
            # The samples go in the task itself, not scattered to one worker: a task run
            # again after its worker died still has them. Few tasks are sent at a time.
            with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1TB"}):
                future = client.submit(
                    run_stream, stream, samples, key=f"quorvel-stream-{index}-{token}", pure=False
                )
            futures[future] = index
            running.add(future)
            return

    client.subscribe_topic(PROGRESS_TOPIC, on_event)
    interrupted = False
    try:
        with progress, watching_workers(client, progress.note):
            workers = len(client.scheduler_info()["workers"]) or 1
            for _ in range(IN_FLIGHT_PER_WORKER * workers):
                submit_next()
            for future in running:
                index = futures.pop(future)
                # A stream published is a stream ended: Ctrl-C waits for both.
                with deferred_interrupts() as pressed:
                    ended[index] = collect(future, streams[index], publish, tally, lock, progress)
                if board is not None:
                    failure = ended[index]
                    state = "ended" if failure is None else "failed"
                    board.stream(streams[index].run_id, state, why=failure)
                del future
                if pressed():
                    raise KeyboardInterrupt
                progress.update(tally.chunks(), len(ended), tally.total(planned))
                submit_next()
    except KeyboardInterrupt:
        interrupted = True
        client.cancel(list(futures))
    finally:
        client.unsubscribe_topic(PROGRESS_TOPIC)
    return ended, interrupted


def collect(
    future,  # noqa: ANN001  (a distributed.Future)
    stream: Stream,
    publish: Callable[[Stream, StreamResult], str | None],
    tally: Tally,
    lock: threading.Lock,
    progress: Progress,
) -> str | None:
    """A task's end: its result published, or why not."""
    try:
        result = future.result()
    except Exception as error:  # a worker died too often, or the task raised
        return f"{type(error).__name__}: {error}; {NOT_MERGED}"
    with lock:
        rerun = tally.record(
            stream.run_id, result.attempt, result.worker, result.chunks, result.chunks
        )
    if rerun:
        progress.note(rerun)
    if result.failure is not None:
        return result.failure
    return publish(stream, result)
