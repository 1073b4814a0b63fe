"""The seal of the ops' folds costs no room: a file folded by the SQL op stays as large
as the same file folded by DuckDB itself, also when its tables keep deleted rows, whose
stored deletes DuckDB leaves in place from fold to fold."""

import duckdb
import pytest
from database_reads import query
from payload_checks import run
from writers import SQL, scaled

pytestmark = [pytest.mark.stress, pytest.mark.slow]

# How much larger than DuckDB's own the ops' file may be.
ROOM = 1.10


def step(i):
    return f"CREATE TABLE t_{i} AS SELECT range AS v FROM range(100); DELETE FROM t_{i} WHERE v = 0"


def test_folds_of_tables_with_deletes_take_the_room_of_duckdbs_own(tmp_path):
    ops, plain = tmp_path / "ops.duckdb", tmp_path / "plain.duckdb"
    folds = scaled(100, 1000)
    for i in range(folds):
        payload = {"duckdb_path": str(ops), "data_table": "t", "out_table": "t", "sql": step(i)}
        run(SQL, payload)
        with duckdb.connect(plain) as connection:
            connection.execute(step(i))
    assert not ops.with_name(ops.name + ".wal").exists()
    size, own = ops.stat().st_size, plain.stat().st_size
    assert size <= ROOM * own, f"{size / own:.2f} times DuckDB's own after {folds} folds"
    # Each table read back with its deleted row gone.
    counts = " UNION ALL ".join(f"SELECT count(*) FROM t_{i}" for i in range(folds))
    assert query(counts, ops) == [(99,)] * folds
