"""The checkpoints' DuckDB engine lives as long as the process: whatever happened to an
earlier call, or to the process it was forked from, the next checkpoint gets a free and
whole file, and the engine keeps neither files nor memory."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import duckdb
import memory_growth
import pytest
from memory_growth import trend
from model_support import stress
from payload_checks import checkpoint, fails_unchanged

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)
from quorvel._database import CHECKPOINT_OP as CHECKPOINT


def rows_in(path):
    """Rows of pipeline_state and of every data table, as another process reads them."""
    script = textwrap.dedent(
        """
        import sys, duckdb
        with duckdb.connect(sys.argv[1], read_only=True) as db:
            tables = [t for (t,) in db.sql("SELECT table_name FROM duckdb_tables()").fetchall()]
            print(sorted((t, db.sql(f"SELECT count(*) FROM {t}").fetchone()[0]) for t in tables))
        """
    )
    child = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True
    )
    return child.stdout.strip()


def test_a_checkpoint_after_a_failed_one_finds_the_file_free_and_whole(tmp_path):
    path = tmp_path / "work.duckdb"
    checkpoint(path)
    with duckdb.connect(str(path)) as connection:  # a data table of another shape
        connection.sql("CREATE TABLE data_odd_C (x VARCHAR)")
    fails_unchanged(CHECKPOINT, {"run_id": "odd", "values": [1.0], "duckdb_path": str(path)})
    # Nothing of the failed call holds the file: another process may write it at once.
    subprocess.run(
        [sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1]).close()", path],
        check=True,
    )
    checkpoint(path)
    assert rows_in(path) == "[('data_odd_C', 0), ('data_r_C', 4), ('pipeline_state', 2)]"


def test_a_child_forked_after_a_checkpoint_checkpoints_on_its_own(tmp_path):
    checkpoint(tmp_path / "parent.duckdb")
    pid = os.fork()
    if pid == 0:  # the child: never back into pytest
        try:
            checkpoint(tmp_path / "child.duckdb", "child")
            checkpoint(tmp_path / "parent.duckdb", "child")
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    checkpoint(tmp_path / "parent.duckdb")
    assert rows_in(tmp_path / "child.duckdb") == "[('data_child_C', 2), ('pipeline_state', 1)]"
    assert rows_in(tmp_path / "parent.duckdb") == (
        "[('data_child_C', 2), ('data_r_C', 4), ('pipeline_state', 3)]"
    )


FORKS_BESIDE_CHECKPOINTS = f"""
import os, pathlib, sys, threading, time, warnings
sys.path.insert(0, {str(Path(__file__).parent)!r})
from payload_checks import checkpoint
from quorvel import _sarnovy
folder, forks = pathlib.Path(sys.argv[1]), int(sys.argv[2])
warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside threads is the point
stop = threading.Event()
def loop(name):
    while not stop.is_set():
        checkpoint(folder / f"{{name}}.duckdb", name)
# Two threads, so that one may hold this process's DuckDB lock while it waits for the GIL.
threads = [threading.Thread(target=loop, args=(name,)) for name in ("a", "b")]
for thread in threads:
    thread.start()
finished = hung = 0
for i in range(forks):
    pid = os.fork()
    if pid == 0:
        try:
            checkpoint(folder / f"child-{{i}}.duckdb", "child")
            os._exit(0)
        except BaseException:
            os._exit(1)
    deadline = time.monotonic() + 60
    while (status := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    if status[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        hung += 1
    else:
        finished += os.waitstatus_to_exitcode(status[1]) == 0
stop.set()
for thread in threads:
    thread.join()
print(finished, hung)
"""


@pytest.mark.slow
def test_children_forked_beside_checkpointing_threads_all_finish(tmp_path):
    """A child forked while another thread held an import lock, or this process's DuckDB
    lock, waited for it for good: about one in 400 did."""
    forks = 400 if stress() else 100
    child = subprocess.run(
        [sys.executable, "-c", FORKS_BESIDE_CHECKPOINTS, str(tmp_path), str(forks)],
        capture_output=True,
        text=True,
        timeout=1800,
    )
    assert (child.returncode, child.stderr) == (0, ""), child.stderr
    assert child.stdout.split() == [str(forks), "0"]
    for i in range(0, forks, 37):
        assert rows_in(tmp_path / f"child-{i}.duckdb") == (
            "[('data_child_C', 2), ('pipeline_state', 1)]"
        )


MANY_FILES = f"""
import pathlib, sys
sys.path.insert(0, {str(Path(memory_growth.__file__).parent)!r})
import keldrin
from memory_growth import allocated_bytes
folder, warm_up, rounds = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def sweep():
    for i in range(100):
        payload = {{"run_id": "r", "values": [1.0] * 10, "duckdb_path": str(folder / f"{{i}}.db")}}
        keldrin.run_op("duckdb_checkpoint_cpp", payload)
for _ in range(warm_up):
    sweep()
readings = []
for _ in range(rounds):
    sweep()
    readings.append(allocated_bytes())
print(readings)
"""


@pytest.mark.stress
@pytest.mark.memory
@pytest.mark.slow
def test_many_checkpoints_over_many_files_keep_memory_flat(tmp_path):
    # DuckDB's own caches grow over the first 20 or so rounds, then hold.
    warm_up = 24
    rounds = 100 if stress() else 24  # 10,000 checkpoints in `make stress`
    child = subprocess.run(
        [sys.executable, "-c", MANY_FILES, str(tmp_path), str(warm_up), str(rounds)],
        capture_output=True,
        text=True,
        env=os.environ | {"MALLOC_ARENA_MAX": "1"},
    )
    assert child.returncode == 0, child.stderr
    # Each reading follows a sweep over every file, a whole cycle of the engine's
    # rebuilds. What malloc has handed out is exact, where resident memory moves by
    # some MiB with the machine's load: its trend over the thirds of the run stays
    # within 256 bytes a call (a leak of 1 KiB a call is caught).
    readings = json.loads(child.stdout)
    calls_apart = 100 * (rounds - rounds // 3)  # from the first third's middle to the last's
    grown = trend(readings)
    assert grown <= 256 * calls_apart, f"{grown} bytes more: {readings}"
    # The process is gone and held nothing: every file opens elsewhere, whole.
    for i in range(0, 100, 7):
        assert rows_in(tmp_path / f"{i}.db") == (
            f"[('data_r_C', {10 * (warm_up + rounds)}), ('pipeline_state', {warm_up + rounds})]"
        )


def test_interpreter_exit_with_the_engine_built(tmp_path):
    script = (
        "import sys, keldrin\n"
        "from quorvel import _sarnovy\n"
        "keldrin.run_op('duckdb_checkpoint_cpp', {'run_id': 'r', 'duckdb_path': sys.argv[1]})\n"
    )
    child = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "exit.duckdb")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (child.returncode, child.stderr) == (0, "")
    assert rows_in(tmp_path / "exit.duckdb") == "[('data_r_C', 0), ('pipeline_state', 1)]"
