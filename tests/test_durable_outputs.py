"""What a user keeps when a writer is killed, the disk fills up or other processes write
the same file: CSV rows and database files stay whole, and no call removes what another
one wrote. `make stress` runs the kill and race loops at scale."""

import multiprocessing
import os
import random
import subprocess
import sys
import time

import duckdb
import keldrin
import pytest
from full_disk import full_disk_child
from model_support import stress

from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

CHECKPOINT = "duckdb_checkpoint_cpp"
SQL = "duckdb_sql_cpp"


def scaled(quick, full):
    return full if stress() else quick


# Children come from a fork server that holds this module and nothing else: they
# start in milliseconds, and never inherit the threads of a database client.
CHILDREN = multiprocessing.get_context("forkserver")
CHILDREN.set_forkserver_preload([__name__])


def started(work, *args):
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


def sink(path, row):
    keldrin.run_op("csv_sink", {"data": row, "csvPath": str(path)})


# ---- CSV files --------------------------------------------------------------------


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


def sink_in_lockstep(lockstep, folder, rounds, writer):
    for i in range(rounds):
        lockstep.wait(i)
        sink(folder / f"{i}.csv", {"writer": writer})


def test_writers_starting_one_new_file_write_its_header_once(tmp_path):
    # The first hundred or so rounds rarely collide: both processes are still warming up.
    rounds = scaled(500, 2000)
    lockstep = Lockstep(2)
    children = [started(sink_in_lockstep, lockstep, tmp_path, rounds, w) for w in "ab"]
    for child in children:
        wait_ok(child)
    for i in range(rounds):
        lines = (tmp_path / f"{i}.csv").read_text().splitlines()
        assert lines[0] == "writer" and sorted(lines[1:]) == ["a", "b"], lines


FULL_DISK_CHILD = full_disk_child("""
from quorvel import _corbelan
print("ready", flush=True)
failures = 0
for line in sys.stdin:
    try:
        keldrin.run_op("csv_sink", {"data": {"row": "failing " * 20}, "csvPath": sys.argv[2]})
    except keldrin.OpError as error:
        assert str(error) == f"csv_sink_op: failed to write file: {sys.argv[2]}: File too large"
        failures += 1
print(failures)
""")


def failing_writer(path, limit):
    """A child whose every write to `path` fails, ready when this returns; each line sent
    to it is one more call, made at once (the pipe is line-buffered)."""
    child = subprocess.Popen(
        [sys.executable, "-c", FULL_DISK_CHILD, str(limit), str(path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        bufsize=1,
    )
    assert child.stdout.readline() == "ready\n"
    return child


def append_rows(path, count):
    for i in range(count):
        sink(path, {"row": i})


def test_a_failing_writer_takes_back_only_its_own_bytes(tmp_path):
    path = tmp_path / "shared.csv"
    rows = scaled(2000, 20_000)
    sink(path, {"row": "first"})
    with failing_writer(path, 0) as child:
        writer = started(append_rows, path, rows)
        while writer.is_alive():
            child.stdin.write("call\n")
        wait_ok(writer)
        child.stdin.close()
        assert int(child.stdout.read()) > 0
    lines = path.read_text().splitlines()
    assert lines == ["row", "first", *map(str, range(rows))]


def test_a_failed_write_through_a_dangling_link_keeps_the_link(tmp_path):
    link, target = tmp_path / "link.csv", tmp_path / "target.csv"
    link.symlink_to(target)
    with failing_writer(link, 10) as child:
        child.stdin.write("call\n")
        child.stdin.close()
        assert child.stdout.read() == "1\n"
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() == b""


def write_big_row(path, size):
    sink(path, {"row": "x" * size})


def test_a_row_torn_by_a_kill_stays_on_a_line_of_its_own(tmp_path):
    size = 64 << 20
    for attempt in range(20):
        path = tmp_path / f"torn-{attempt}.csv"
        sink(path, {"row": "first"})
        start = path.stat().st_size
        writer = started(write_big_row, path, size)
        wait_for(lambda: path.stat().st_size > start)  # noqa: B023
        kill(writer)
        if path.stat().st_size < start + size + 1:
            break
    else:
        pytest.fail("no kill landed inside the write")
    sink(path, {"row": "last"})
    lines = path.read_text().split("\n")
    assert lines[:2] == ["row", "first"] and lines[-2:] == ["last", ""]
    assert len(lines) == 5 and set(lines[2]) == {"x"}


def test_a_file_without_a_final_line_break_gets_no_row_glued_on(tmp_path):
    path = tmp_path / "other-tool.csv"
    path.write_text("row\nwritten by another tool")
    sink(path, {"row": "ours"})
    assert path.read_text() == "row\nwritten by another tool\nours\n"


# ---- database files ---------------------------------------------------------------

VALUES = [float(i) for i in range(1000)]


def checkpoint(path, run_id="r", values=VALUES):
    payload = {"run_id": run_id, "values": values, "duckdb_path": str(path)}
    keldrin.run_op(CHECKPOINT, payload)
    return payload


def checkpoints_in(path):
    """How many whole checkpoints the file holds: each state row with all its samples."""
    with duckdb.connect(str(path), read_only=True) as connection:
        (states,) = connection.sql("SELECT count(*) FROM pipeline_state").fetchone()
        (samples,) = connection.sql("SELECT count(*) FROM data_r_C").fetchone()
    assert samples == states * len(VALUES)
    return states


def checkpoint_forever(path):
    while True:
        checkpoint(path)


def test_a_kill_while_a_new_database_is_made_never_blocks_its_path(tmp_path):
    rng = random.Random(7)
    whole = 0
    for attempt in range(scaled(25, 400)):
        folder = tmp_path / str(attempt)
        folder.mkdir()
        path = folder / "new.duckdb"
        writer = started(checkpoint_forever, path)
        wait_for(lambda: os.listdir(folder))  # noqa: B023
        time.sleep(rng.uniform(0, 0.03))
        kill(writer)
        before = checkpoints_in(path) if path.exists() else 0
        whole += before > 0
        checkpoint(path)
        assert checkpoints_in(path) == before + 1
        assert not path.with_name("new.duckdb.wal").exists()
    assert whole < scaled(25, 400), "no kill landed before the file was in place"


FULL_DISK_DATABASE = full_disk_child("""
from quorvel import _sarnovy
payload = {
    "run_id": "r", "values": [i / 7 for i in range(200_000)], "duckdb_path": sys.argv[2],
    "sql": "CREATE TABLE t AS SELECT range / 7 AS x FROM range(200000)",
    "data_table": "-", "out_table": "t",
}
try:
    keldrin.run_op(sys.argv[3], payload)
except keldrin.OpError as error:
    print(error.cpp_type)
""")


@pytest.mark.parametrize("op", [CHECKPOINT, SQL])
@pytest.mark.parametrize("limit", [0, 4096, 256 << 10])
def test_a_full_disk_while_a_new_database_is_made_leaves_no_file(tmp_path, op, limit):
    path = tmp_path / "new.duckdb"
    child = subprocess.run(
        [sys.executable, "-c", FULL_DISK_DATABASE, str(limit), str(path), op],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0 and child.stdout, child
    assert os.listdir(tmp_path) == []
    checkpoint(path)
    assert checkpoints_in(path) == 1


def checkpoint_in_lockstep(lockstep, folder, rounds):
    for i in range(rounds):
        lockstep.wait(i)
        checkpoint(folder / f"{i}.duckdb")


def test_processes_creating_one_database_both_land_in_it(tmp_path):
    rounds = scaled(15, 200)
    lockstep = Lockstep(2)
    children = [started(checkpoint_in_lockstep, lockstep, tmp_path, rounds) for _ in range(2)]
    for child in children:
        wait_ok(child)
    # The second checkpoint of each file may stay in its WAL, beside it.
    files = [name for name in os.listdir(tmp_path) if not name.endswith(".duckdb.wal")]
    assert sorted(files) == sorted(f"{i}.duckdb" for i in range(rounds))
    assert [checkpoints_in(tmp_path / f"{i}.duckdb") for i in range(rounds)] == [2] * rounds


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


def scaled_table(path):
    """The rows of the SQL steps' table: all from one step, or no table yet."""
    with duckdb.connect(str(path), read_only=True) as connection:
        if not connection.sql("FROM duckdb_tables() WHERE table_name = 'scaled'").fetchall():
            return None
        return connection.sql("SELECT count(*), count(DISTINCT step) FROM scaled").fetchone()


def test_a_kill_during_sql_steps_keeps_the_old_or_the_new_table(tmp_path):
    path = tmp_path / "steps.duckdb"
    checkpoint(path)
    rng = random.Random(11)
    for _ in range(scaled(30, 2000)):
        writer = started(sql_steps_forever, path)
        time.sleep(rng.uniform(0.002, 0.04))
        kill(writer)
        assert scaled_table(path) in (None, (len(VALUES), 1))
        assert checkpoints_in(path) == 1


# ---- paths and texts that name no database ----------------------------------------

REFUSE_CHILD = """
import sys
import keldrin
from quorvel import _sarnovy
payload = {"run_id": "r", "values": [1.0], "duckdb_path": sys.argv[1],
           "data_table": "t", "sql": "CREATE TABLE u AS SELECT 1", "out_table": "u"}
before = dict(payload)
try:
    keldrin.run_op(sys.argv[2], payload)
except keldrin.OpError as error:
    assert payload == before
    print(error.cpp_type, error, sep="|")
"""


def make_fifo(path):
    os.mkfifo(path)


def make_folder(path):
    path.mkdir()


def make_link_to_folder(path):
    (path.parent / "real-folder").mkdir()
    path.symlink_to(path.parent / "real-folder")


@pytest.mark.parametrize("op", [CHECKPOINT, SQL])
@pytest.mark.parametrize("make", [make_fifo, make_folder, make_link_to_folder])
def test_a_path_that_is_no_regular_file_is_refused(tmp_path, op, make):
    """In a child with a time limit: DuckDB would wait for a FIFO's writer for good."""
    path = tmp_path / "db"
    make(path)
    entries = sorted(os.listdir(tmp_path))
    child = subprocess.run(
        [sys.executable, "-c", REFUSE_CHILD, str(path), op],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.stdout == (
        f"std::runtime_error|{op}: payload['duckdb_path'] is not a regular file: {path}\n"
    ), child.stderr
    assert sorted(os.listdir(tmp_path)) == entries


def refusal(op, payload, message):
    before = dict(payload)
    with pytest.raises(keldrin.OpError) as raised:
        keldrin.run_op(op, payload)
    assert (raised.value.cpp_type, str(raised.value)) == ("std::runtime_error", message)
    assert payload == before


@pytest.mark.parametrize("op", [CHECKPOINT, SQL])
def test_an_empty_path_is_refused_and_memory_must_be_asked_for_by_name(tmp_path, op, monkeypatch):
    monkeypatch.chdir(tmp_path)
    payload = {"run_id": "r", "values": [1.0], "data_table": "t"}
    payload |= {"sql": "CREATE TABLE u AS SELECT 1", "out_table": "u"}
    refusal(op, payload | {"duckdb_path": ""}, f"{op}: payload['duckdb_path'] must not be empty")
    keldrin.run_op(op, payload | {"duckdb_path": ":memory:"})
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "entries",
    [
        {"data_table": "data_src_C\x00"},
        {"out_table": "big\x00"},
        {"sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table}\x00 WHERE value > 2"},
    ],
    ids=["data_table", "out_table", "sql"],
)
def test_a_nul_in_the_sql_text_is_refused(tmp_path, entries):
    path = tmp_path / "n.duckdb"
    checkpoint(path, run_id="src", values=[1.0, 2.0, 3.0])
    payload = {
        "duckdb_path": str(path),
        "data_table": "data_src_C",
        "out_table": "big",
        "sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table} WHERE value > 2",
    } | entries
    content = path.read_bytes()
    refusal(SQL, payload, "duckdb_sql_cpp: the SQL text must not contain a NUL character")
    assert path.read_bytes() == content
