"""The memory cases M1 and M2, measured in fresh processes by the leak tests' harness
(memory_growth.py)."""

import memory_growth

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
