"""Power losses at every moment of the ops' checkpoints and folds, of a new database
file, and of the main job with its CSV: every state that a loss can leave (built by
power_loss from one recorded run) opens, holds every checkpoint reported done before
the loss, and goes on from there."""

import csv
import io
import os
import random
import shutil
import tempfile
import traceback
from pathlib import Path

import duckdb
import pytest
from checkpoint_intervals import assert_equal_runs
from database_reads import read_whole
from demo_support import DEMO_ENV, demo
from model_support import FAST_FOLDER
from power_loss import build_recorder, put, recorded, states
from writers import VALUES, checkpoint, checkpoints_in, scaled

from quorvel._database import table_name


@pytest.fixture(scope="module")
def recorder(tmp_path_factory):
    return build_recorder(tmp_path_factory.mktemp("recorder"))


@pytest.fixture
def root():
    """The folder that a recorded child writes into and each state is put in: on tmpfs
    where there is one, since every state is written and opened."""
    folder = Path(os.path.realpath(tempfile.mkdtemp(dir=FAST_FOLDER)))
    yield folder / "root"
    shutil.rmtree(folder, ignore_errors=True)


def every_state(record, tmp_path, rng, cuts, per_cut, check):
    """Puts each state of the record in its folder and checks it; the count of
    states. Every state is checked: the first that fails each way is kept in
    tmp_path, and the failures are counted by their first line."""
    count, failures = 0, {}
    for cut, state in states(record, rng, cuts, per_cut):
        put(record.root, state)
        try:
            check(cut, record.marks(cut))
        except (AssertionError, duckdb.Error) as failure:
            where = traceback.extract_tb(failure.__traceback__)[-1]
            said = (str(failure) or repr(failure)).splitlines()[0][:200]
            kind = f"{type(failure).__name__} in {where.name}, line {where.lineno}: {said}"
            if kind not in failures:
                kept = tmp_path / f"failed-{len(failures)}"
                shutil.copytree(record.root, kept)
                failures[kind] = [0, f"first after event {cut} of {len(record.events)}, in {kept}"]
            failures[kind][0] += 1
        count += 1
    print(f"{count} states")
    assert not failures, "\n".join(
        f"{n} x {kind} ({where})" for kind, (n, where) in failures.items()
    )
    return count


# ---- the simulator ---------------------------------------------------------------


@pytest.mark.parametrize("synced", [False, True])
def test_a_file_renamed_into_place_is_whole_after_a_loss_only_if_synced_first(
    recorder, root, synced
):
    """The pattern of a new file under a name of its own, renamed over the old one:
    without a sync of its bytes first, a loss can leave the new name on a file
    without them."""
    root.mkdir()
    (root / "kept").write_bytes(b"old")
    body = f"""
    import os
    with open({str(root / ".kept.new")!r}, "wb") as file:
        file.write(b"new" * 1000)
        file.flush()
        if {synced}:
            os.fsync(file.fileno())
    os.rename({str(root / ".kept.new")!r}, {str(root / "kept")!r})
    folder = os.open({str(root)!r}, os.O_RDONLY)
    os.fsync(folder)
    reported("renamed")
    """
    record = recorded(recorder, root, body, os.environ)
    found = set()
    for cut, state in states(record, random.Random(1), 100, 6):
        kept = state[str(root / "kept")]
        found.add(kept if kept in (b"old", b"new" * 1000) else "torn")
        if record.marks(cut):
            assert kept != b"old"
    assert found == ({b"old", b"new" * 1000} if synced else {b"old", b"new" * 1000, "torn"})


# ---- the ops ------------------------------------------------------------------------

OPS = {
    # From no file: the first call makes it (a new file), the others fold now and then.
    "the checkpoint op's folds": (
        "",
        f"for _ in range({scaled(20, 200)}):\n    checkpoint(path)\n    reported('checkpoint')",
    ),
    "the SQL op's fold at its close": (
        "checkpoint",
        f"for step in range({scaled(3, 30)}):\n"
        "    keldrin.run_op(SQL, {'duckdb_path': path, 'data_table': 'data_r_C',"
        " 'out_table': 's', 'sql': f'CREATE OR REPLACE TABLE {{out_table}} AS"
        " SELECT sum(value) + {step} AS total FROM {{in_table}}'})\n"
        "    reported(f'sql {step}')",
    ),
}


@pytest.mark.parametrize("case", OPS)
@pytest.mark.stress
@pytest.mark.slow
def test_a_power_loss_during_the_ops_keeps_every_reported_checkpoint(
    tmp_path, recorder, root, case
):
    before, body = OPS[case]
    root.mkdir()
    path = root / "db.duckdb"
    if before:
        checkpoint(path)
    code = f"import keldrin\nfrom writers import SQL, checkpoint\npath = {str(path)!r}\n{body}"
    record = recorded(recorder, root, code, DEMO_ENV)
    rng = random.Random(40)

    def check(cut, marks):
        done = marks.count("checkpoint") + bool(before)
        if not path.exists():
            assert done == 0
            return
        rows, held = read_whole(path)
        held = held.get("data_r_C", 0)
        assert rows.get("data_r_C", 0) == held * len(VALUES)
        # The call under way may have landed without saying so.
        assert done <= held <= done + 1
        sql_done = [mark for mark in marks if mark.startswith("sql")]
        if sql_done:
            assert rows["s"] == 1
        # The next call goes on from what is there.
        if rng.random() < 0.1:
            checkpoint(path)
            assert checkpoints_in(path) == held + 1

    every_state(record, tmp_path, rng, scaled(40, 2000), scaled(3, 12), check)


# ---- the main job --------------------------------------------------------------------

CHUNK = 250
CHUNKS = scaled(12, 40)


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    rng = random.Random(41)
    path = tmp_path_factory.mktemp("input") / "samples.txt"
    path.write_text("".join(f"{rng.gauss(5, 1):.6f}\n" for _ in range(CHUNKS * CHUNK)))
    return path


# Each checkpoint the demo's op returned is marked; the demo then runs as its command.
DEMO_RECORDED = """\
import runpy, keldrin
run_op = keldrin.run_op

def marking(op, payload):
    run_op(op, payload)
    if op == "duckdb_checkpoint_cpp":
        reported("checkpoint")

keldrin.run_op = marking
sys.argv = ["quorvel_demo", *{args!r}]
runpy.run_module("quorvel_demo", run_name="__main__")
"""


@pytest.mark.parametrize("every", [1, 3])
@pytest.mark.stress
@pytest.mark.slow
@pytest.mark.replayed
def test_a_power_loss_during_the_main_job_loses_no_reported_chunk(
    tmp_path, recorder, root, samples, every
):
    out = root / "out"
    args = [*map(str, ["--input", samples, "--chunk-size", CHUNK, "--window", 600])]
    args += ["--checkpoint-every", str(every), "--run-id", "p", "--out", str(out)]
    whole = tmp_path / "whole"
    assert demo(*args[:-1], whole).returncode == 0
    root.mkdir()
    record = recorded(recorder, root, DEMO_RECORDED.format(args=args), DEMO_ENV)
    whole_lines = (whole / "stats.csv").read_bytes().split(b"\n")
    rng = random.Random(42)
    cuts, per_cut = scaled(40, 1000), scaled(3, 8)
    # A demo run per state taken up: a bounded number of them, spread over the run.
    wanted = scaled(10, 100)
    points = [n * len(record.events) // wanted for n in range(wanted)]
    taken = []
    data_table = table_name("data", "p", "samples")

    def check(cut, marks):
        done = marks.count("checkpoint")
        if done:
            _, held = read_whole(out / "quorvel.duckdb")
            assert held.get(data_table, 0) >= done
        if points and cut >= points[0]:
            points.pop(0)
            taken.append(cut)
            go_on(args, out, whole, whole_lines)

    every_state(record, tmp_path, rng, cuts, per_cut, check)
    print(f"{len(taken)} taken up with --append")
    assert len(taken) >= wanted // 2, "too few states to take up"


@pytest.mark.parametrize("every", [1, 3])
def test_rows_of_checkpointed_chunks_that_a_loss_took_are_written_again(tmp_path, samples, every):
    """stats.csv ends within chunk 3's row, as a power loss can leave it; the
    database holds 6 chunks: --append writes the rows of chunks 3 to 6 from their
    checkpoints, after the cut line, then goes on."""
    args = ["--input", samples, "--chunk-size", CHUNK, "--window", 600]
    args += ["--checkpoint-every", every, "--run-id", "p"]
    whole, out = tmp_path / "whole", tmp_path / "out"
    assert demo(*args, "--chunks", 8, "--out", whole).returncode == 0
    assert demo(*args, "--chunks", 6, "--out", out).returncode == 0
    lines = (out / "stats.csv").read_bytes().split(b"\n")
    (out / "stats.csv").write_bytes(b"\n".join(lines[:3]) + b"\n" + lines[3][:20])
    result = demo(*args, "--chunks", 8, "--out", out, "--append")
    assert result.returncode == 0, result.stderr
    whole_lines = (whole / "stats.csv").read_bytes().split(b"\n")
    assert_equal_runs(out, whole, rows=kept_rows(out, whole_lines))


def go_on(args, out, whole, whole_lines):
    """The run taken up with --append (or started again, where nothing of it was
    stored) ends equal to the uninterrupted run."""
    result = demo(*args, "--append")
    if result.returncode == 2 and "nothing of it was stored" in result.stderr:
        result = demo(*args)
    assert result.returncode == 0, result.stderr
    assert_equal_runs(out, whole, rows=kept_rows(out, whole_lines))


def kept_rows(out, whole_lines):
    """The rows of the run's stats.csv beside the lines that a power loss cut short at
    a sector (each the start of a row, on a line of its own)."""
    lines = (out / "stats.csv").read_bytes().split(b"\n")
    whole = set(whole_lines)
    for line in lines:
        if line not in whole:
            assert any(row.startswith(line) for row in whole), line
    kept = b"\n".join(line for line in lines if line in whole).decode()
    return list(csv.reader(io.StringIO(kept)))


# A stream merged as a run of many streams merges it, after the run's plan has made the
# database.
MERGE_RECORDED = """\
from pathlib import Path
from quorvel_demo.cluster.merge import merge_stream

out = Path({out!r})
merge_stream(out / "quorvel.duckdb", out / "stats.csv", Path({folder!r}), "a", out)
"""


@pytest.mark.stress
@pytest.mark.slow
@pytest.mark.replayed
def test_a_power_loss_never_leaves_a_merged_stream_without_its_rows(
    tmp_path, recorder, root, samples
):
    """Where the database holds a stream, no later run writes its rows again: they
    are on disk by then. (A state without the merge is taken up by running the stream
    again.)"""
    out, folder = root / "out", root / "streams" / "a"
    args = ["--input", samples, "--chunk-size", CHUNK, "--chunks", 6, "--run-id", "a"]
    assert demo(*args, "--out", folder).returncode == 0
    stream_rows = (folder / "stats.csv").read_text().splitlines()[1:]
    out.mkdir()
    with duckdb.connect(out / "quorvel.duckdb") as connection:
        connection.execute("CREATE TABLE plans (run_id VARCHAR)")
    script = MERGE_RECORDED.format(out=str(out), folder=str(folder))
    record = recorded(recorder, root, script, DEMO_ENV)
    data_table = table_name("data", "a", "samples")
    merged = 0

    def check(cut, marks):
        nonlocal merged
        held, _ = read_whole(out / "quorvel.duckdb")
        if data_table in held:
            merged += 1
            lines = set((out / "stats.csv").read_text().splitlines())
            assert lines.issuperset(stream_rows)

    every_state(record, tmp_path, random.Random(43), scaled(60, 1000), scaled(3, 8), check)
    assert merged, "no state holds the merge"
