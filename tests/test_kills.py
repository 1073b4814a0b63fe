"""Writers killed part-way: CSV rows and database files stay whole, and the next call
goes on from what is there."""

import os
import random
import time

import pytest
from writers import (
    VALUES,
    checkpoint,
    checkpoint_forever,
    checkpoints_in,
    kill,
    scaled,
    scaled_table,
    sink,
    sql_steps_forever,
    started,
    wait_for,
    write_big_row,
)

pytestmark = [pytest.mark.stress, pytest.mark.slow]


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
        # Whatever the kill left, the path takes the next checkpoint, and every
        # checkpoint in the file is whole and there once (a WAL may hold some).
        before = checkpoints_in(path) if path.exists() else 0
        whole += before > 0
        checkpoint(path)
        assert checkpoints_in(path) == before + 1
    assert whole < scaled(25, 400), "no kill landed before the file was in place"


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
