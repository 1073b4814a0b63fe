"""Eight Python threads running the ops and _velmira at once, on shared and own windows.

The ops and the _velmira functions hold the GIL for their whole call, and the
core serialises its stores with a mutex: every call must act as a whole.
"""

import csv
import sys
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import keldrin
import pytest
from model_support import stress

from quorvel import _corbelan, _velmira  # noqa: F401  (importing registers the ops)

THREADS = 8
CHUNKS = 150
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


def feed(thread, shared, own, csv_path, start):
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


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_threads_see_whole_calls_and_lose_nothing(tmp_path, round_):
    shared = f"threads-{uuid.uuid4()}"
    csv_path = str(tmp_path / "threads.csv")
    start = threading.Barrier(THREADS)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        with ThreadPoolExecutor(THREADS) as pool:
            futures = {
                thread: pool.submit(feed, thread, shared, f"{shared}-{thread}", csv_path, start)
                for thread in range(THREADS)
            }
            seen = {thread: future.result() for thread, future in futures.items()}
    finally:
        sys.setswitchinterval(old_interval)

    for name, fifo_window_buffer in FEEDERS.items():
        final = fifo_window_buffer([], 0, shared)
        check_shared_store(final, {thread: seen[thread][name] for thread in seen})
        for thread in range(THREADS):
            own = fifo_window_buffer([], 0, f"{shared}-{thread}")
            assert own == sum((chunk_of(thread, i) for i in range(CHUNKS)), [])[-OWN_WINDOW:]

    with open(csv_path, newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["thread", "chunk"]
    for thread in range(THREADS):
        assert [int(c) for t, c in rows[1:] if int(t) == thread] == list(range(CHUNKS))
    assert len(rows) == 1 + THREADS * CHUNKS
