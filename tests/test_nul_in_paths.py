"""A path with a NUL character: the system would end it there and write another file."""

import keldrin
import pytest

from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

SQL = {"data_table": "t", "sql": "CREATE TABLE t AS SELECT 1", "out_table": "t"}


@pytest.mark.parametrize(
    ("op", "payload", "message"),
    [
        (
            "csv_sink",
            {"csvPath": "out.csv\x00.sh", "mean": 1.0},
            "csv_sink_op: failed to open file: out.csv\\0.sh",
        ),
        (
            "csv_sink",
            {"handle": b"csv://sub\x00/out.csv", "stats": {"mean": 1.0}},
            "csv_sink_op: failed to open file: sub\\0/out.csv",
        ),
        (
            "duckdb_checkpoint_cpp",
            {"run_id": "r", "values": [1.0], "duckdb_path": "run.duckdb\x00.bak"},
            "duckdb_checkpoint_cpp: payload['duckdb_path'] must not contain a NUL character",
        ),
        (
            "duckdb_sql_cpp",
            SQL | {"duckdb_path": b"run.duckdb\x00"},
            "duckdb_sql_cpp: payload['duckdb_path'] must not contain a NUL character",
        ),
    ],
)
def test_the_op_fails_and_writes_no_file(tmp_path, monkeypatch, op, payload, message):
    monkeypatch.chdir(tmp_path)
    before = dict(payload)
    with pytest.raises(keldrin.OpError) as raised:
        keldrin.run_op(op, payload)
    assert (raised.value.cpp_type, str(raised.value)) == ("std::runtime_error", message)
    assert payload == before
    assert list(tmp_path.iterdir()) == []
