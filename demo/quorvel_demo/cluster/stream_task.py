"""A stream as a Dask task, on a worker: the pipeline run into scratch space of the
worker, and the files it wrote given back as the task's result. Nothing of a run
depends on the worker it lands on or on a disk shared with the client."""

import os
import shutil
import tempfile
import time
import uuid
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path

from ..errors import DemoError
from ..run.pipeline import run_pipeline
from ..run.plan import Stream, stream_chunks
from ..sources.positions import Chunk

PROGRESS_TOPIC = "quorvel-demo-progress"
NOT_MERGED = "nothing of this stream was merged"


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


def run_stream(stream: Stream, chunks: list[Chunk] | None) -> StreamResult:
    """One stream as a Dask task, on a worker. Each attempt has a window of its own,
    started afresh from the stream's stored samples, and a scratch folder of its own,
    removed when it ends."""
    from distributed import get_worker

    import_ops()  # a worker that took the place of a dead one has not yet
    worker = get_worker()
    attempt = uuid.uuid4().hex[:12]
    scratch = tempfile.mkdtemp(prefix="quorvel-stream-", dir=worker.local_directory)
    try:
        if chunks is None:
            total = stream.chunks - stream.first + 1
            chosen: Iterable[Chunk | None] = stream_chunks(stream)
        else:
            total, chosen = (
                len(chunks),
                [chunk._replace(values=list(chunk.values)) for chunk in chunks],
            )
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

    def report(done: int, chunk: Chunk | None = None) -> None:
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
