"""Writers in processes of their own, for the tests that kill them or let them race, and
what those tests read back. `make stress` runs the kill and race loops at scale."""

import contextlib
import functools
import multiprocessing
import multiprocessing.forkserver
import os
import shutil
import time

import keldrin
from database_reads import query, tables
from model_support import stress
from payload_checks import checkpoint as checkpoint_of

from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)
from quorvel._database import CHECKPOINT_OP as CHECKPOINT
from quorvel._database import SQL_OP as SQL


def scaled(quick, full):
    return full if stress() else quick


# Children come from a fork server that holds this module and nothing else: they
# start in milliseconds, and never inherit the threads of a database client.
CHILDREN = multiprocessing.get_context("forkserver")
CHILDREN.set_forkserver_preload([__name__])


@functools.cache
def fork_server():
    """Starts the fork server with this folder on PYTHONPATH: Python 3.13.0's does not
    take the parent's sys.path, so it could not preload this module, and each child
    spent half a second importing it before it did anything."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(__file__), saved]))
    try:
        multiprocessing.forkserver.ensure_running()
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


def started(work, *args):
    fork_server()
    child = CHILDREN.Process(target=work, args=args)
    child.start()
    return child


def wait_ok(child):
    child.join()
    assert child.exitcode == 0


def kill(child):
    child.kill()
    child.join()


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the child never got there"
        time.sleep(0.0001)


class Lockstep:
    """Releases its processes into each round together: they spin on a shared counter,
    which lets them go within microseconds of each other, as a semaphore does not."""

    def __init__(self, parties):
        self.parties = parties
        self.arrived = CHILDREN.Value("l", 0, lock=False)
        self.lock = CHILDREN.Lock()

    def wait(self, round_, timeout=60.0):
        with self.lock:
            self.arrived.value += 1
        deadline = time.monotonic() + timeout
        while self.arrived.value < self.parties * (round_ + 1):
            if time.monotonic() > deadline:
                raise TimeoutError("the other process stopped")


# ---- CSV files --------------------------------------------------------------------


def sink(path, row):
    keldrin.run_op("csv_sink", {"data": row, "csvPath": str(path)})


def sink_in_lockstep(lockstep, folder, rounds, writer):
    for i in range(rounds):
        lockstep.wait(i)
        sink(folder / f"{i}.csv", {"writer": writer})


def append_rows(path, count):
    for i in range(count):
        sink(path, {"row": i})


def write_big_row(path, size):
    sink(path, {"row": "x" * size})


# ---- database files ---------------------------------------------------------------

VALUES = [float(i) for i in range(1000)]
# The tests' one checkpoint, with enough samples that a kill can land inside its writes.
checkpoint = functools.partial(checkpoint_of, values=VALUES)


def checkpoints_in(path):
    """How many whole checkpoints the file holds: each state row with all its samples."""
    ((states, samples),) = query(
        "SELECT (SELECT count(*) FROM pipeline_state), (SELECT count(*) FROM data_r_C)", path
    )
    assert samples == states * len(VALUES)
    return states


def checkpoint_forever(path):
    while True:
        checkpoint(path)


def checkpoint_reporting(path, done):
    """Checkpoints for ever, counting in `done` each one whose call has returned."""
    while True:
        checkpoint(path)
        done.value += 1


@contextlib.contextmanager
def kept_on_failure(path, folder):
    """A failing check keeps the database file and its WAL, copied into `folder`, and
    names it: the next round would change them."""
    try:
        yield
    except BaseException as failure:
        folder.mkdir(parents=True, exist_ok=True)
        for kept in (path, path.with_name(path.name + ".wal")):
            if kept.exists():
                shutil.copy2(kept, folder)
        raise AssertionError(f"{failure!r}; the file and its WAL are kept in {folder}") from failure


def checkpoint_in_lockstep(lockstep, folder, rounds):
    for i in range(rounds):
        lockstep.wait(i)
        checkpoint(folder / f"{i}.duckdb")


def sql_steps_forever(path):
    for step in range(1, 10**9):
        keldrin.run_op(
            SQL,
            {
                "duckdb_path": str(path),
                "data_table": "data_r_C",
                "out_table": "scaled",
                "sql": f"CREATE OR REPLACE TABLE {{out_table}} AS "
                f"SELECT idx, value * {step} AS value, {step} AS step FROM {{in_table}}",
            },
        )


def checkpoints(path, name, calls, start):
    start.wait()
    for i in range(calls):
        keldrin.run_op(CHECKPOINT, {"run_id": name, "values": [i, i], "duckdb_path": str(path)})


def sql_steps(path, name, calls, start):
    start.wait()
    for i in range(calls):
        keldrin.run_op(
            SQL,
            {
                "duckdb_path": str(path),
                "data_table": "log",
                "out_table": "log",
                "sql": f"INSERT INTO {{in_table}} VALUES ('{name}', {i})",
            },
        )


def run_together(*works):
    """Each (work, *args) in a process of its own, all let go at once; all must succeed."""
    fork_server()
    start = CHILDREN.Barrier(len(works))
    children = [CHILDREN.Process(target=work, args=(*args, start)) for work, *args in works]
    for child in children:
        child.start()
    for child in children:
        child.join()
    assert [child.exitcode for child in children] == [0] * len(children)


def scaled_table(path):
    """The rows of the SQL steps' table: all from one step, or no table yet."""
    if "scaled" not in tables(path):
        return None
    return query("SELECT count(*), count(DISTINCT step) FROM scaled", path)[0]
