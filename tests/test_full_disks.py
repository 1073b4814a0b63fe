"""Writers that meet a full disk: the call fails, says so, and takes back only the bytes it
wrote; a new file appears whole or not at all."""

import os
import shutil
import subprocess
import sys

import pytest
from database_reads import reading
from full_disk import failing_writer, full_disk_child
from writers import CHECKPOINT, SQL, checkpoint, checkpoints_in

pytestmark = pytest.mark.stress


FULL_DISK = full_disk_child("""
    from quorvel import _corbelan
    error = fails_unchanged("csv_sink", {"data": {"text": "x" * 100}, "csvPath": sys.argv[2]})
    print(error.cpp_type, error, sep="|")
""")


@pytest.mark.parametrize("existing", [None, "text\nold\n"])
def test_a_write_that_fails_is_reported_and_undone(tmp_path, existing):
    """Only this call's bytes go; a file the call created stays, empty: another
    appender may already hold it open."""
    path = tmp_path / "full.csv"
    if existing is not None:
        path.write_text(existing)
    limit = len(existing or "") + 20
    child = subprocess.run(
        [sys.executable, "-c", FULL_DISK, str(limit), str(path)],
        capture_output=True,
        text=True,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == (
        f"std::runtime_error|csv_sink_op: failed to write file: {path}: File too large"
    )
    assert path.read_text() == (existing or "")


def test_a_failed_write_through_a_dangling_link_keeps_the_link(tmp_path):
    link, target = tmp_path / "link.csv", tmp_path / "target.csv"
    link.symlink_to(target)
    with failing_writer(link, 10) as child:
        child.stdin.write("call\n")
        child.stdin.close()
        assert child.stdout.read() == "1\n"
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() == b""


FULL_DISK_DATABASE = full_disk_child("""
from quorvel import _sarnovy
payload = {
    "run_id": "r", "values": [i / 7 for i in range(200_000)], "duckdb_path": sys.argv[2],
    "sql": "CREATE TABLE t AS SELECT range / 7 AS x FROM range(200000)",
    "data_table": "-", "out_table": "t",
}
print(fails_unchanged(sys.argv[3], payload).cpp_type)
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


FOLD_PAST_THE_LIMIT = full_disk_child("""
import random
from quorvel import _sarnovy
rng = random.Random(3)
small_calls = int(sys.argv[3]) if len(sys.argv) > 3 else 1
for count in (22_000, 22_000, *[10] * small_calls):  # each call's fold is due
    keldrin.run_op("duckdb_checkpoint_cpp", {
        "run_id": "r", "values": [rng.random() for _ in range(count)], "duckdb_path": sys.argv[2]
    })
print("reported", flush=True)
""")


def test_a_fold_that_fails_after_the_commit_leaves_the_call_a_success(tmp_path):
    """The commits fit under the limit, the folds that follow them do not. Before, each
    such call raised though its rows were in the file, and a caller that tried again
    stored them twice."""
    path = tmp_path / "folds.duckdb"
    checkpoint(path, "big", values=[i / 7 for i in range(200_000)])
    limit = path.stat().st_size + (64 << 10)
    child = subprocess.run(
        [sys.executable, "-c", FOLD_PAST_THE_LIMIT, str(limit), str(path), "1"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0 and child.stdout == "reported\n", child
    assert path.stat().st_size <= limit
    assert path.with_name("folds.duckdb.wal").stat().st_size > 0  # no fold got through
    with reading(path) as connection:
        states = connection.execute("SELECT run_id, count(*) FROM pipeline_state GROUP BY 1")
        assert sorted(states.fetchall()) == [("big", 1), ("r", 3)]
        assert connection.execute("SELECT count(*) FROM data_r_C").fetchone() == (44_010,)
    checkpoint(path)  # without the limit, the file goes on


def refused_writes(folder, small_calls):
    """The writes that the file-size limit refused (EFBIG) in the fold test's child,
    making `small_calls` calls of 10 values after the calls whose folds fail."""
    folder.mkdir()
    path = folder / "folds.duckdb"
    checkpoint(path, "big", values=[i / 7 for i in range(200_000)])
    limit = path.stat().st_size + (64 << 10)
    trace = folder / "trace"
    command = [sys.executable, "-c", FOLD_PAST_THE_LIMIT, str(limit), str(path), str(small_calls)]
    strace = ["strace", "-f", "-qq", "-Z", "-e", "signal=none", "-o", str(trace)]
    subprocess.run(strace + ["-e", "trace=write,pwrite64,pwritev,pwritev2"] + command, check=True)
    return trace.read_text().count("EFBIG")


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_a_fold_that_failed_is_not_tried_again_at_every_call(tmp_path):
    """Each fold on a full disk fails, and spoils the engine that the next call builds
    again: calls after a failed fold leave the WAL as it is until it has doubled."""
    failed = refused_writes(tmp_path / "folds", 20)
    assert failed > 0
    assert refused_writes(tmp_path / "twenty-more-calls", 40) == failed
