"""Several writers on one database file, and the waits they make: another DuckDB
connection of this process is refused, other processes are waited for up to
"duckdb_timeout", and a wait lets other threads run and ends on Ctrl-C. The CSV
sink's lock wait behaves the same. `make stress` runs the races at scale."""

import json
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import duckdb
import keldrin
import pytest
from model_support import stress
from payload_checks import fails_unchanged
from writers import checkpoints, run_together, sql_steps

from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

CHECKPOINT = "duckdb_checkpoint_cpp"
SQL = "duckdb_sql_cpp"
OPS = [CHECKPOINT, SQL]
TESTS = str(Path(__file__).parent)

pytestmark = pytest.mark.stress


def payload_for(op, path, **entries):
    if op == CHECKPOINT:
        base = {"run_id": "r", "values": [1.0, 2.0]}
    else:
        base = {
            "data_table": "data_r_C",
            "out_table": "copied",
            "sql": "CREATE OR REPLACE TABLE {out_table} AS FROM {in_table}",
        }
    return base | {"duckdb_path": str(path)} | entries


@pytest.fixture
def database(tmp_path):
    """A file with one checkpoint in it."""
    path = tmp_path / "shared.duckdb"
    keldrin.run_op(CHECKPOINT, payload_for(CHECKPOINT, path))
    return path


def tables_and_rows(path):
    with duckdb.connect(str(path), read_only=True) as connection:
        tables = connection.sql("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
        rows = connection.sql("SELECT count(*) FROM pipeline_state").fetchone()[0]
    return [name for (name,) in tables], rows


# ---- a connection of this process -----------------------------------------------------


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
@pytest.mark.parametrize("op", OPS)
def test_a_file_open_through_another_connection_here_is_refused(database, op, read_only):
    """Before, the op's own DuckDB took the file beside the connection, and whichever
    closed last undid the other's writes, though both had reported success."""
    before = tables_and_rows(database)
    connection = duckdb.connect(str(database), read_only=read_only)
    try:
        payload = payload_for(op, database, run_id="second", out_table="second")
        message = str(fails_unchanged(op, payload, cpp_type="std::runtime_error"))
        assert message == (
            f"{op}: {database} is open in this process through another DuckDB "
            "connection; close it first"
        )
        # The connection still holds the file: asking did not drop its lock. (Reading
        # the file here would: closing any descriptor of it drops this process's locks.)
        busy = subprocess.run(
            [sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1])", database],
            capture_output=True,
            text=True,
        )
        assert "Could not set lock" in busy.stderr
    finally:
        connection.close()
    assert tables_and_rows(database) == before
    keldrin.run_op(op, payload)
    tables, rows = tables_and_rows(database)
    assert ("second" in tables) if op == SQL else (rows == 2 and "data_second_C" in tables)


# ---- other processes ------------------------------------------------------------------

HOLDER = """
import sys, time, duckdb
connection = duckdb.connect(sys.argv[1], read_only=sys.argv[2] == "ro")
print("holding", flush=True)
time.sleep(float(sys.argv[3]))
connection.close()
print("released", flush=True)
sys.stdin.read()
"""

CSV_HOLDER = """
import fcntl, sys, time
file = open(sys.argv[1], "a")
fcntl.flock(file, fcntl.LOCK_EX)
print("holding", flush=True)
time.sleep(float(sys.argv[3]))
file.close()
print("released", flush=True)
sys.stdin.read()
"""


class Holder:
    """Another process that keeps the file (a database, or a CSV file's lock) for
    `seconds`, then lets go and stays until the test ends."""

    def __init__(self, path, seconds, read_only=False):
        script = CSV_HOLDER if path.suffix == ".csv" else HOLDER
        self.process = subprocess.Popen(
            [sys.executable, "-c", script, str(path), "ro" if read_only else "rw", str(seconds)],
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


@pytest.mark.parametrize("read_only", [False, True], ids=["writer", "reader"])
@pytest.mark.parametrize("op", OPS)
def test_a_holder_that_lets_go_within_the_wait_is_waited_for(database, op, read_only):
    with Holder(database, 1.0, read_only) as holder:
        payload = payload_for(op, database, run_id="waited", out_table="waited")
        keldrin.run_op(op, payload)
        assert holder.released()
    assert payload["data_table"] in tables_and_rows(database)[0]


@pytest.mark.parametrize("op", OPS)
def test_a_holder_that_keeps_the_file_past_the_wait_wins(database, op):
    with Holder(database, 60) as holder:
        before = database.read_bytes()
        payload = payload_for(op, database, duckdb_timeout=0.5, out_table="late")
        message = str(fails_unchanged(op, payload, cpp_type="duckdb::IOException"))
        assert message.startswith("IO Error: Could not set lock on file")
        assert database.read_bytes() == before
        assert holder.process.poll() is None


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize(
    "timeout",
    [-1, -0.5, float("nan"), float("inf"), "1", None, True, [1], 10**400],
    ids=repr,
)
def test_a_timeout_that_is_no_number_of_seconds_is_refused_first(tmp_path, op, timeout):
    path = tmp_path / "new.duckdb"
    payload = payload_for(op, path, duckdb_timeout=timeout)
    message = str(fails_unchanged(op, payload, cpp_type="std::invalid_argument"))
    assert message == f"{op}: payload['duckdb_timeout'] must be a number of seconds >= 0"
    assert list(tmp_path.iterdir()) == []


def test_processes_checkpointing_one_file_all_succeed(database):
    """Before, most of these calls failed at once on the lock of another."""
    processes, calls = (8, 1000) if stress() else (4, 100)
    run_together(*[(checkpoints, database, f"p{i}", calls) for i in range(processes)])
    with duckdb.connect(str(database), read_only=True) as connection:
        counts = connection.sql(
            "SELECT run_id, count(*) FROM pipeline_state GROUP BY 1 ORDER BY 1"
        ).fetchall()
        assert counts == sorted([("r", 1)] + [(f"p{i}", calls) for i in range(processes)])
        for i in range(processes):
            assert connection.sql(f"SELECT count(*) FROM data_p{i}_C").fetchone() == (2 * calls,)


def test_checkpoints_and_sql_steps_from_two_processes(database):
    calls = 300 if stress() else 40
    with duckdb.connect(str(database)) as connection:
        connection.sql("CREATE TABLE log (writer TEXT, i INTEGER)")
    run_together((checkpoints, database, "c", calls), (sql_steps, database, "s", calls))
    with duckdb.connect(str(database), read_only=True) as connection:
        assert connection.sql("SELECT count(*) FROM data_c_C").fetchone() == (2 * calls,)
        assert connection.sql("SELECT count(DISTINCT i) FROM log").fetchone() == (calls,)


# ---- what a wait lets happen ------------------------------------------------------------


WAITS = ["checkpoint", "sql", "csv"]


def waiting_call(kind, folder):
    """An op call that will have to wait for another process, and the file it waits for."""
    if kind == "csv":
        path = folder / "stats.csv"
        path.write_text("mean\n")
        return "csv_sink", {"csvPath": str(path), "mean": 1.0}, path
    path = folder / "shared.duckdb"
    op = CHECKPOINT if kind == "checkpoint" else SQL
    keldrin.run_op(CHECKPOINT, payload_for(CHECKPOINT, path))
    return op, payload_for(op, path), path


@pytest.mark.parametrize("kind", WAITS)
def test_other_threads_run_while_an_op_waits(tmp_path, kind):
    op, payload, path = waiting_call(kind, tmp_path)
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
import json, sys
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


@pytest.mark.parametrize("kind", WAITS)
def test_ctrl_c_ends_a_wait_with_nothing_written(tmp_path, kind):
    op, payload, path = waiting_call(kind, tmp_path)
    payload["duckdb_timeout"] = 600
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


# ---- a waiter that stops ------------------------------------------------------------------

CHECKPOINTER = """
import json, sys
import keldrin
from quorvel import _sarnovy
keldrin.run_op("duckdb_checkpoint_cpp", json.loads(sys.argv[1]))
"""


def queued(folder):
    """How many callers wait in the queue of a file in `folder`: each holds a read lock
    on a byte of the folder."""
    inode = f":{folder.stat().st_ino} "
    with open("/proc/locks") as locks:
        return sum("OFDLCK" in line and " READ " in line and inode in line for line in locks)


def test_a_stopped_waiter_holds_back_the_others_only_briefly(database):
    """A waiter stopped in its turn (Ctrl-Z, a debugger) kept the file from every later
    caller until their deadline."""
    waiters = []

    def wait_in_line(run_id):
        payload = payload_for(CHECKPOINT, database, run_id=run_id, duckdb_timeout=600)
        waiters.append(subprocess.Popen([sys.executable, "-c", CHECKPOINTER, json.dumps(payload)]))
        deadline = time.monotonic() + 60
        while queued(database.parent) < len(waiters):
            assert time.monotonic() < deadline, "the waiter never queued"
            time.sleep(0.01)
        return waiters[-1]

    try:
        with Holder(database, 600) as holder:
            stopped = wait_in_line("stopped")
            stopped.send_signal(signal.SIGSTOP)
            behind = wait_in_line("behind")
            holder.process.kill()
            # Its deadline is ten minutes off: it goes ahead of the stopped one long before.
            assert behind.wait(timeout=120) == 0
        stopped.send_signal(signal.SIGCONT)
        assert stopped.wait(timeout=120) == 0
    finally:
        for waiter in waiters:
            waiter.kill()
            waiter.wait()
    with duckdb.connect(str(database), read_only=True) as connection:
        rows = connection.execute("SELECT run_id FROM pipeline_state ORDER BY 1").fetchall()
    assert rows == [("behind",), ("r",), ("stopped",)]
