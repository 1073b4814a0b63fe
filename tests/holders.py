"""Another process that holds a file the ops want: a database open through the duckdb
package, or a CSV file's lock; and what an op's wait for it must let happen."""

import json
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import keldrin

TESTS = str(Path(__file__).parent)

HOLDER = """
import fcntl, sys, time
path, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
if path.endswith(".csv"):
    held = open(path, "a")
    fcntl.flock(held, fcntl.LOCK_EX)
else:
    import duckdb
    held = duckdb.connect(path, read_only=mode == "ro")
print("holding", flush=True)
time.sleep(seconds)
held.close()
print("released", flush=True)
sys.stdin.read()
"""


class Holder:
    """Another process that keeps the file (a database, or a CSV file's lock) for
    `seconds`, then lets go and stays until the test ends."""

    def __init__(self, path, seconds, read_only=False):
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDER, str(path), "ro" if read_only else "rw", str(seconds)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout.readline() == "holding\n"

    def released(self):
        return self.process.stdout.readline() == "released\n"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()


def assert_other_threads_run_while_it_waits(op, payload, path):
    """`op` waits for a holder of `path` that lets go after a second; a thread ticks
    meanwhile."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        with Holder(path, 1.0) as holder:
            started = time.monotonic()
            keldrin.run_op(op, payload)
            ended = time.monotonic()
            assert holder.released()
    finally:
        stop.set()
        ticker.join()
    # With the GIL held through the wait, the ticker could not have run inside it.
    assert sum(started < t < ended for t in ticks) >= 10


INTERRUPTED = """
import json, signal, sys
# Ctrl-C as in a terminal, even where the suite runs with SIGINT ignored (in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[2])
import keldrin
from payload_checks import assert_unchanged
from quorvel import _corbelan, _sarnovy
op, payload = json.loads(sys.argv[1])
before = list(payload.items())
print("calling", flush=True)
try:
    keldrin.run_op(op, payload)
except KeyboardInterrupt:
    assert_unchanged(payload, before)
    print("interrupted", flush=True)
"""


def assert_ctrl_c_ends_the_wait(op, payload, path):
    """A child's call of `op`, waiting for a holder of `path` that keeps it for ten
    minutes, ends on SIGINT with its payload and the file as they were."""
    with Holder(path, 600):
        before = path.read_bytes()
        child = subprocess.Popen(
            [sys.executable, "-c", INTERRUPTED, json.dumps([op, payload]), TESTS],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline() == "calling\n"
            time.sleep(0.5)  # well into the wait
            child.send_signal(signal.SIGINT)
            assert child.wait(timeout=30) == 0
            assert child.stdout.read() == "interrupted\n"
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        assert path.read_bytes() == before
