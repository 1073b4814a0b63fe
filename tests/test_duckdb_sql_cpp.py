"""The "duckdb_sql_cpp" op, run through the reference host: the keys it needs, the
placeholders it fills in, the steps it chains, and the texts it refuses."""

import subprocess
import sys
import textwrap

import duckdb
import pytest
from database_reads import query, tables
from payload_checks import fails_unchanged, run

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)

CHECKPOINT = "duckdb_checkpoint_cpp"
SQL = "duckdb_sql_cpp"
RUNTIME_ERROR = "std::runtime_error"

pytestmark = pytest.mark.usefixtures("workdir")


def sql_payload(sql, data_table="data_r1_C", out_table="t2", path="work.duckdb"):
    return {"duckdb_path": path, "data_table": data_table, "sql": sql, "out_table": out_table}


@pytest.mark.parametrize(
    ("keys", "missing"),
    [
        ((), "duckdb_path"),
        (("data_table", "out_table"), "duckdb_path"),
        (("duckdb_path",), "data_table"),
        (("duckdb_path", "data_table", "out_table"), "sql"),
        (("duckdb_path", "data_table", "sql"), "out_table"),
    ],
)
def test_sql_reports_the_first_missing_key(workdir, keys, missing):
    full = sql_payload("CREATE TABLE t AS SELECT 1")
    message = f"duckdb_sql_cpp requires payload['{missing}']"
    payload = {key: full[key] for key in keys}
    fails_unchanged(SQL, payload, cpp_type=RUNTIME_ERROR, message=message)
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("key", ["duckdb_path", "data_table", "sql", "out_table"])
@pytest.mark.parametrize("value", [None, 3, 2.5])
def test_sql_refuses_non_text_values_before_opening_the_file(workdir, key, value):
    payload = sql_payload("CREATE TABLE t AS SELECT 1") | {key: value}
    fails_unchanged(SQL, payload, cpp_type="pybind11::cast_error")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize(
    ("data_table", "out_table", "text", "expected"),
    [
        ("a", "t", "{in_table}|{in_table}|{in_table}", "a|a|a"),
        ("x{in_table}y", "t", "<{in_table}>", "<x{in_table}y>"),
        ("<{out_table}>", "t", "{in_table}", "<t>"),
        ("a", "{in_table}", "{out_table}", "{in_table}"),
        ("a", "t", "no placeholders", "no placeholders"),
        ("a", "t", "{IN_TABLE} { in_table } {in_table", "{IN_TABLE} { in_table } {in_table"),
        ("", "t", "[{in_table}]", "[]"),
    ],
    ids=["every-hit", "no-re-expansion", "second-pass", "out-once", "none", "near-miss", "empty"],
)
def test_sql_substitutes_placeholders(data_table, out_table, text, expected):
    sql = f"CREATE TABLE result AS SELECT '{text}' AS text"
    payload = run(SQL, sql_payload(sql, data_table, out_table))
    assert query("SELECT text FROM result") == [(expected,)]
    assert payload == sql_payload(sql, out_table, out_table)


def test_sql_accepts_bytes_and_writes_text():
    payload = run(SQL, sql_payload(b"CREATE TABLE {out_table} AS SELECT 1", "x", b"t2", b"w.db"))
    assert payload["data_table"] == "t2"
    assert tables("w.db") == ["t2"]


def test_sql_failure_keeps_data_table():
    payload = sql_payload("CREATE TABLE {out_table} AS SELECT * FROM {in_table}", "missing")
    error = fails_unchanged(SQL, payload, cpp_type=RUNTIME_ERROR)
    assert str(error).startswith("duckdb_sql_cpp failed: Catalog Error: Table with name missing")


def test_sql_syntax_error_shows_the_query_context_once():
    error = fails_unchanged(SQL, sql_payload("SELEC 1"), cpp_type=RUNTIME_ERROR)
    assert str(error) == (
        'duckdb_sql_cpp failed: Parser Error: syntax error at or near "SELEC"\n\n'
        "LINE 1: SELEC 1\n        ^"
    )


def test_sql_out_table_that_is_no_text_fails_before_the_query(workdir):
    """The name could never become "data_table", so the statement must not run either."""
    payload = sql_payload("CREATE TABLE {out_table} AS SELECT 1", out_table=b"\xff")
    fails_unchanged(SQL, payload, UnicodeDecodeError)
    assert list(workdir.iterdir()) == []


def test_checkpoint_then_chained_sql_steps_read_by_another_process(workdir):
    payload = {"run_id": "r1", "values": [1.0, 2.0, 3.0, 4.0], "sample_id": 5}
    run(CHECKPOINT, payload)
    assert payload["data_table"] == "data_r1_C"

    payload |= {"sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table}", "out_table": "t2"}
    run(SQL, payload)
    payload |= {
        "sql": "CREATE TABLE {out_table} AS SELECT sum(value) AS total FROM {in_table} "
        "WHERE idx > 0",
        "out_table": "t3",
    }
    run(SQL, payload)
    assert (payload["data_table"], payload["out_table"]) == ("t3", "t3")

    reader = textwrap.dedent(
        """
        import sys, duckdb
        with duckdb.connect(sys.argv[1], read_only=True) as connection:
            print(connection.sql("SELECT total FROM t3").fetchall())
            print(connection.sql("SELECT * FROM t2 ORDER BY idx").fetchall())
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", reader, str(workdir / "work.duckdb")],
        capture_output=True,
        text=True,
        check=True,
    )
    assert result.stdout.splitlines() == [
        "[(9.0,)]",
        "[(0, 1.0, 5), (1, 2.0, 5), (2, 3.0, 5), (3, 4.0, 5)]",
    ]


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
    payload = sql_payload("CREATE TABLE t AS SELECT 1", "data_r_C", "t", str(database)) | entries
    content = database.read_bytes()
    fails_unchanged(SQL, payload, UnicodeDecodeError)
    assert database.read_bytes() == content


def test_a_failure_whose_text_is_not_utf8_still_reaches_the_caller(tmp_path):
    """DuckDB names the path in its message; the host shows the bytes as escapes."""
    path = bytes(tmp_path) + b"/missing-\xff/work.duckdb"
    payload = sql_payload("CREATE TABLE t AS SELECT 1", "data_r_C", "t", path)
    error = fails_unchanged(SQL, payload, cpp_type="duckdb::IOException")
    assert "missing-\\xff" in str(error)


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
    run(CHECKPOINT, {"run_id": "src", "values": [1.0, 2.0, 3.0], "duckdb_path": str(path)})
    sql = "CREATE TABLE {out_table} AS SELECT * FROM {in_table} WHERE value > 2"
    payload = sql_payload(sql, "data_src_C", "big", str(path)) | entries
    content = path.read_bytes()
    message = "duckdb_sql_cpp: the SQL text must not contain a NUL character"
    fails_unchanged(SQL, payload, cpp_type=RUNTIME_ERROR, message=message)
    assert path.read_bytes() == content


def test_the_sql_runs_once_when_another_process_makes_the_new_file_meanwhile(workdir):
    # The SQL makes the file at the path while the op stages it, as another process
    # would; each run of the SQL leaves a row in a database of its own.
    with duckdb.connect("runs.duckdb") as connection:
        connection.execute("CREATE TABLE runs (n INTEGER)")
    sql = (
        "ATTACH 'runs.duckdb' AS counter; INSERT INTO counter.runs VALUES (1); DETACH counter;"
        " ATTACH 'work.duckdb' AS taken; DETACH taken; CREATE TABLE {out_table} AS SELECT 1"
    )
    error = fails_unchanged(SQL, sql_payload(sql), cpp_type=RUNTIME_ERROR)
    assert str(error) == (
        "duckdb_sql_cpp failed: the new file could not take the name work.duckdb (another "
        "process made it during this call); the SQL ran once, on the new file, which was then "
        "discarded"
    )
    assert query("SELECT count(*) FROM runs", "runs.duckdb") == [(1,)]
    assert tables() == []  # the other process's file, as it made it
