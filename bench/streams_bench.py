"""B7: the demo's streams as Dask tasks on a local cluster of 1 and of 2 workers, and the
same streams one after another in this process without Dask.

Each round runs the three interleaved; a cluster's start is timed apart from its
streams. Each task returns its stream's files to this process, as on a cluster whose
workers share no disk with it. Streams per second are of the medians; the speed-up is 2
workers against 1.
"""

import json
import statistics
import tempfile
import time
from dataclasses import replace
from pathlib import Path

from quorvel_demo.cluster import dask_cluster, stream_task
from quorvel_demo.run import pipeline, plan
from quorvel_demo.settings import Settings
from quorvel_demo.sources.generated import SEED

STREAMS, CHUNKS, CHUNK_SIZE, WINDOW = 8, 40, 250, 1000
SPEED_UP_TARGET = 1.7


def settings(workers):
    return Settings(
        chunks=CHUNKS,
        chunk_size=CHUNK_SIZE,
        window=WINDOW,
        method="arithmetic",
        inputs=(),
        column=None,
        out=Path("unused"),
        run_id="b7",
        append=False,
        seed=SEED,
        streams=STREAMS,
        workers=workers,
        scheduler=None,
        dashboard=False,
    )


def streams(label):
    planned = plan.plan_streams(settings(1))
    return [replace(stream, run_id=f"b7-{label}-{i}") for i, stream in enumerate(planned, 1)]


def on_cluster(workers):
    """Seconds to start the cluster (its workers with the ops imported) and to run
    the streams on it, their files back in this process."""
    started = time.perf_counter()
    with dask_cluster.dask_client(settings(workers), STREAMS) as client:
        client.run(stream_task.import_ops)
        ready = time.perf_counter()
        futures = [
            client.submit(stream_task.run_stream, stream, None, pure=False)
            for stream in streams(f"w{workers}")
        ]
        for result in client.gather(futures):
            if result.failure is not None:
                raise RuntimeError(result.failure)
        done = time.perf_counter()
    return ready - started, done - ready


def one_after_another(scratch):
    """Seconds for the streams one after another in this process, without Dask."""
    folder = Path(tempfile.mkdtemp(prefix="b7-seq-", dir=scratch))
    started = time.perf_counter()
    for stream in streams("seq"):
        out = folder / stream.run_id
        chunks = plan.stream_chunks(stream)
        pipeline.run_pipeline(stream, chunks, out, lambda done, chunk: None, stream.run_id)
    return time.perf_counter() - started


def b7(rounds=3):
    times = {"start 1": [], "start 2": [], "1 worker": [], "2 workers": [], "no Dask": []}
    with tempfile.TemporaryDirectory(prefix="quorvel-b7-") as scratch:
        for _ in range(rounds):
            for workers in (1, 2):
                start, run = on_cluster(workers)
                times[f"start {workers}"].append(start)
                times["1 worker" if workers == 1 else "2 workers"].append(run)
            times["no Dask"].append(one_after_another(scratch))
    median = {label: statistics.median(values) for label, values in times.items()}
    speed_up = median["1 worker"] / median["2 workers"]
    return {
        "case": "B7",
        "work": f"{STREAMS} streams of {CHUNKS} chunks × {CHUNK_SIZE} samples (the demo's "
        "whole pipeline each, its files returned)",
        "rounds": rounds,
        "seconds": median,
        "streams_per_second": {
            label: STREAMS / median[label] for label in ("1 worker", "2 workers", "no Dask")
        },
        "speed_up": speed_up,
        "target": f"≥ {SPEED_UP_TARGET}",
        "met": speed_up >= SPEED_UP_TARGET,
    }


if __name__ == "__main__":  # the table is bench.py's: `make bench ARGS="--only B7"`
    print(json.dumps(b7(), indent=2))
