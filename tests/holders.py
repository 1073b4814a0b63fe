"""Another process that holds a file the ops want: a database open through the duckdb
package, or a CSV file's lock; and what an op's wait for it must let happen."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import keldrin

TESTS = str(Path(__file__).parent)

HOLDER = """
import fcntl, select, sys
path, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
if path.endswith(".csv"):
    held = open(path, "a")
    fcntl.flock(held, fcntl.LOCK_EX)
else:
    import duckdb
    held = duckdb.connect(path, read_only=mode == "ro")
print("holding", flush=True)
asked = select.select([sys.stdin], [], [], seconds)[0]
held.close()
print("let go when asked" if asked else "let go at its deadline", flush=True)
sys.stdin.read()
"""


class Holder:
    """Another process that keeps the file (a database, or a CSV file's lock) until
    asked to let go, or for at most `seconds`, then stays until the test ends."""

    def __init__(self, path, read_only=False, seconds=600):
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDER, str(path), "ro" if read_only else "rw", str(seconds)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout.readline() == "holding\n"

    def let_go(self):
        """Asks it to let go of the file; whether it did so when asked, before its
        deadline."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return self.process.stdout.readline() == "let go when asked\n"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()


def watches(pid, path):
    """Whether process `pid` watches the file at `path` for closes: a call that found
    the file held does from its first pause on, until it has the file."""
    status = path.stat()
    device = os.major(status.st_dev) << 20 | os.minor(status.st_dev)  # as the kernel shows it
    watch = f" ino:{status.st_ino:x} sdev:{device:x} "
    for info in Path(f"/proc/{pid}/fdinfo").iterdir():
        try:
            text = info.read_text()
        except OSError:  # closed meanwhile
            continue
        if any(line.startswith("inotify ") and watch in line for line in text.splitlines()):
            return True
    return False


def wait_until(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} never came"
        time.sleep(0.005)


def call_while_held(op, payload, path, read_only=False):
    """Calls `op` while another process holds `path`; a thread of this process asks
    the holder to let go once it sees the call waiting. Returns whether the holder let
    go when asked: had the call kept the GIL through its wait, the thread could not
    have run, and the call would have ended at its own deadline (DuckDB ops) or the
    holder's (the CSV sink, which waits without one)."""
    asked = []
    called = threading.Event()
    with Holder(path, read_only, seconds=60) as holder:

        def let_go_once_waiting():
            while not called.is_set():
                if watches(os.getpid(), path):
                    asked.append(holder.let_go())
                    return
                time.sleep(0.005)

        thread = threading.Thread(target=let_go_once_waiting)
        thread.start()
        try:
            keldrin.run_op(op, payload)
        finally:
            called.set()
            thread.join()
    return asked == [True]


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
    with Holder(path):
        before = path.read_bytes()
        child = subprocess.Popen(
            [sys.executable, "-c", INTERRUPTED, json.dumps([op, payload]), TESTS],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline() == "calling\n"
            wait_until(lambda: watches(child.pid, path), "the child's wait")
            child.send_signal(signal.SIGINT)
            assert child.wait(timeout=30) == 0
            assert child.stdout.read() == "interrupted\n"
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        assert path.read_bytes() == before
