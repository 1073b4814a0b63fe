"""Database files the DuckDB ops cannot use, and texts that must not reach DuckDB: the ops
fail and leave file and payload as they were."""

import random
import subprocess
import sys
import textwrap

import duckdb
import keldrin
import pytest

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)

SQL_PAYLOAD = {"data_table": "data_r_C", "sql": "CREATE TABLE t AS SELECT 1", "out_table": "t"}
PAYLOADS = {
    "duckdb_checkpoint_cpp": {"run_id": "r", "values": [1.0, 2.0]},
    "duckdb_sql_cpp": SQL_PAYLOAD,
}


def fails_leaving_all_as_it_was(op, payload, path):
    before, content = dict(payload), path.read_bytes()
    with pytest.raises(keldrin.OpError) as raised:
        keldrin.run_op(op, payload)
    assert list(payload.items()) == list(before.items())
    assert path.read_bytes() == content
    return raised.value


@pytest.fixture
def database(tmp_path):
    """A database file with a checkpoint of 5000 samples in it."""
    path = tmp_path / "work.duckdb"
    keldrin.run_op(
        "duckdb_checkpoint_cpp",
        {"run_id": "r", "values": list(range(5000)), "duckdb_path": str(path)},
    )
    return path


def test_sql_on_a_file_locked_by_another_process(database):
    holder = textwrap.dedent(
        """
        import sys, duckdb
        connection = duckdb.connect(sys.argv[1])
        print("ready", flush=True)
        sys.stdin.read()
        """
    )
    with subprocess.Popen(
        [sys.executable, "-c", holder, str(database)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    ) as process:
        try:
            assert process.stdout.readline() == "ready\n"
            payload = SQL_PAYLOAD | {"duckdb_path": str(database), "duckdb_timeout": 0}
            error = fails_leaving_all_as_it_was("duckdb_sql_cpp", payload, database)
            assert error.cpp_type == "duckdb::IOException" and "lock" in str(error)
        finally:
            process.stdin.close()
    with duckdb.connect(str(database), read_only=True) as connection:
        assert connection.sql("SELECT count(*) FROM duckdb_tables()").fetchall() == [(2,)]


def cut_short(content):
    return content[:4096]


def scrambled(content):
    """The file headers kept, every block after them overwritten."""
    return content[:12288] + random.Random(1).randbytes(len(content) - 12288)


@pytest.mark.parametrize("damage", [cut_short, scrambled])
@pytest.mark.parametrize("op", list(PAYLOADS))
def test_a_damaged_database_file_stays_as_it_is(database, op, damage):
    database.write_bytes(damage(database.read_bytes()))
    payload = PAYLOADS[op] | {"duckdb_path": str(database)}
    error = fails_leaving_all_as_it_was(op, payload, database)
    assert error.cpp_type == "duckdb::IOException"
    assert not database.with_name("work.duckdb.wal").exists()


@pytest.mark.parametrize(
    "entries",
    [
        {"sql": b"CREATE TABLE t_\xff AS SELECT 1 AS one"},
        {"sql": b'CREATE TABLE t AS SELECT 1 AS "c\xff"'},
        {"sql": "CREATE TABLE t_{in_table} AS SELECT 1 AS one", "data_table": b"\xff"},
    ],
)
def test_a_sql_text_that_is_not_utf8_never_reaches_the_database(database, entries):
    """DuckDB would put the name in its catalog, and other clients could no longer
    even list the tables."""
    payload = SQL_PAYLOAD | {"duckdb_path": str(database)} | entries
    before, content = dict(payload), database.read_bytes()
    with pytest.raises(UnicodeDecodeError):
        keldrin.run_op("duckdb_sql_cpp", payload)
    assert payload == before
    assert database.read_bytes() == content


def test_a_failure_whose_text_is_not_utf8_still_reaches_the_caller(tmp_path):
    """DuckDB names the path in its message; the host shows the bytes as escapes."""
    payload = SQL_PAYLOAD | {"duckdb_path": bytes(tmp_path) + b"/missing-\xff/work.duckdb"}
    with pytest.raises(keldrin.OpError) as raised:
        keldrin.run_op("duckdb_sql_cpp", payload)
    assert raised.value.cpp_type == "duckdb::IOException"
    assert "missing-\\xff" in str(raised.value)
