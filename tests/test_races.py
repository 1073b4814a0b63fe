"""Processes writing the same file at once: no call loses or removes what another wrote."""

import fcntl
import os
import threading
import warnings

import pytest
from full_disk import failing_writer
from writers import (
    Lockstep,
    append_rows,
    checkpoint_in_lockstep,
    checkpoints_in,
    scaled,
    sink,
    sink_in_lockstep,
    started,
    wait_ok,
    write_big_row,
)

pytestmark = [pytest.mark.stress, pytest.mark.slow]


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


def lock_free_once_asked(path, ask):
    """In a forked child: exits 0 when, once asked through `ask`, no one holds the
    lock of the CSV file at `path`, else 1."""
    os.read(ask, 1)
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)  # children ask side by side
    except BlockingIOError:
        os._exit(1)
    os._exit(0)


def test_a_child_forked_mid_row_keeps_no_lock_on_the_csv_file(tmp_path):
    """A child forked while another thread appends a row shares its open file, and with
    it the lock, if it held one then: every later appender would wait for as long as
    the child lived. The row is written holding the GIL, so no fork lands there."""
    path = tmp_path / "shared.csv"
    sink(path, {"row": "first"})
    writing = True

    def append_big_rows():
        while writing:
            write_big_row(path, 4 << 20)

    writer = threading.Thread(target=append_big_rows)
    ask, asked = os.pipe()
    children = []
    writer.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside a thread
            for _ in range(scaled(40, 400)):
                child = os.fork()
                if child == 0:
                    lock_free_once_asked(path, ask)
                children.append(child)
    finally:
        writing = False
        writer.join()
        os.write(asked, b"x" * len(children))
        codes = [os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) for child in children]
    assert codes == [0] * len(children)
