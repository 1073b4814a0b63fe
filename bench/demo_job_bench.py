"""B10: the demo's main job on 2,000,000 samples of an input file, as a user runs it
(`--input`, reading, every chunk, the summaries and the plot), with a checkpoint every
second against one per chunk, in the same run; reading the file against pandas'
read_csv of it; and the chunk loop at one checkpoint per chunk against the loop of
chunks as it ran before checkpoints could wait (each chunk checkpointed on its own
right after its ops, checkpoint_alone), interleaved on one run's files. Then the main
job at a checkpoint every second against the pandas way, each a whole process on the
same samples, in interleaved rounds (whole_jobs.py).
"""

import contextlib
import io
import json
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import whole_jobs
from demo_chunk_bench import checkpoint_alone, file_chunks
from memory import MiB
from quorvel_demo import cli
from quorvel_demo.run import pipeline
from quorvel_demo.run.plan import Stream
from quorvel_demo.run.run_record import chunk_position, run_settings
from quorvel_demo.sources import Rules
from quorvel_demo.sources.positions import Chunk
from quorvel_demo.sources.text_input import input_chunks
from report import Line, Section
from timing import turns

SAMPLES = 2_000_000
CHUNK_SIZE, WINDOW = 250, 1000
INTERVAL = "1s"
INTERVAL_TARGET = 0.2  # of the time of a checkpoint per chunk
READ_TARGET = 1.5  # times pandas' read_csv
# The chunk loop per chunk, against before: no slower, within the noise of a shared
# machine.
LOOP_TARGET = 1.05
LOOP_CHUNKS = 100
# The main job as a process, against the pandas way's, on the same file.
PROCESS_TARGET = 1.5
# The main job with its live page served and open, against without.
PAGE_TARGET = 1.05


def input_file(folder):
    path = folder / "b10.csv"
    with path.open("w") as file:
        file.write("value\n")
        file.writelines(f"{10 + (i % 1499) / 7 + (i % 13) / 1e6!r}\n" for i in range(SAMPLES))
    return path


def main_job(path, out, every):
    """Seconds for the demo's whole command."""
    args = ["--input", str(path), "--out", str(out), "--run-id", "b10"]
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        code = cli.main([*args, "--checkpoint-every", every])
    if code != 0:
        raise RuntimeError(f"the main job ended with {code}: {printed.getvalue()[-300:]}")
    return time.perf_counter() - started


def reading(path):
    import pandas as pd

    started = time.perf_counter()
    for _ in input_chunks(path, Rules(), CHUNK_SIZE):
        pass
    ours = time.perf_counter() - started
    started = time.perf_counter()
    pd.read_csv(path)
    return ours, time.perf_counter() - started


def loop_now(stream, chunks, out, first):
    """Median seconds per chunk of run_pipeline's loop at a checkpoint per chunk, from
    the moments its progress reports."""
    moments = []
    part = Stream(**{**stream.__dict__, "first": first, "start": (first - 1) * CHUNK_SIZE})
    chosen = [Chunk(*chunk) for chunk in chunks[first - 1 : first - 1 + LOOP_CHUNKS]]
    fifo_id = f"b10#{uuid.uuid4().hex[:8]}"
    pipeline.run_pipeline(
        part, chosen, out, lambda done, chunk: moments.append(time.perf_counter()), fifo_id
    )
    return statistics.median(b - a for a, b in zip(moments, moments[1:], strict=False))


def loop_before(stream, chunks, out, first):
    """Median seconds per chunk of the loop as it was: each chunk's ops, then its own
    checkpoint."""
    payload, times = {}, []
    paths = pipeline.output_paths(out)[::-1]
    fifo_id = f"b10#{uuid.uuid4().hex[:8]}"
    settings = run_settings(stream)
    for n in range(first, first + LOOP_CHUNKS):
        chunk, end = chunks[n - 1]
        record = {"run": settings, "position": chunk_position(n * CHUNK_SIZE, end)}
        started = time.perf_counter()
        pipeline.run_chunk_ops(stream, chunk, n, paths, fifo_id, payload)
        checkpoint_alone(payload, chunk, n, record)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def whole_processes(path, folder, rounds):
    """Seconds and peak resident bytes of the main job at a checkpoint every INTERVAL
    and of the pandas way, each a fresh process on the samples of `path` without its
    header, in interleaved rounds."""
    bare = whole_jobs.without_header(path, folder / "b10-bare.csv")
    jobs = [
        ("main job", lambda out: whole_jobs.main_job(bare, out, INTERVAL, "b10")),
        ("pandas way", lambda out: whole_jobs.pandas_way(bare, out)),
    ]
    runs = {label: [] for label, _ in jobs}
    for n, order in enumerate(turns(jobs, rounds)):
        for label, job in order:
            runs[label].append(job(folder / f"whole-{label}-{n}"))
    return {
        label: {
            "seconds": statistics.median(run["seconds"] for run in measured),
            "peak_bytes": max(run["peak_bytes"] for run in measured),
        }
        for label, measured in runs.items()
    }


def with_page(path, folder, rounds):
    """The main job at a checkpoint every INTERVAL with its live page served and open,
    and without, each a process of its own, in interleaved rounds: the medians of the
    seconds it says it took and of its CPU seconds."""
    jobs = [
        ("without", lambda out: whole_jobs.main_job_took(path, out, INTERVAL, "b10")),
        ("page", lambda out: whole_jobs.main_job_took(path, out, INTERVAL, "b10", serve=True)),
    ]
    runs = {label: [] for label, _ in jobs}
    for n, order in enumerate(turns(jobs, rounds)):
        for label, job in order:
            runs[label].append(job(folder / f"page-{label}-{n}"))
    return {
        label: {key: statistics.median(run[key] for run in measured) for key in measured[0]}
        for label, measured in runs.items()
    }


def b10(rounds=7, job_rounds=1, process_rounds=5):
    from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

    times = {"per chunk": [], f"every {INTERVAL}": [], "read": [], "pandas": []}
    loops = {"now": [], "before": []}
    with tempfile.TemporaryDirectory(prefix="quorvel-b10-") as scratch:
        folder = Path(scratch)
        path = input_file(folder)
        for n in range(job_rounds):
            for every, label in (("1", "per chunk"), (INTERVAL, f"every {INTERVAL}"))[
                :: 1 - 2 * (n % 2)
            ]:
                times[label].append(main_job(path, folder / f"job-{label}-{n}", every))
        for _ in range(rounds):
            ours, pandas = reading(path)
            times["read"].append(ours)
            times["pandas"].append(pandas)
        stream = Stream("b10", 0, path, None, None, CHUNK_SIZE, WINDOW, "arithmetic")
        chunks = file_chunks(path, CHUNK_SIZE)
        out = folder / "loops"
        out.mkdir()
        first = 1
        variants = [("now", loop_now), ("before", loop_before)]
        for order in turns(variants, rounds):
            for label, loop in order:
                loops[label].append(loop(stream, chunks, out, first))
                first += LOOP_CHUNKS
        processes = whole_processes(path, folder, process_rounds)
        page = with_page(path, folder, process_rounds)
    median = {label: statistics.median(values) for label, values in times.items()}
    loop = {label: statistics.median(values) for label, values in loops.items()}
    return {
        "case": "B10",
        "work": f"the demo's main job on {SAMPLES:,} samples of an input file, chunks of "
        f"{CHUNK_SIZE}",
        "rounds": rounds,
        "job_rounds": job_rounds,
        "seconds": median,
        "seconds_per_chunk": loop,
        "interval_share": median[f"every {INTERVAL}"] / median["per chunk"],
        "read_ratio": median["read"] / median["pandas"],
        "loop_ratio": loop["now"] / loop["before"],
        "process_rounds": process_rounds,
        "processes": processes,
        "process_ratio": processes["main job"]["seconds"] / processes["pandas way"]["seconds"],
        "page_seconds": page,
        "page_ratio": page["page"]["cpu_seconds"] / page["without"]["cpu_seconds"],
    }


def process_lines(b10):
    processes, ratio = b10["processes"], b10["process_ratio"]
    ours, theirs = processes["main job"], processes["pandas way"]
    return [
        Line(
            f"pandas way, a whole process ({b10['process_rounds']} rounds)",
            f"{theirs['seconds']:.2f} s",
            f"peak {theirs['peak_bytes'] / MiB:.0f} MiB",
        ),
        Line(
            f"main job every {INTERVAL}, a whole process",
            f"{ours['seconds']:.2f} s",
            f"ours/pandas {ratio:.2f}, peak {ours['peak_bytes'] / MiB:.0f} MiB",
            f"≤ {PROCESS_TARGET:g}×",
            ratio <= PROCESS_TARGET,
        ),
    ]


def page_lines(b10):
    """The page's cost is judged by CPU time: on a shared machine the wall time of one
    process varies by more than the cost."""
    page, ratio = b10["page_seconds"], b10["page_ratio"]
    without, served = page["without"], page["page"]
    return [
        Line(
            f"main job every {INTERVAL}, a process: CPU time",
            f"{without['cpu_seconds']:.2f} s",
            f"it says it took {without['seconds']:.2f} s",
        ),
        Line(
            "the same with --serve and its page open",
            f"{served['cpu_seconds']:.2f} s",
            f"with/without {ratio:.3f}, took {served['seconds']:.2f} s",
            f"≤ {PAGE_TARGET:g}×",
            ratio <= PAGE_TARGET,
        ),
    ]


def section(b10):
    """Its part of bench.py's table."""
    seconds, loop = b10["seconds"], b10["seconds_per_chunk"]
    share, read, ratio = b10["interval_share"], b10["read_ratio"], b10["loop_ratio"]
    lines = [
        Line(
            f"main job, a checkpoint per chunk ({b10['job_rounds']} run)",
            f"{seconds['per chunk']:.2f} s",
        ),
        Line(
            f"main job, a checkpoint every {INTERVAL}",
            f"{seconds[f'every {INTERVAL}']:.2f} s",
            f"of per chunk {share:.3f}",
            f"≤ {INTERVAL_TARGET:g}",
            share <= INTERVAL_TARGET,
        ),
        Line("pandas read_csv of the file", f"{seconds['pandas']:.3f} s"),
        Line(
            "reading it: samples and the end of each chunk",
            f"{seconds['read']:.3f} s",
            f"ours/pandas {read:.2f}",
            f"≤ {READ_TARGET:g}×",
            read <= READ_TARGET,
        ),
        Line("chunk loop before, checkpoint per chunk", f"{loop['before'] * 1e3:.2f} ms"),
        Line(
            "chunk loop now, --checkpoint-every 1",
            f"{loop['now'] * 1e3:.2f} ms",
            f"now/before {ratio:.3f}",
            f"≤ {LOOP_TARGET:g}×",
            ratio <= LOOP_TARGET,
        ),
        *process_lines(b10),
        *page_lines(b10),
    ]
    return Section("B10", f"{b10['work']}; medians of {b10['rounds']} rounds", lines)


if __name__ == "__main__":  # the table is bench.py's: `make bench ARGS="--only B10"`
    print(json.dumps(b10(), indent=2))
