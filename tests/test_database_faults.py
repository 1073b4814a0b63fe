"""Paths and database files that neither DuckDB op can use: each op fails, and leaves the
payload and whatever is at the path as they were."""

import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
from holders import Holder
from payload_checks import fails_unchanged, payload_for, run

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)
from quorvel._database import CHECKPOINT_OP as CHECKPOINT
from quorvel._database import SQL_OP as SQL

OPS = [CHECKPOINT, SQL]
RUNTIME_ERROR = "std::runtime_error"


@pytest.mark.parametrize("op", OPS)
def test_a_file_locked_by_another_process(database, op):
    with Holder(database):
        content = database.read_bytes()
        payload = payload_for(op, database) | {"duckdb_timeout": 0}  # one try
        error = fails_unchanged(op, payload, cpp_type="duckdb::IOException")
        assert "lock" in str(error)
        assert database.read_bytes() == content


def no_database(content):
    return b"not a database" * 500


def cut_short(content):
    return content[:4096]


def scrambled(content):
    """The file headers kept, every block after them overwritten."""
    return content[:12288] + random.Random(1).randbytes(len(content) - 12288)


@pytest.mark.parametrize("damage", [no_database, cut_short, scrambled])
@pytest.mark.parametrize("op", OPS)
def test_a_damaged_database_file_stays_as_it_is(database, op, damage):
    database.write_bytes(damage(database.read_bytes()))
    content = database.read_bytes()
    fails_unchanged(op, payload_for(op, database), cpp_type="duckdb::IOException")
    assert database.read_bytes() == content
    assert not database.with_name("work.duckdb.wal").exists()


REFUSE_CHILD = """
import sys
sys.path.insert(0, sys.argv[3])
import keldrin
from payload_checks import fails_unchanged
from quorvel import _sarnovy
payload = {"run_id": "r", "values": [1.0], "duckdb_path": sys.argv[1],
           "data_table": "t", "sql": "CREATE TABLE u AS SELECT 1", "out_table": "u"}
error = fails_unchanged(sys.argv[2], payload)
print(error.cpp_type, error, sep="|")
"""


def make_fifo(path):
    os.mkfifo(path)


def make_folder(path):
    path.mkdir()


def make_link_to_folder(path):
    (path.parent / "real-folder").mkdir()
    path.symlink_to(path.parent / "real-folder")


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("make", [make_fifo, make_folder, make_link_to_folder])
def test_a_path_that_is_no_regular_file_is_refused(tmp_path, op, make):
    """In a child with a time limit: DuckDB would wait for a FIFO's writer for good."""
    path = tmp_path / "db"
    make(path)
    entries = sorted(os.listdir(tmp_path))
    child = subprocess.run(
        [sys.executable, "-c", REFUSE_CHILD, str(path), op, str(Path(__file__).parent)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.stdout == (
        f"{RUNTIME_ERROR}|{op}: payload['duckdb_path'] is not a regular file: {path}\n"
    ), child.stderr
    assert sorted(os.listdir(tmp_path)) == entries


@pytest.mark.parametrize("op", OPS)
def test_an_empty_path_is_refused_and_memory_must_be_asked_for_by_name(workdir, op):
    message = f"{op}: payload['duckdb_path'] must not be empty"
    fails_unchanged(op, payload_for(op, ""), cpp_type=RUNTIME_ERROR, message=message)
    run(op, payload_for(op, ":memory:"))
    assert os.listdir(workdir) == []


@pytest.mark.parametrize(
    ("op", "path"), [(CHECKPOINT, "run.duckdb\x00.bak"), (SQL, b"run.duckdb\x00")]
)
def test_a_nul_in_the_path_is_refused(workdir, op, path):
    """The system would end the path there, and open another file."""
    message = f"{op}: payload['duckdb_path'] must not contain a NUL character"
    fails_unchanged(op, payload_for(op, path), cpp_type=RUNTIME_ERROR, message=message)
    assert os.listdir(workdir) == []
