"""Memory probes. bench.py runs each in a fresh process; it prints one JSON object.

memory_probe.py fifo SAMPLES CHUNK   resident bytes per sample of one FIFO window
memory_probe.py growth PROBE CALLS   resident growth over CALLS calls of PROBE
"""

import ctypes
import gc
import json
import os
import statistics
import sys
import tempfile

import numpy as np

from quorvel import _velmira

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL(None)
SMALL = 100
BLOCKS = 20
EDGE = 5  # samples at each end of the run that are compared


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def live_resident_bytes():
    """Resident size once the allocators have handed back what is free: what stays is
    held by live objects. DuckDB's threads each leave a malloc arena behind, whose free
    pages would otherwise come and go with the calls."""
    gc.collect()
    LIBC.malloc_trim(0)
    return resident_bytes()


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


def fifo_store(samples, chunk):
    """Fill one window of `samples` in chunks, then slide it by as many chunks again.

    The chunk is a float64 array made before the first measurement, and every returned
    window is dropped at once, so what stays is the store.
    """
    data = np.random.default_rng(1).random(chunk)
    chunks = samples // chunk
    gc.collect()
    before = resident_bytes()
    peak_known = reset_peak()
    for _ in range(chunks):
        _velmira.fifo_window_buffer(data, samples, "m1")
    gc.collect()
    filled = resident_bytes() - before
    peak = peak_resident_bytes() - before if peak_known else None
    for _ in range(chunks):
        _velmira.fifo_window_buffer(data, samples, "m1")
    gc.collect()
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


def velmira_probes():
    """Each call gets new objects, so that a reference kept by mistake keeps memory."""
    values = [float(i) + 0.5 for i in range(SMALL)]

    def floats():
        return [x + 1.0 for x in values]

    def mixed():
        return [int(x) if i % 2 else x + 1.0 for i, x in enumerate(values)]

    def refused():
        try:
            _velmira.vector_sum([*floats(), "x"])
        except TypeError:
            pass
        else:
            raise RuntimeError("vector_sum accepted a str item")

    return {
        "_velmira.vector_sum(list of floats)": lambda: _velmira.vector_sum(floats()),
        "_velmira.vector_sum(list of ints and floats)": lambda: _velmira.vector_sum(mixed()),
        "_velmira.vector_sum(float64 array)": lambda: _velmira.vector_sum(np.array(values)),
        "_velmira.vector_sum(float32 array)": lambda: _velmira.vector_sum(
            np.array(values, dtype=np.float32)
        ),
        "_velmira.vector_sum refusing a str item": refused,
        "_velmira.average(list, weighted)": lambda: _velmira.average(
            floats(), "weighted", floats()
        ),
        "_velmira.fifo_window_buffer": lambda: _velmira.fifo_window_buffer(floats(), 1000, "m2"),
    }


def op_probes(directory):
    """The host's ops; a probe is None while its op is not registered."""
    import keldrin

    try:
        from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)
    except ImportError:
        pass
    chunk = [float(i) + 0.5 for i in range(SMALL)]
    stats = {"mean": 1.5, "se": 0.25, "standardError": 0.25}
    csv_path = os.path.join(directory, "m2", "sink.csv")
    database = os.path.join(directory, "m2.duckdb")

    def op(name, make_payload):
        def call():
            keldrin.run_op(name, make_payload())

        return call if name in keldrin.registered_ops() else None

    return {
        "op fifo_window_buffer": op(
            "fifo_window_buffer",
            lambda: {"sampleChunk": chunk, "windowSize": 1000, "fifoId": "m2"},
        ),
        "op average": op("average", lambda: {"window": chunk, "averageMethod": "geometric"}),
        "op csv_sink": op(
            "csv_sink",
            lambda: {"stats": stats, "csvPath": csv_path},
        ),
        "op duckdb_checkpoint_cpp": op(
            "duckdb_checkpoint_cpp",
            lambda: {"run_id": "m2", "duckdb_path": database, "sample_id": 1, "values": chunk},
        ),
        "op duckdb_sql_cpp": op(
            "duckdb_sql_cpp",
            lambda: {
                "duckdb_path": database,
                "data_table": "data_m2_C",
                "sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT * FROM {in_table};",
                "out_table": "m2_copy",
            },
        ),
    }


def growth(probe, calls):
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as directory:
        probes = velmira_probes() | op_probes(directory)
        call = probes[probe]
        if call is None:
            return {"probe": probe, "calls": 0, "growth_bytes": None}
        if probe == "op duckdb_sql_cpp":
            probes["op duckdb_checkpoint_cpp"]()  # its input table
        # Warm-up: caches, free lists, the first allocations and DuckDB's file settle.
        for _ in range(max(10, calls // 3)):
            call()
        # Resident size after each twentieth of the calls. What noise is left (a
        # block of DuckDB's now and then) cancels out in the median of the first and
        # of the last few; a leak lifts those too.
        sizes = []
        for block in range(BLOCKS + 1):
            for _ in range(calls // BLOCKS if block else 0):
                call()
            sizes.append(live_resident_bytes())
        growth = int(statistics.median(sizes[-EDGE:]) - statistics.median(sizes[:EDGE]))
        return {"probe": probe, "calls": calls, "growth_bytes": growth, "resident_bytes": sizes}


def probe_names():
    with tempfile.TemporaryDirectory() as directory:
        return list(velmira_probes() | op_probes(directory))


def main(argv):
    if argv[:1] == ["fifo"]:
        result = fifo_store(int(argv[1]), int(argv[2]))
    elif argv[:1] == ["growth"]:
        result = growth(argv[1], int(argv[2]))
    elif argv[:1] == ["names"]:
        result = probe_names()
    else:
        sys.exit(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1:])
