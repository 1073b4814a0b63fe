"""The streams as Dask tasks. The client sends each task its stream and the samples of
its file; the task runs the pipeline into scratch space of its worker and returns the
files it wrote as its result. Nothing of a run depends on the worker it lands on or on
a disk shared with the client, and the client holds few results at a time."""

import contextlib
import logging
import math
import os
import shutil
import signal
import tempfile
import threading
import time
import uuid
import zipfile
from array import array
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

from .errors import DemoError
from .inputs import GENERATED_CHUNKS
from .interrupts import deferred_interrupts
from .pipeline import run_pipeline
from .plan import Stream, stream_samples
from .progress import Progress, Tally
from .settings import Settings
from .text import plural

PROGRESS_TOPIC = "quorvel-demo-progress"
NOT_MERGED = "nothing of this stream was merged"
# Results in flight per worker: enough to keep every worker busy while the client
# publishes one, few enough that the client never holds many.
IN_FLIGHT_PER_WORKER = 2


@dataclass
class StreamResult:
    """What a task gives back: the files of its stream, or why it failed."""

    attempt: str
    worker: str
    chunks: int
    files: dict[str, bytes]
    failure: str | None = None


def import_ops() -> None:
    """Imports the host and the ops into a worker, once: a worker without them is
    reported before any stream starts."""
    import keldrin  # noqa: F401

    from quorvel import _corbelan, _sarnovy  # noqa: F401


def run_stream(stream: Stream, samples: array | None) -> StreamResult:
    """One stream as a Dask task, on a worker. Each attempt has a window of its own,
    started afresh from the stream's stored samples, and a scratch folder of its own,
    removed when it ends."""
    from distributed import get_worker

    import_ops()  # a worker that took the place of a dead one has not yet
    worker = get_worker()
    attempt = uuid.uuid4().hex[:12]
    scratch = tempfile.mkdtemp(prefix="quorvel-stream-", dir=worker.local_directory)
    try:
        chosen = stream_samples(stream) if samples is None else samples
        total = math.ceil(len(chosen) / stream.chunk_size)
        report = reporter(worker, stream.run_id, attempt, total)
        report(0)
        fifo_id = f"{stream.run_id}#{attempt}"
        outcome = run_pipeline(stream, chosen, Path(scratch), report, fifo_id)
        files = {name: Path(scratch, name).read_bytes() for name in sorted(os.listdir(scratch))}
        return StreamResult(attempt, worker.address, outcome.chunks, files)
    except DemoError as error:
        reason = getattr(error, "reason", error)
        return StreamResult(attempt, worker.address, 0, {}, f"{reason}; {NOT_MERGED}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def reporter(worker, run_id: str, attempt: str, total: int) -> Callable[[int], None]:  # noqa: ANN001
    """Sends the chunks done to the client, a few times a second at most."""
    sent = [0.0]

    def report(done: int) -> None:
        now = time.monotonic()
        if done in (0, total) or now - sent[0] >= 0.25:
            sent[0] = now
            message = {
                "run_id": run_id,
                "attempt": attempt,
                "worker": worker.address,
                "done": done,
                "total": total,
            }
            worker.log_event(PROGRESS_TOPIC, message)

    return report


@contextlib.contextmanager
def dask_client(settings: Settings, streams: int) -> Iterator[object]:
    """A client of the cluster at --scheduler, or of a local cluster started for the run."""
    from distributed import Client, LocalCluster

    if settings.scheduler:
        try:
            client = Client(settings.scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise DemoError(
                f"cannot reach the Dask scheduler at {settings.scheduler}: {error}"
            ) from None
        with client:
            yield client
        return
    with ctrl_c_ignored():
        cluster = LocalCluster(
            n_workers=local_workers(settings, streams),
            threads_per_worker=1,
            processes=True,
            dashboard_address=":8787" if settings.dashboard else None,
            # Without a dashboard the scheduler still serves its health checks over
            # HTTP: on a free port, rather than 8787 with a warning when that is taken.
            scheduler_kwargs=None if settings.dashboard else {"dashboard_address": ":0"},
            silence_logs=logging.CRITICAL,
        )
    with cluster, Client(cluster) as client:
        yield client


@contextlib.contextmanager
def ctrl_c_ignored() -> Iterator[None]:
    """Ctrl-C reaches every process of the terminal's group: the local cluster's
    processes, started while it is ignored, keep ignoring it (an ignored signal stays
    ignored in a new program), so that only the demo answers it, with its own line."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def send_package(client) -> None:  # noqa: ANN001  (a distributed.Client)
    """Uploads this package to the workers, which then need quorvel and keldrin but no
    copy of the demo; Dask gives it to a worker that joins or restarts later too."""
    package = Path(__file__).parent
    with tempfile.TemporaryDirectory(prefix="quorvel-demo-") as folder:
        archive = Path(folder, f"{package.name}.zip")
        with zipfile.ZipFile(archive, "w") as bundle:
            for path in sorted(package.glob("*.py")):
                bundle.write(path, f"{package.name}/{path.name}")
        client.upload_file(str(archive))


def local_workers(settings: Settings, streams: int) -> int:
    """Worker processes of a local cluster: one per core, no more than there are streams."""
    return settings.workers or min(streams, os.cpu_count() or 1)


def client_samples(stream: Stream) -> array | None:
    """The samples the client sends: a file's, read here since a worker may not see
    the file; a generated signal is made on the worker from its seed."""
    if stream.input is None:
        return None
    return array("d", stream_samples(stream))


def run_tasks(
    client,  # noqa: ANN001  (a distributed.Client)
    streams: list[Stream],
    publish: Callable[[Stream, StreamResult], str | None],
) -> tuple[dict[int, str | None], bool]:
    """Runs every stream and publishes each result as it comes. Returns each ended
    stream's failure or None by its index, and whether Ctrl-C stopped the run."""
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


# How often the client asks the scheduler how many workers it has.
WORKERS_CHECK_SECONDS = 2.0
NO_WORKERS = "the cluster has no workers: waiting for one; Ctrl-C to stop"


@contextlib.contextmanager
def watching_workers(client, note: Callable[[str], None]) -> Iterator[None]:  # noqa: ANN001
    """Says when the cluster has lost its last worker, and when one has come back:
    tasks wait for a worker without a word from Dask."""
    stopped = threading.Event()

    def watch() -> None:
        had = True
        while not stopped.wait(WORKERS_CHECK_SECONDS):
            try:
                workers = len(client.nthreads())
            except Exception:  # the client is closing, or the scheduler is away  # noqa: BLE001
                continue
            if had and not workers:
                note(NO_WORKERS)
            elif workers and not had:
                note(f"the cluster has {plural(workers, 'worker')} again: going on")
            had = bool(workers)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield
    finally:
        stopped.set()
        watcher.join()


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
