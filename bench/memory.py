"""The memory cases, measured in fresh processes: M1 and M2 by the leak tests' harness
(memory_growth.py), M3 as a user runs the jobs (whole_jobs.py)."""

import tempfile
from pathlib import Path

import memory_growth
import whole_jobs

MiB = 1 << 20


def m1_fifo_store(samples=10_000_000, chunk=1_000_000):
    measured = memory_growth.measure("fifo", samples, chunk)
    per_sample = max(measured["filled_bytes"], measured["sliding_bytes"]) / samples
    peak = measured["peak_bytes"]
    return {
        "case": "M1",
        "work": f"FIFO store, one window of {samples:,} samples ({chunk:,} per chunk)",
        "bytes_per_sample": per_sample,
        "filled_bytes_per_sample": measured["filled_bytes"] / samples,
        "sliding_bytes_per_sample": measured["sliding_bytes"] / samples,
        "peak_bytes_per_sample": None if peak is None else peak / samples,
        "floor": 8,
        "target": "≤ 16 B/sample",
        "met": per_sample <= 16,
    }


# Less resident growth than this over a target's calls, by the trend of the readings
# (memory_growth.py), the harness of the leak tests too.
M2_BOUND = MiB
# The DuckDB ops' targets make at least this many calls in every run: 30 of the
# checkpoint engine's cycles, whose swing then cancels out of the trend.
M2_DUCKDB_CALLS = 30 * memory_growth.ENGINE_CYCLE


def m2_growth(calls, duckdb_calls):
    rows = []
    for target in memory_growth.measure("names"):
        count = duckdb_calls if target.startswith("duckdb") else calls
        measured = memory_growth.growth_in_a_fresh_process(target, count)
        rows.append(
            {
                "case": "M2",
                "work": target,
                "calls": count,
                "growth_bytes": measured["grown"],
                "allocated_bytes": measured["allocated"],
                "resident_bytes": measured["resident_bytes"],
                "target": f"< {M2_BOUND / MiB:g} MiB",
                "met": measured["grown"] < M2_BOUND,
            }
        )
    return rows


# The main job holds its window, not its file: its peak may grow this much from the
# smaller input to the larger, and stay within the pandas way's on a tenth of it.
M3_GROWTH = 32 * MiB
M3_SAMPLES = (1_000_000, 20_000_000)
M3_PANDAS_SAMPLES = (1_000_000, 2_000_000)
M3_EVERY = "1s"


def m3_jobs(samples, main_job, pandas):
    """Each job on a file of `samples` written for it, all removed before the next size."""
    jobs = []
    with tempfile.TemporaryDirectory(prefix="quorvel-m3-") as scratch:
        folder = Path(scratch)
        path = whole_jobs.write_samples(folder / "samples.csv", samples)
        if main_job:
            measured = whole_jobs.main_job(path, folder / "job", M3_EVERY, "m3")
            jobs.append({"job": "main job", "samples": samples} | measured)
        if pandas:
            measured = whole_jobs.pandas_way(path, folder / "pandas")
            jobs.append({"job": "pandas way", "samples": samples} | measured)
    return jobs


def m3_peaks(samples=M3_SAMPLES, pandas_samples=M3_PANDAS_SAMPLES):
    """The peak resident memory of the main job on the smaller and the larger of
    `samples`, and of the pandas way on each of `pandas_samples`: whole processes."""
    jobs = []
    for size in sorted({*samples, *pandas_samples}):
        jobs += m3_jobs(size, size in samples, size in pandas_samples)
    jobs.sort(key=lambda job: (job["job"], job["samples"]))
    peak = {(job["job"], job["samples"]): job["peak_bytes"] for job in jobs}
    small, large = min(samples), max(samples)
    yardstick = max(pandas_samples)
    growth = peak["main job", large] - peak["main job", small]
    ratio = peak["main job", large] / peak["pandas way", yardstick]
    return {
        "case": "M3",
        "work": f"peak resident memory of whole processes: the demo's main job at"
        f" --checkpoint-every {M3_EVERY}, and the pandas way",
        "jobs": jobs,
        "growth": {
            "samples": [small, large],
            "bytes": growth,
            "target": f"≤ {M3_GROWTH / MiB:g} MiB",
            "met": growth <= M3_GROWTH,
        },
        "against_pandas": {
            "samples": [large, yardstick],
            "ratio": ratio,
            "target": "≤ 1",
            "met": ratio <= 1,
        },
    }
