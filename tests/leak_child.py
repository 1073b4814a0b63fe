"""Child process of test_leaks.py: calls one target many times, then reports the
growth of resident memory and of what malloc has handed out, and every input whose
reference count changed. LEAK makes every call leak that many bytes of malloc'd
memory on purpose, as a native leak would: the check of the checks.

    python leak_child.py TARGET CALLS WORK_DIR [LEAK]  ->  prints a JSON object
"""

import array
import ctypes
import gc
import json
import os
import statistics
import sys
from pathlib import Path

import keldrin
import numpy as np

from quorvel import _corbelan, _velmira  # noqa: F401  (importing registers the ops)

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL("libc.so.6")
LIBC.malloc.restype = ctypes.c_void_p
LIBC.malloc.argtypes = [ctypes.c_size_t]


def resident_bytes():
    gc.collect()
    LIBC.malloc_trim(0)  # what is held, not what the allocator keeps for DuckDB's threads
    return int(Path("/proc/self/statm").read_text().split()[1]) * PAGE_SIZE


class MallocInfo(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks")
        + ("uordblks", "fordblks", "keepcost")
    ]


LIBC.mallinfo2.restype = MallocInfo


def allocated_bytes():
    """What malloc has handed out and not had back: exact to the byte, where resident
    memory moves in pages and with what the allocator keeps."""
    gc.collect()
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd


def settled(reading, calls, batch):
    """The median of five readings between small batches of calls."""
    readings = []
    for _ in range(5):
        run(calls, batch)
        readings.append(reading())
    return statistics.median(readings)


class RaisingSequence:
    """A sequence that fails when read, and can be used again."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        raise ValueError("unreadable")


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class Weight:
    """Runs Python code when converted: the values read in place are copied first."""

    def __float__(self):
        return 1.0


def op_calls(op, payloads):
    """Each call sees its payload as it was first: entries an op replaced or
    removed are put back (the same objects) before the call."""
    originals = [dict(payload) for payload in payloads]

    def call(payload, original):
        payload.update(original)
        keldrin.run_op(op, payload)

    calls = [lambda p=p, o=o: call(p, o) for p, o in zip(payloads, originals, strict=True)]
    return calls, originals


def duckdb_targets(work):
    from quorvel import _sarnovy  # noqa: F401

    samples = [1.5, 2.5, 4.0, 8.0]
    database, other_columns = str(work / "leak.duckdb"), str(work / "other.duckdb")
    keldrin.run_op("duckdb_checkpoint_cpp", {"run_id": "leak", "duckdb_path": database})
    keldrin.run_op(
        "duckdb_sql_cpp",
        {
            "duckdb_path": other_columns,
            "data_table": "-",
            "out_table": "-",
            "sql": "CREATE TABLE pipeline_state (id INTEGER)",
        },
    )
    (work / "folder").mkdir(exist_ok=True)
    sql = {"duckdb_path": database, "data_table": "data_leak_C", "out_table": "leak_out"}
    return {
        "duckdb_checkpoint_cpp": lambda: op_calls(
            "duckdb_checkpoint_cpp",
            [
                {"run_id": "leak", "values": samples, "sample_id": 7, "duckdb_path": database},
                {"run_id": "leak", "step": b"B", "duckdb_path": database, "mean": 1.5},
                {"run_id": "leak", "values": samples, "duckdb_path": other_columns},
                {"run_id": "leak", "values": samples, "duckdb_path": str(work / "folder")},
                {"run_id": "leak", "values": "no samples", "duckdb_path": database},
                {"run_id": "leak", "tags": {"a"}, "duckdb_path": database},
                {"run_id": 5},
            ],
        ),
        "duckdb_sql_cpp": lambda: op_calls(
            "duckdb_sql_cpp",
            [
                sql | {"sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table}"},
                sql | {"sql": b"SELECT count(*) FROM {in_table}", "out_table": b"t"},
                sql | {"sql": "SELECT * FROM missing_{in_table}"},
                sql | {"sql": "SELECT 1", "duckdb_path": str(work / "folder")},
                sql | {"sql": "SELECT 1", "out_table": b"\xff"},
                sql | {"sql": None},
                {"duckdb_path": database},
            ],
        ),
    }


def targets(work):
    samples = [1.5, 2.5, 4.0, 8.0]
    # Buffers read in place, and held for the call.
    doubles, buffer, zeros = np.array(samples), array.array("d", samples), np.zeros(2)
    stats = {"mean": 2.5, "se": 0.5, "standardError": 0.5}
    csv = f"csv://{work}/leak.csv"
    (work / "folder").mkdir(exist_ok=True)
    return {
        "fifo_window_buffer": lambda: op_calls(
            "fifo_window_buffer",
            [
                {"sampleChunk": samples, "windowSize": 64, "fifoId": "leak"},
                {"values": (1, 2.0, True), "window_size": "x", "fifoId": b"leak"},
                {"data": {3.0, 4.0}, "windowSize": 2**40, "fifoId": bytearray(b"leak")},
                {"values": [1, "x"], "fifoId": "leak", "windowSize": 64},
                {"values": samples, "fifoId": 7},
                {"values": RaisingSequence(), "fifoId": "leak"},
            ],
        ),
        "average": lambda: op_calls(
            "average",
            [
                {"window": samples, "averageMethod": "harmonic"},
                {"values": samples, "mode": b"geometric"},
                {"window": [], "data": 5},
                {"values": [1.0, 0.0], "averageMethod": "geometric"},
                {"values": samples, "mode": 3},
                {"window": RaisingSequence()},
            ],
        ),
        "csv_sink": lambda: op_calls(
            "csv_sink",
            [
                {"stats": stats, "csvPath": f"{work}/leak.csv"},
                {"data": {"a,b": 'say "x"', "n": None}, "handle": csv},
                {"data": [("k", samples)], "handleUri": csv.encode()},
                {"mean": 1.0, "se": 0.5, "handle": "mem://nowhere"},
                {"data": {"a": BadStr()}, "handle": csv},
                {"data": {b"\xff": 1}, "handle": csv},
                {"data": {"a": 1}, "handle": b"csv://\xff"},
                {"stats": stats, "handle": f"csv://{work}/folder"},
                {"stats": stats, "handle": "csv://"},
                {"stats": stats, "csvPath": 3},
            ],
        ),
        "vector_sum": lambda: (
            [
                lambda: _velmira.vector_sum(samples),
                lambda: _velmira.vector_sum([1, "x"]),
                lambda: _velmira.vector_sum(doubles),
                lambda: _velmira.vector_sum(buffer),
            ],
            [samples, doubles, buffer],
        ),
        "velmira.fifo_window_buffer": lambda: (
            [
                lambda: _velmira.fifo_window_buffer(samples, 64, "leak"),
                lambda: _velmira.fifo_window_buffer(samples, 64),
                lambda: _velmira.fifo_window_buffer(samples, -1, "leak"),
                lambda: _velmira.fifo_window_buffer(RaisingSequence(), 64, "leak"),
            ],
            [samples],
        ),
        "velmira.average": lambda: (
            [
                lambda: _velmira.average(samples, "weighted", samples),
                lambda: _velmira.average(samples, method="geometric"),
                lambda: _velmira.average([0.0, 1.0], "geometric"),
                lambda: _velmira.average(samples, None),
                lambda: _velmira.average(doubles, "weighted", buffer),
                lambda: _velmira.average(buffer, "weighted", [Weight(), 1, 1.0, True]),
                lambda: _velmira.average(doubles, "weighted", [1, "x"]),
                lambda: _velmira.average(zeros, "geometric"),
            ],
            [samples, doubles, buffer, zeros],
        ),
        "reset_fifo": lambda: (
            [lambda: _velmira.reset_fifo("leak"), lambda: _velmira.reset_fifo(None)],
            ["leak"],
        ),
        "reset_all_fifos": lambda: ([_velmira.reset_all_fifos], []),
    }


def inputs_of(holders):
    """The payloads' values (or the arguments), each object once."""
    found = {}
    for holder in holders:
        for value in holder.values() if isinstance(holder, dict) else [holder]:
            found[id(value)] = value
    return list(found.values())


def run(calls, count):
    for i in range(count):
        try:
            calls[i % len(calls)]()
        except Exception:
            pass


def leaking(call, size):
    def call_and_leak():
        LIBC.malloc(size)
        call()

    return call_and_leak


def main():
    target, count, work = sys.argv[1], int(sys.argv[2]), Path(sys.argv[3])
    leak = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    found = duckdb_targets(work) if target.startswith("duckdb") else targets(work)
    calls, holders = found[target]()
    if leak:
        calls = [leaking(call, leak) for call in calls]
    inputs = inputs_of(holders)
    run(calls, max(min(count, 5000), 1000))  # warm-up: caches, free lists, arenas, engines
    batch = max(count // 1000, 10)
    before = settled(resident_bytes, calls, batch)
    allocated_before = settled(allocated_bytes, calls, batch)
    counts = [sys.getrefcount(value) for value in inputs]  # counted alike before and after
    run(calls, count)
    counts_after = [sys.getrefcount(value) for value in inputs]
    grown = settled(resident_bytes, calls, batch) - before
    allocated = settled(allocated_bytes, calls, batch) - allocated_before
    changed = [
        f"{value!r:.60} {old} -> {new}"
        for value, old, new in zip(inputs, counts, counts_after, strict=True)
        if new != old
    ]
    print(
        json.dumps({"grown": int(grown), "allocated": int(allocated), "changed_refcounts": changed})
    )


if __name__ == "__main__":
    main()
