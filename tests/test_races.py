"""Processes writing the same file at once: no call loses or removes what another wrote."""

import os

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
