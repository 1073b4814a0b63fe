"""B7: the demo's streams as Dask tasks on a local cluster of 1 and of 2 workers, and the
same streams one after another in this process without Dask.

Each round runs the three interleaved; a cluster's start is timed apart from its
streams. Streams per second are of the medians; the speed-up is 2 workers against 1.
"""

import importlib.util
import logging
import statistics
import sys
import tempfile
import time
from pathlib import Path

DEMO = Path(__file__).resolve().parents[1] / "demo" / "quorvel_demo.py"
STREAMS, CHUNKS, CHUNK_SIZE, WINDOW = 8, 40, 250, 1000
SPEED_UP_TARGET = 1.7


def load_demo():
    """The demo's module; its functions go to the workers by value, since a worker
    cannot import it by name."""
    import cloudpickle

    module_spec = importlib.util.spec_from_file_location("quorvel_demo", DEMO)
    demo = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = demo
    module_spec.loader.exec_module(demo)
    cloudpickle.register_pickle_by_value(demo)
    return demo


def streams(demo, label):
    return [
        demo.Stream(
            f"b7-{label}-{i}", demo.SEED + i, None, None, CHUNKS, CHUNK_SIZE, WINDOW, "arithmetic"
        )
        for i in range(1, STREAMS + 1)
    ]


def on_cluster(demo, workers, scratch):
    """Seconds to start the cluster (its workers with the ops imported) and to run
    the streams on it."""
    from distributed import Client, LocalCluster

    started = time.perf_counter()
    with (
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster) as client,
    ):
        client.run(demo.import_ops)
        ready = time.perf_counter()
        folder = Path(tempfile.mkdtemp(prefix=f"b7-{workers}-", dir=scratch))
        futures = [
            client.submit(run_stream_checked, demo, stream, str(folder), stream.run_id, pure=False)
            for stream in streams(demo, f"w{workers}")
        ]
        client.gather(futures)
        done = time.perf_counter()
    return ready - started, done - ready


def run_stream_checked(demo, stream, folder, name):
    failure = demo.run_stream(stream, folder, name, f".{name}.")
    if failure is not None:
        raise RuntimeError(failure)


def one_after_another(demo, scratch):
    """Seconds for the streams one after another in this process, without Dask."""
    folder = Path(tempfile.mkdtemp(prefix="b7-seq-", dir=scratch))
    started = time.perf_counter()
    for stream in streams(demo, "seq"):
        samples = demo.stream_samples(stream)
        demo.run_pipeline(stream, samples, folder / stream.run_id, lambda done: None)
    return time.perf_counter() - started


def b7(rounds=3):
    demo = load_demo()
    times = {"start 1": [], "start 2": [], "1 worker": [], "2 workers": [], "no Dask": []}
    with tempfile.TemporaryDirectory(prefix="quorvel-b7-") as scratch:
        for _ in range(rounds):
            for workers in (1, 2):
                start, run = on_cluster(demo, workers, scratch)
                times[f"start {workers}"].append(start)
                times["1 worker" if workers == 1 else "2 workers"].append(run)
            times["no Dask"].append(one_after_another(demo, scratch))
    median = {label: statistics.median(values) for label, values in times.items()}
    speed_up = median["1 worker"] / median["2 workers"]
    return {
        "case": "B7",
        "work": f"{STREAMS} streams of {CHUNKS} chunks × {CHUNK_SIZE} samples (the demo's "
        "whole pipeline each)",
        "rounds": rounds,
        "seconds": median,
        "streams_per_second": {
            label: STREAMS / median[label] for label in ("1 worker", "2 workers", "no Dask")
        },
        "speed_up": speed_up,
        "target": f"≥ {SPEED_UP_TARGET}",
        "met": speed_up >= SPEED_UP_TARGET,
    }


def b7_lines(row, labelled):
    """The case in the bench's table: `labelled` pads a label to the table's column."""
    rates, seconds = row["streams_per_second"], row["seconds"]
    lines = [f"B7   {row['work']}"]
    for label in ("1 worker", "2 workers", "no Dask"):
        start = seconds.get(f"start {label[0]}") if label != "no Dask" else None
        started = f"   cluster start {start:.2f} s" if start is not None else ""
        lines.append(
            f"{labelled(label)} {seconds[label]:>8.2f} s  {rates[label]:>6.2f} streams/s{started}"
        )
    verdict = "met" if row["met"] else "MISSED"
    lines.append(
        f"{labelled('speed-up, 2 workers against 1')} {row['speed_up']:>8.2f}"
        f"    {row['target']}  {verdict}"
    )
    return lines


if __name__ == "__main__":
    result = b7()
    print("\n".join(b7_lines(result, lambda text: f"{'':5}{text:<54}")))
