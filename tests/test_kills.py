"""Writers killed part-way: CSV rows and database files stay whole, and the next call
goes on from what is there."""

import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest
from database_reads import query, read_whole
from demo_support import DEMO_COMMAND, DEMO_ENV
from writers import (
    CHILDREN,
    VALUES,
    checkpoint,
    checkpoint_forever,
    checkpoint_reporting,
    checkpoints_in,
    kept_on_failure,
    kill,
    scaled,
    scaled_table,
    sink,
    sql_steps_forever,
    started,
    wait_for,
    write_big_row,
)

from quorvel._database import table_name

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
        # The next call also takes the folder in which the killed call built the file.
        assert not list(folder.glob(".new.duckdb.new-*"))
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


def kills():
    """Kills per loop: QUORVEL_KILLS, else 50, and 1,000 under `make stress`."""
    return int(os.environ.get("QUORVEL_KILLS", scaled(50, 1000)))


def held_checkpoints(path, chunk):
    """The checkpoints of each data table, after reading every table to its last value;
    each checkpoint must be whole: its state row with its `chunk` samples."""
    rows, states = read_whole(path) if path.exists() else ({}, {})
    for data_table, held in states.items():
        assert rows[data_table] == held * chunk, f"{data_table}: {rows[data_table]} rows"
    return states


def test_kills_during_checkpoints_and_folds_keep_every_reported_checkpoint(tmp_path):
    rng = random.Random(31)
    done = CHILDREN.Value("q", 0, lock=False)
    for n in range(kills()):
        # A fresh file now and then keeps each read short. It is made before the
        # kills: making one takes longer than most children live (another test
        # kills that).
        path = tmp_path / f"{n // 200}.duckdb"
        if n % 200 == 0:
            checkpoint(path)
            done.value = 1
        writer = started(checkpoint_reporting, path, done)
        # Past a random number of its checkpoints (none to three), at a random moment
        # of those that follow: kills inside checkpoints and folds at any machine's
        # speed, where a kill at a random time could come before the first one.
        reached = done.value + rng.randrange(4)
        wait_for(lambda: done.value >= reached)  # noqa: B023
        time.sleep(rng.uniform(0, 0.05))
        kill(writer)
        with kept_on_failure(path, tmp_path / f"kill-{n}"):
            held = held_checkpoints(path, len(VALUES)).get("data_r_C", 0)
            # The call under way may have landed without saying so.
            assert done.value <= held <= done.value + 1
        done.value = held


def test_kills_of_the_demo_keep_every_checkpoint_a_reader_saw(tmp_path):
    """The demo killed at random moments (start-up, chunks, folds, the summaries, the
    plot), then run again with --append; a run that ends gives way to the next."""
    rng = random.Random(30)
    chunk = 250
    samples = tmp_path / "samples.txt"
    samples.write_text("".join(f"{rng.gauss(5, 1):.6f}\n" for _ in range(120 * chunk)))
    landed = 0
    for n in range(kills()):
        # A fresh folder now and then keeps each read short.
        if n % 40 == 0:
            out = tmp_path / f"out-{n // 40}"
            path = out / "quorvel.duckdb"
            run, seen = 0, {}
        run_id = f"k{run}"
        going_on = table_name("data", run_id, "samples") in seen
        # A checkpoint per chunk: each one a reader sees holds one chunk's samples.
        args = ["--input", samples, "--chunk-size", chunk, "--checkpoint-every", 1]
        args += ["--out", out, "--run-id", run_id]
        child = subprocess.Popen(
            [*DEMO_COMMAND, *map(str, args), *["--append"] * going_on],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            env=DEMO_ENV,
        )
        try:
            ended = child.wait(timeout=rng.uniform(0, 3.0))
        except subprocess.TimeoutExpired:
            child.kill()
            ended = None
        _, stderr = child.communicate()
        with kept_on_failure(path, tmp_path / f"kill-{n}"):
            assert ended in (None, 0), stderr
            states = held_checkpoints(path, chunk)
            # Nothing that a reader saw after an earlier kill is gone.
            assert all(states.get(table, 0) >= held for table, held in seen.items())
        seen = states
        run += ended == 0
        landed += sum(states.values()) > 0
    # Kills came after checkpoints had landed, not only during start-ups.
    assert landed > 0


# ---- a kill inside each block write of a fold ---------------------------------------

TORN_WRITE = Path(__file__).with_name("torn_write.c")

# Each in a fresh process: a commit, then a fold by the named way.
FOLDERS = {
    "the checkpoint op's folds": "for _ in range(20): checkpoint(path)",
    "the SQL op's fold at its close": (
        "checkpoint(path)\n"
        "keldrin.run_op(SQL, {'duckdb_path': path, 'data_table': 'data_r_C', 'out_table': 's',"
        " 'sql': 'CREATE OR REPLACE TABLE {out_table} AS SELECT sum(value) FROM {in_table}'})"
    ),
    "DuckDB's own CHECKPOINT": "checkpoint(path)\nduckdb.connect(path).execute('CHECKPOINT')",
}


@pytest.fixture(scope="module")
def torn_write(tmp_path_factory):
    library = tmp_path_factory.mktemp("torn") / "torn_write.so"
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", library, TORN_WRITE, "-ldl"], check=True
    )
    return library


# A table with a deleted row, which no fold changes: its stored deletes are metadata that
# DuckDB keeps in place, and that the ops' folds write afresh.
KEPT = "CREATE TABLE kept AS SELECT range AS v FROM range(100); DELETE FROM kept WHERE v = 0"
KEPT_ROWS = 99


def file_folded_by_duckdb(path):
    """A file as DuckDB leaves it after a few folds of its own: its newest header's
    metadata shares a block with free parts, which DuckDB's next fold rewrites."""
    checkpoint(path)
    with duckdb.connect(str(path)) as connection:
        connection.execute(KEPT)
        for _ in range(2):
            # One more whole checkpoint: its samples and its state row.
            connection.execute(
                f"BEGIN; INSERT INTO data_r_C SELECT * FROM data_r_C LIMIT {len(VALUES)}; "
                "INSERT INTO pipeline_state SELECT * FROM pipeline_state LIMIT 1; COMMIT"
            )
            connection.execute("CHECKPOINT")
    return checkpoints_in(path)


def fold_torn(torn_write, base, path, folder, write, pages):
    """The fold's `write`-th block write stopped after `pages` pages by a kill; False
    when the fold has fewer block writes."""
    for name in (path, path.with_name(path.name + ".wal")):
        name.unlink(missing_ok=True)
    shutil.copy(base, path)
    env = DEMO_ENV | {
        "LD_PRELOAD": f"{os.environ.get('LD_PRELOAD', '')} {torn_write}".strip(),
        "TORN_FILE": str(path),
        "TORN_WRITE": str(write),
        "TORN_PAGES": str(pages),
        "PYTHONPATH": os.pathsep.join([str(Path(__file__).parent), DEMO_ENV["PYTHONPATH"]]),
    }
    code = "\n".join(
        [
            "import duckdb, keldrin",
            "from writers import SQL, checkpoint",
            f"path = {str(path)!r}",
            folder,
        ]
    )
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode in (0, -signal.SIGKILL), result.stderr
    return result.returncode != 0


@pytest.mark.parametrize("folder", FOLDERS)
def test_a_kill_inside_any_block_write_of_a_fold_leaves_the_file_readable(
    tmp_path, torn_write, folder
):
    base = tmp_path / "base.duckdb"
    before = file_folded_by_duckdb(base)
    path = tmp_path / "torn.duckdb"
    unreadable = []
    for write in range(1, 1000):
        # Cut after its first page, a block has its new checksum over mostly old
        # bytes; `make stress` also cuts each in its middle.
        for pages in scaled((1,), (1, 32)):
            if not fold_torn(torn_write, base, path, FOLDERS[folder], write, pages):
                break
            try:
                assert checkpoints_in(path) >= before
                assert query("SELECT count(*) FROM kept", path) == [(KEPT_ROWS,)]
            except duckdb.Error as error:
                unreadable.append((write, pages, str(error).splitlines()[0]))
        else:
            continue
        break
    assert write > 1, "the fold wrote no block"
    if folder == "DuckDB's own CHECKPOINT":
        # The harness tears the write that matters: DuckDB's own fold still loses the
        # file, which is why the ops seal their folds.
        assert unreadable, "DuckDB's own fold survived every torn write: is sealing still needed?"
    else:
        assert unreadable == []
