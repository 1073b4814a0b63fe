"""Memory over many calls, measured in a fresh process: the leak tests and the bench's
M1 and M2 run this file as a child through `measure`, which returns what it prints,
one JSON object.

    memory_growth.py growth TARGET CALLS WORK_DIR [LEAK]
        CALLS calls of one target (an op or a _velmira function, on good payloads and
        bad): the trend of resident memory and of what malloc has handed out, and every
        input whose reference count changed. LEAK makes every call leak that many bytes
        of malloc'd memory on purpose, as a native leak would: the check of the checks.
    memory_growth.py fifo SAMPLES CHUNK
        resident bytes per sample of one FIFO window of SAMPLES samples
    memory_growth.py names
        the targets of `growth`
"""

import array
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import keldrin
import numpy as np

from quorvel import _corbelan, _sarnovy, _velmira  # noqa: F401  (importing registers the ops)
from quorvel._database import ATTACHMENTS_PER_ENGINE, CHECKPOINT_OP, SQL_OP

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL("libc.so.6")
LIBC.malloc.restype = ctypes.c_void_p
LIBC.malloc.argtypes = [ctypes.c_size_t]
# Readings spread over the calls; growth is the median of the last third of them
# against the median of the first, so that what swings (an engine rebuilt, an arena
# trimmed) neither hides a leak nor passes for one.
READINGS = 30
# Two of the checkpoint target's seven payloads attach its file, and the op's engine
# is built anew after so many attachments: a cycle of calls over which its memory
# grows and drops back. Thirds of the readings over a multiple of three cycles each
# span whole cycles, and compare like with like.
ENGINE_CYCLE = ATTACHMENTS_PER_ENGINE * 7 // 2


def measure(*args):
    """This file run as a child with `args`: a clean measurement. One malloc arena: each
    DuckDB worker thread would otherwise get one of its own, and what that arena keeps
    swings the reading by about 2 MiB."""
    child = subprocess.run(
        [sys.executable, __file__, *map(str, args)],
        capture_output=True,
        text=True,
        env=os.environ | {"MALLOC_ARENA_MAX": "1"},
    )
    if child.returncode != 0:
        raise RuntimeError(f"memory_growth.py {' '.join(map(str, args))}: {child.stderr}")
    return json.loads(child.stdout)


def growth_in_a_fresh_process(target, calls, leak=0, scratch=None):
    """`growth` of `target` over `calls` calls, measured in a child of its own, with a
    scratch folder of its own (in `scratch`, if given) for the files it writes."""
    with tempfile.TemporaryDirectory(prefix="quorvel-growth-", dir=scratch) as work:
        return measure("growth", target, calls, work, leak)


def resident_bytes():
    """What this process holds in memory: after a collection, and with the allocator's
    free pages handed back (what it keeps for DuckDB's threads is not held)."""
    gc.collect()
    LIBC.malloc_trim(0)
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


def trend(readings):
    """The median of the last third of the readings less that of the first third."""
    third = max(len(readings) // 3, 1)
    return statistics.median(readings[-third:]) - statistics.median(readings[:third])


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
    samples = [1.5, 2.5, 4.0, 8.0]
    database, other_columns = str(work / "leak.duckdb"), str(work / "other.duckdb")
    keldrin.run_op(CHECKPOINT_OP, {"run_id": "leak", "duckdb_path": database})
    keldrin.run_op(
        SQL_OP,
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
        CHECKPOINT_OP: lambda: op_calls(
            CHECKPOINT_OP,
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
        SQL_OP: lambda: op_calls(
            SQL_OP,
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


def growth(target, count, work, leak=0):
    found = duckdb_targets(work) if target in (CHECKPOINT_OP, SQL_OP) else targets(work)
    calls, holders = found[target]()
    if leak:
        calls = [leaking(call, leak) for call in calls]
    inputs = inputs_of(holders)
    run(calls, max(min(count, 5000), 1000))  # warm-up: caches, free lists, arenas, engines
    counts = [sys.getrefcount(value) for value in inputs]  # counted alike before and after
    resident, allocated = [], []
    for reading in range(READINGS):
        run(calls, count * (reading + 1) // READINGS - count * reading // READINGS)
        resident.append(resident_bytes())
        allocated.append(allocated_bytes())
    counts_after = [sys.getrefcount(value) for value in inputs]
    changed = [
        f"{value!r:.60} {old} -> {new}"
        for value, old, new in zip(inputs, counts, counts_after, strict=True)
        if new != old
    ]
    return {
        "target": target,
        "calls": count,
        "grown": int(trend(resident)),
        "allocated": int(trend(allocated)),
        "changed_refcounts": changed,
        "resident_bytes": resident,
    }


def fifo_store(samples, chunk):
    """Fill one window of `samples` in chunks, then slide it by as many chunks again.

    The chunk is a float64 array made before the first measurement, and every returned
    window is dropped at once, so what stays is the store.
    """
    data = np.random.default_rng(1).random(chunk)
    chunks = samples // chunk
    before = resident_bytes()
    peak_known = reset_peak()
    for _ in range(chunks):
        _velmira.fifo_window_buffer(data, samples, "m1")
    filled = resident_bytes() - before
    peak = peak_resident_bytes() - before if peak_known else None
    for _ in range(chunks):
        _velmira.fifo_window_buffer(data, samples, "m1")
    sliding = resident_bytes() - before
    if len(_velmira.fifo_window_buffer([], 0, "m1")) != samples:
        raise RuntimeError("the window does not hold the expected samples")
    return {
        "samples": samples,
        "chunk": chunk,
        "filled_bytes": filled,
        "sliding_bytes": sliding,
        "peak_bytes": peak,
    }


def peak_resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def reset_peak():
    """Restart the peak count at the current size (Linux 4.0+); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        return False
    return True


def main(argv):
    if argv[:1] == ["growth"] and len(argv) in (4, 5):
        result = growth(argv[1], int(argv[2]), Path(argv[3]), *map(int, argv[4:]))
    elif argv[:1] == ["fifo"] and len(argv) == 3:
        result = fifo_store(int(argv[1]), int(argv[2]))
    elif argv == ["names"]:
        with tempfile.TemporaryDirectory() as work:
            result = list(targets(Path(work)) | duckdb_targets(Path(work)))
    else:
        sys.exit(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1:])
