"""Eight Python threads running the ops and _velmira at once, on shared and own windows,
one CSV file and one database file.

The ops and the _velmira functions hold the GIL for their whole call, and the
core serialises its stores with a mutex: every call must act as a whole.
"""

import csv
import sys
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import keldrin
import pytest
from database_reads import reading
from model_support import FAST_FOLDER, stress

from quorvel import _corbelan, _sarnovy, _velmira  # noqa: F401  (importing registers the ops)
from quorvel._database import CHECKPOINT_OP, SQL_OP

pytestmark = [pytest.mark.stress, pytest.mark.slow]

THREADS = 8
CHUNKS = 150
CHECKPOINT_EVERY = 50  # chunks: each checkpoint attaches and commits to the file
ROUNDS = 20 if stress() else 1
OWN_WINDOW = 5


def chunk_of(thread, index):
    """1 to 4 samples that name their thread, chunk and place: distinct everywhere."""
    return [thread * 1e6 + index * 10.0 + place for place in range(1 + (thread + index) % 4)]


def origin(sample):
    thread, rest = divmod(int(sample), 1_000_000)
    return thread, rest // 10


def op_window(samples, window_size, fifo_id):
    payload = {"sampleChunk": samples, "windowSize": window_size, "fifoId": fifo_id}
    keldrin.run_op("fifo_window_buffer", payload)
    return payload["window"]


FEEDERS = {"op": op_window, "_velmira": _velmira.fifo_window_buffer}


def checkpoint_and_count(thread, index, chunk, database):
    """Stores the chunk in the shared data table, then counts that table into one of
    the thread's own."""
    payload = {
        "run_id": "threads",
        "values": chunk,
        "sample_id": thread * 1000 + index,
        "duckdb_path": database,
    }
    keldrin.run_op(CHECKPOINT_OP, payload)
    payload |= {
        "sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT count(*) AS n FROM {in_table}",
        "out_table": f"count_{thread}",
    }
    keldrin.run_op(SQL_OP, payload)


def feed(thread, shared, own, csv_path, database, start):
    """One thread's calls; returns the shared windows it saw, per feeder."""
    start.wait()
    seen = {name: [] for name in FEEDERS}
    history = []
    for index in range(CHUNKS):
        chunk = chunk_of(thread, index)
        history += chunk
        for name, fifo_window_buffer in FEEDERS.items():
            seen[name].append(fifo_window_buffer(chunk, 0, shared))
            assert fifo_window_buffer(chunk, OWN_WINDOW, own) == history[-OWN_WINDOW:]
        payload = {"window": history[-OWN_WINDOW:], "averageMethod": "harmonic"}
        keldrin.run_op("average", payload)
        expected = _velmira.average(history[-OWN_WINDOW:], "harmonic")
        assert (payload["mean"], payload["se"]) == (expected.mean, expected.standard_error)
        keldrin.run_op(
            "csv_sink", {"data": {"thread": thread, "chunk": index}, "csvPath": csv_path}
        )
        if index % CHECKPOINT_EVERY == 0:
            checkpoint_and_count(thread, index, chunk, database)
    return seen


def chunk_ends(window):
    """Where each chunk of the window ends, by (thread, chunk index), in window order.
    Checks that no chunk is broken up."""
    ends, at = {}, 0
    while at < len(window):
        thread, index = origin(window[at])
        chunk = chunk_of(thread, index)
        assert window[at : at + len(chunk)] == chunk, f"chunk {thread}/{index} broken at {at}"
        at = ends[thread, index] = at + len(chunk)
    return ends


def check_shared_store(final, windows_by_thread):
    ends = chunk_ends(final)
    for thread in range(THREADS):
        assert [i for t, i in ends if t == thread] == list(range(CHUNKS)), "lost or reordered"
    for thread, windows in windows_by_thread.items():
        for index, window in enumerate(windows):
            # The store right after this very call: the final store up to this chunk.
            assert window == final[: ends[thread, index]]


def run_threads(shared, csv_path, database):
    """Runs `feed` on every thread at once; returns what each thread saw."""
    start = threading.Barrier(THREADS)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        with ThreadPoolExecutor(THREADS) as pool:
            futures = {
                thread: pool.submit(
                    feed, thread, shared, f"{shared}-{thread}", csv_path, database, start
                )
                for thread in range(THREADS)
            }
            return {thread: future.result() for thread, future in futures.items()}
    finally:
        sys.setswitchinterval(old_interval)


def check_csv(csv_path):
    with open(csv_path, newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["thread", "chunk"]
    for thread in range(THREADS):
        assert [int(c) for t, c in rows[1:] if int(t) == thread] == list(range(CHUNKS))
    assert len(rows) == 1 + THREADS * CHUNKS


def check_database(database):
    checkpoints = [(t, i) for t in range(THREADS) for i in range(0, CHUNKS, CHECKPOINT_EVERY)]
    with reading(database) as connection:
        rows = connection.sql("SELECT sample_id, idx, value FROM data_threads_C").fetchall()
        states = connection.sql("SELECT count(*) FROM pipeline_state").fetchall()
        counts = [connection.sql(f"SELECT n FROM count_{t}").fetchall() for t in range(THREADS)]
    assert sorted(rows) == sorted(
        (t * 1000 + i, idx, value)
        for t, i in checkpoints
        for idx, value in enumerate(chunk_of(t, i))
    )
    assert states == [(len(checkpoints),)]
    assert all(len(count) == 1 for count in counts)


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_threads_see_whole_calls_and_lose_nothing(round_):
    shared = f"threads-{uuid.uuid4()}"
    with tempfile.TemporaryDirectory(dir=FAST_FOLDER) as folder:
        csv_path, database = f"{folder}/threads.csv", f"{folder}/threads.duckdb"
        seen = run_threads(shared, csv_path, database)
        for name, fifo_window_buffer in FEEDERS.items():
            final = fifo_window_buffer([], 0, shared)
            check_shared_store(final, {thread: seen[thread][name] for thread in seen})
            for thread in range(THREADS):
                own = fifo_window_buffer([], 0, f"{shared}-{thread}")
                assert own == sum((chunk_of(thread, i) for i in range(CHUNKS)), [])[-OWN_WINDOW:]
        check_csv(csv_path)
        check_database(database)
