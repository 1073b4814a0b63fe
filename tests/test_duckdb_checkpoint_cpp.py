"""The "duckdb_checkpoint_cpp" op, run through the reference host: the tables and rows it
writes, the names it makes, and the payloads it refuses before touching the file."""

import json

import duckdb
import pytest
from database_reads import contents, query, state_rows, tables
from payload_checks import fails_unchanged, run

from quorvel import _database, _sarnovy  # noqa: F401  (importing registers the ops)

CHECKPOINT = "duckdb_checkpoint_cpp"
RUNTIME_ERROR = "std::runtime_error"
VALUES_ERROR = "duckdb_checkpoint_cpp: payload['values'] must be a list of numbers"

pytestmark = pytest.mark.usefixtures("workdir")


def test_checkpoint_requires_run_id(workdir):
    fails_unchanged(
        CHECKPOINT,
        {"step": "A", "values": [1]},
        cpp_type=RUNTIME_ERROR,
        message="duckdb_checkpoint_cpp requires payload['run_id']",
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
    # The demo's and the bench's names for the op's tables.
    assert _database.data_table_name(run_id, "C" if step is None else step) == table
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
    payload = {"run_id": "r", "values": [1]} | entry
    fails_unchanged(CHECKPOINT, payload, cpp_type="pybind11::cast_error")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("values", ["1.5", b"\x01", {"a": 1}, [1, "x"], [1, None], [[1]]])
def test_checkpoint_refuses_values_that_are_no_samples(workdir, values):
    payload = {"run_id": "r", "values": values}
    fails_unchanged(CHECKPOINT, payload, cpp_type=RUNTIME_ERROR, message=VALUES_ERROR)
    assert list(workdir.iterdir()) == []


def test_checkpoint_refuses_a_payload_json_cannot_hold(workdir):
    payload = {"run_id": "r", "tags": {"a"}, "values": [1]}
    error = fails_unchanged(CHECKPOINT, payload, TypeError)
    assert "not JSON serializable" in str(error)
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

    payload = {"run_id": "r", "values": [1, 20], "sample_id": 4}
    message = str(fails_unchanged(CHECKPOINT, payload, cpp_type=RUNTIME_ERROR))
    assert message.startswith(f"duckdb_checkpoint_cpp failed: {error}")
    assert contents() == before
