"""Several writers on one database file, and the waits they make: another DuckDB
connection of this process is refused, other processes are waited for up to
"duckdb_timeout", and a wait lets other threads run and ends on Ctrl-C (as the CSV
sink's does, test_csv_sink.py). `make stress` runs the races at scale."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import duckdb
import keldrin
import pytest
from database_reads import query, reading, tables
from holders import Holder, assert_ctrl_c_ends_the_wait, call_while_held, wait_until
from model_support import stress
from payload_checks import fails_unchanged, payload_for
from writers import checkpoints, run_together, sql_steps

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)
from quorvel._database import CHECKPOINT_OP as CHECKPOINT
from quorvel._database import SQL_OP as SQL

OPS = [CHECKPOINT, SQL]

pytestmark = pytest.mark.stress


def tables_and_rows(path):
    return tables(path), query("SELECT count(*) FROM pipeline_state", path)[0][0]


def locked_here(path):
    """Whether this process holds a lock on the file at `path`, as DuckDB's is taken:
    then no other process can open it to write."""
    owner, inode = f" {os.getpid()} ", f":{path.stat().st_ino} "
    with open("/proc/locks") as locks:
        return any(" POSIX " in line and owner in line and inode in line for line in locks)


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
        assert locked_here(database)
    finally:
        connection.close()
    assert tables_and_rows(database) == before
    keldrin.run_op(op, payload)
    tables, rows = tables_and_rows(database)
    assert ("second" in tables) if op == SQL else (rows == 2 and "data_second_C" in tables)


# ---- other processes ------------------------------------------------------------------


@pytest.mark.parametrize("read_only", [False, True], ids=["writer", "reader"])
@pytest.mark.parametrize("op", OPS)
def test_a_holder_that_lets_go_within_the_wait_is_waited_for(database, op, read_only):
    # A bound far past the holder's going: the wait ends by its close, not by time.
    payload = payload_for(op, database, run_id="waited", out_table="waited", duckdb_timeout=60)
    assert call_while_held(op, payload, database, read_only)
    assert payload["data_table"] in tables_and_rows(database)[0]


@pytest.mark.parametrize("op", OPS)
def test_a_holder_that_keeps_the_file_past_the_wait_wins(database, op):
    with Holder(database) as holder:
        before = database.read_bytes()
        payload = payload_for(op, database, duckdb_timeout=0.1, out_table="late")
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


@pytest.mark.slow
def test_processes_checkpointing_one_file_all_succeed(database):
    """Before, most of these calls failed at once on the lock of another."""
    processes, calls = (8, 1000) if stress() else (4, 100)
    run_together(*[(checkpoints, database, f"p{i}", calls) for i in range(processes)])
    with reading(database) as connection:
        counts = connection.sql(
            "SELECT run_id, count(*) FROM pipeline_state GROUP BY 1 ORDER BY 1"
        ).fetchall()
        assert counts == sorted([("r", 1)] + [(f"p{i}", calls) for i in range(processes)])
        for i in range(processes):
            assert connection.sql(f"SELECT count(*) FROM data_p{i}_C").fetchone() == (2 * calls,)


@pytest.mark.slow
def test_checkpoints_and_sql_steps_from_two_processes(database):
    calls = 300 if stress() else 40
    with duckdb.connect(str(database)) as connection:
        connection.sql("CREATE TABLE log (writer TEXT, i INTEGER)")
    run_together((checkpoints, database, "c", calls), (sql_steps, database, "s", calls))
    with reading(database) as connection:
        assert connection.sql("SELECT count(*) FROM data_c_C").fetchone() == (2 * calls,)
        assert connection.sql("SELECT count(DISTINCT i) FROM log").fetchone() == (calls,)


# ---- what a wait lets happen ------------------------------------------------------------


@pytest.fixture(params=OPS)
def waiting_call(request, database):
    """An op call that will have to wait for another process's hold on `database`, with
    a bound far past the holder's going."""
    op = request.param
    return op, payload_for(op, database, duckdb_timeout=60), database


def test_other_threads_run_while_an_op_waits(waiting_call):
    assert call_while_held(*waiting_call)


def test_ctrl_c_ends_a_wait_with_nothing_written(waiting_call):
    op, payload, path = waiting_call
    assert_ctrl_c_ends_the_wait(op, payload | {"duckdb_timeout": 600}, path)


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
        with Holder(database) as holder:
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
    rows = query("SELECT run_id FROM pipeline_state ORDER BY 1", database)
    assert rows == [("behind",), ("r",), ("stopped",)]


def test_a_child_forked_mid_wait_keeps_no_place_in_the_queue(database):
    """A child forked while a thread waits shares the waiter's open folder, and with it
    the lock that is the waiter's place. A wait ended by Ctrl-C closed the folder
    without leaving, and the child kept the place, ahead of every later caller, for as
    long as it lived."""
    release_child, released = os.pipe()
    children = []

    def fork_then_interrupt():
        wait_until(lambda: queued(database.parent) == 1, "the waiter's place")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside a waiter
            child = os.fork()
        if child == 0:
            os.read(release_child, 1)  # lives on, with the waiter's descriptors
            os._exit(0)
        children.append(child)
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=fork_then_interrupt)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with Holder(database), pytest.raises(KeyboardInterrupt):
            interrupter.start()
            keldrin.run_op(CHECKPOINT, payload_for(CHECKPOINT, database, duckdb_timeout=600))
        interrupter.join()
        assert children and queued(database.parent) == 0
    finally:
        signal.signal(signal.SIGINT, previous)
        os.write(released, b"x")
        for child in children:
            os.waitpid(child, 0)
