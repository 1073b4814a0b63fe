"""The DuckDB ops of _sarnovy, run through the reference host."""

import importlib
import json
import subprocess
import sys
import textwrap

import duckdb
import keldrin
import pytest

from quorvel import _sarnovy

CHECKPOINT = "duckdb_checkpoint_cpp"
SQL = "duckdb_sql_cpp"
VALUES_ERROR = "duckdb_checkpoint_cpp: payload['values'] must be a list of numbers"


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    """Each test in its own folder, where the default work.duckdb lands."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(op, payload):
    keldrin.run_op(op, payload)
    return payload


def fails(op, payload, message=None, cpp_type="std::runtime_error"):
    """The op fails with an OpError and leaves the payload as it was."""
    before = dict(payload)
    with pytest.raises(keldrin.OpError) as info:
        keldrin.run_op(op, payload)
    assert (info.value.op, info.value.cpp_type) == (op, cpp_type)
    if message is not None:
        assert str(info.value) == message
    assert list(payload.items()) == list(before.items())
    return str(info.value)


def query(sql, path="work.duckdb"):
    with duckdb.connect(str(path), read_only=True) as connection:
        return connection.sql(sql).fetchall()


def tables(path="work.duckdb"):
    return sorted(name for (name,) in query("SELECT table_name FROM duckdb_tables()", path))


def contents(path="work.duckdb"):
    return {name: sorted(query(f"SELECT * FROM {name}", path)) for name in tables(path)}


def state_rows(path="work.duckdb"):
    return query("SELECT * FROM pipeline_state", path)


def sql_payload(sql, data_table="data_r1_C", out_table="t2", path="work.duckdb"):
    return {"duckdb_path": path, "data_table": data_table, "sql": sql, "out_table": out_table}


# --- module ----------------------------------------------------------------------------------


def test_import_registers_both_ops_once_in_order():
    names = keldrin.registered_ops()
    assert names.count(CHECKPOINT) == names.count(SQL) == 1
    assert names[names.index(CHECKPOINT) + 1] == SQL
    assert _sarnovy.__doc__ == "C++ DuckDB ops for quorvel (register_cpp_op via capsule)"

    del sys.modules["quorvel._sarnovy"]
    importlib.import_module("quorvel._sarnovy")
    assert keldrin.registered_ops() == names


# --- duckdb_sql_cpp --------------------------------------------------------------------------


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
    fails(SQL, {key: full[key] for key in keys}, f"duckdb_sql_cpp requires payload['{missing}']")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("key", ["duckdb_path", "data_table", "sql", "out_table"])
@pytest.mark.parametrize("value", [None, 3, 2.5])
def test_sql_refuses_non_text_values_before_opening_the_file(workdir, key, value):
    payload = sql_payload("CREATE TABLE t AS SELECT 1") | {key: value}
    fails(SQL, payload, cpp_type="pybind11::cast_error")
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
    message = fails(SQL, payload)
    assert message.startswith("duckdb_sql_cpp failed: Catalog Error: Table with name missing")


def test_sql_out_table_that_is_no_text_fails_before_the_query(workdir):
    """The name could never become "data_table", so the statement must not run either."""
    payload = sql_payload("CREATE TABLE {out_table} AS SELECT 1", out_table=b"\xff")
    with pytest.raises(UnicodeDecodeError):
        keldrin.run_op(SQL, payload)
    assert payload["data_table"] == "data_r1_C"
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


# --- duckdb_checkpoint_cpp -------------------------------------------------------------------


def test_checkpoint_requires_run_id(workdir):
    fails(
        CHECKPOINT, {"step": "A", "values": [1]}, "duckdb_checkpoint_cpp requires payload['run_id']"
    )
    assert list(workdir.iterdir()) == []


def test_checkpoint_defaults(workdir):
    payload = run(CHECKPOINT, {"run_id": "run-1"})
    assert payload == {
        "run_id": "run-1",
        "duckdb_path": "work.duckdb",
        "data_table": "data_run_1_C",
    }
    assert (workdir / "work.duckdb").is_file()
    assert tables() == ["data_run_1_C", "pipeline_state"]
    assert state_rows() == [("run-1", "C", "work.duckdb", "data_run_1_C", '{"run_id": "run-1"}')]
    assert query("SELECT * FROM data_run_1_C") == []


def test_checkpoint_snapshot_and_key_order():
    payload = run(CHECKPOINT, {"run_id": "r1", "step": "A", "values": [1.0, 2.0], "mean": 1.5})
    assert list(payload.items()) == [
        ("run_id", "r1"),
        ("step", "A"),
        ("mean", 1.5),
        ("duckdb_path", "work.duckdb"),
        ("data_table", "data_r1_A"),
    ]
    assert state_rows() == [
        ("r1", "A", "work.duckdb", "data_r1_A", '{"run_id": "r1", "step": "A", "mean": 1.5}')
    ]
    assert query("SELECT * FROM data_r1_A ORDER BY idx") == [(0, 1.0, None), (1, 2.0, None)]


def test_checkpoint_snapshot_holds_the_previous_data_table():
    payload = run(CHECKPOINT, {"run_id": "r1", "data_table": "t_old", "duckdb_path": "x.db"})
    assert payload["data_table"] == "data_r1_C"
    assert query("SELECT payload_json FROM pipeline_state", "x.db") == [
        ('{"run_id": "r1", "data_table": "t_old", "duckdb_path": "x.db"}',)
    ]


@pytest.mark.parametrize(
    ("run_id", "step", "table"),
    [
        ("run-1", None, "data_run_1_C"),
        ("", None, "data_table_C"),
        ("r1", "", "data_r1_table"),
        ("a b", "x.y", "data_a_b_x_y"),
        ("a.b", None, "data_a_b_C"),
        ("é", None, "data____C"),
        ("Run-9", "9a--b", "data_Run_9_9a__b"),
        ("x;DROP TABLE pipeline_state", "C", "data_x_DROP_TABLE_pipeline_state_C"),
    ],
)
def test_checkpoint_sanitises_the_table_name_only(run_id, step, table):
    payload = {"run_id": run_id} | ({} if step is None else {"step": step})
    snapshot = json.dumps(payload)
    run(CHECKPOINT, payload)
    assert payload["data_table"] == table
    assert tables() == sorted([table, "pipeline_state"])
    assert state_rows() == [(run_id, "C" if step is None else step, "work.duckdb", table, snapshot)]


def test_checkpoints_accumulate_in_the_shared_table():
    """Run ids that sanitise alike share one data table; each call adds its own state row."""
    run(CHECKPOINT, {"run_id": "a-b", "values": [1], "sample_id": 1})
    run(CHECKPOINT, {"run_id": "a.b", "values": [2, 3], "sample_id": 2})
    run(CHECKPOINT, {"run_id": "a.b"})
    assert tables() == ["data_a_b_C", "pipeline_state"]
    assert query("SELECT * FROM data_a_b_C ORDER BY value") == [
        (0, 1.0, 1),
        (0, 2.0, 2),
        (1, 3.0, 2),
    ]
    assert [row[0] for row in state_rows()] == ["a-b", "a.b", "a.b"]


@pytest.mark.parametrize(
    ("values", "rows"),
    [
        (None, []),
        ([], []),
        (2.5, [(0, 2.5)]),
        ((1, 2), [(0, 1.0), (1, 2.0)]),
        ([3, True, 0.5], [(0, 3.0), (1, 1.0), (2, 0.5)]),
        (range(2), [(0, 0.0), (1, 1.0)]),
        (bytearray(b"\x07"), [(0, 7.0)]),
    ],
    ids=["none", "empty", "number", "tuple", "mixed", "range", "bytearray"],
)
def test_checkpoint_stores_one_row_per_sample(values, rows):
    payload = run(CHECKPOINT, {"run_id": "r", "values": values})
    assert "values" not in payload
    assert query("SELECT idx, value FROM data_r_C ORDER BY idx") == rows
    assert query("SELECT payload_json FROM pipeline_state") == [('{"run_id": "r"}',)]


@pytest.mark.parametrize(
    ("sample_id", "stored"), [(3, 3), (True, 1), (-(2**63), -(2**63)), (2**63 - 1, 2**63 - 1)]
)
def test_checkpoint_stores_the_sample_id(sample_id, stored):
    run(CHECKPOINT, {"run_id": "r", "sample_id": sample_id, "values": [1, 2]})
    assert query("SELECT DISTINCT sample_id FROM data_r_C") == [(stored,)]


@pytest.mark.parametrize(
    "entry",
    [
        {"run_id": 5},
        {"step": None},
        {"duckdb_path": None},
        {"sample_id": 3.0},
        {"sample_id": "3"},
        {"sample_id": None},
        {"sample_id": 2**63},
    ],
    ids=lambda entry: f"{next(iter(entry))}={next(iter(entry.values()))!r}",
)
def test_checkpoint_refuses_wrong_types_before_opening_the_file(workdir, entry):
    fails(CHECKPOINT, {"run_id": "r", "values": [1]} | entry, cpp_type="pybind11::cast_error")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("values", ["1.5", b"\x01", {"a": 1}, [1, "x"], [1, None], [[1]]])
def test_checkpoint_refuses_values_that_are_no_samples(workdir, values):
    fails(CHECKPOINT, {"run_id": "r", "values": values}, VALUES_ERROR)
    assert list(workdir.iterdir()) == []


def test_checkpoint_refuses_a_payload_json_cannot_hold(workdir):
    payload = {"run_id": "r", "tags": {"a"}, "values": [1]}
    with pytest.raises(TypeError, match="not JSON serializable"):
        keldrin.run_op(CHECKPOINT, payload)
    assert payload == {"run_id": "r", "tags": {"a"}, "values": [1]}
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize(
    ("setup", "error"),
    [
        (
            "DROP TABLE pipeline_state; CREATE TABLE pipeline_state (id INTEGER)",
            'Binder Error: Table "pipeline_state" does not have a column with name "run_id"',
        ),
        ("CREATE TABLE data_r_C (note TEXT)", "Invalid Input Error"),
        (
            "CREATE TABLE data_r_C (idx BIGINT, value DOUBLE CHECK (value < 10), sample_id BIGINT)",
            "Constraint Error",
        ),
        ("CREATE VIEW data_r_C AS SELECT 1 AS idx", "Catalog Error"),
    ],
    ids=["state-columns", "data-columns", "data-check", "data-view"],
)
def test_checkpoint_failure_in_the_database_leaves_no_trace(setup, error):
    """Rows, tables and the state row of a failed call all go; earlier checkpoints stay."""
    run(CHECKPOINT, {"run_id": "earlier", "values": [1]})
    with duckdb.connect("work.duckdb") as connection:
        connection.execute(setup)
    before = contents()

    message = fails(CHECKPOINT, {"run_id": "r", "values": [1, 20], "sample_id": 4})
    assert message.startswith(f"duckdb_checkpoint_cpp failed: {error}")
    assert contents() == before


@pytest.mark.parametrize("op", [CHECKPOINT, SQL])
def test_a_file_that_is_no_database_stays_as_it_is(workdir, op):
    (workdir / "work.duckdb").write_bytes(b"not a database" * 500)
    payload = {"run_id": "r", "values": [1]} | sql_payload("CREATE TABLE t AS SELECT 1")
    fails(op, payload, cpp_type="duckdb::IOException")
    assert (workdir / "work.duckdb").read_bytes() == b"not a database" * 500


def test_checkpoint_on_a_file_locked_by_another_process():
    run(CHECKPOINT, {"run_id": "r", "values": [1]})
    holder = textwrap.dedent(
        """
        import sys, duckdb
        connection = duckdb.connect("work.duckdb")
        print("ready", flush=True)
        sys.stdin.read()
        """
    )
    with subprocess.Popen(
        [sys.executable, "-c", holder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    ) as process:
        try:
            assert process.stdout.readline() == "ready\n"
            message = fails(
                CHECKPOINT,
                {"run_id": "r", "values": [2], "duckdb_timeout": 0},
                cpp_type="duckdb::IOException",
            )
            assert "lock" in message
        finally:
            process.stdin.close()
    assert query("SELECT value FROM data_r_C") == [(1.0,)]
    assert len(state_rows()) == 1
