"""quorvel._database, which applies in Python the rules that the DuckDB ops write by,
behaves as the ops do: the tables a checkpoint makes are those its DDL makes, its state
row is the one its INSERT stores, and its engine leaves commits in the WAL as the
settings do."""

from pathlib import Path

import duckdb
import pytest
from database_reads import query
from payload_checks import run

from quorvel import _database, _sarnovy  # noqa: F401  (importing registers the ops)

PAYLOAD = {"run_id": "home", "step": "B", "values": [1.5, 2.5], "sample_id": 3}


def checkpointed(path):
    return run(_database.CHECKPOINT_OP, PAYLOAD | {"duckdb_path": str(path)})


def schema(path):
    """Each table's CREATE statement and its columns (name, type, nullable, default)."""
    tables = query("SELECT table_name, sql FROM duckdb_tables() ORDER BY 1", path)
    columns = query(
        "SELECT table_name, column_name, data_type, is_nullable, column_default"
        " FROM duckdb_columns() ORDER BY table_name, column_index",
        path,
    )
    return tables, columns


def by_the_home(path, *statements):
    with duckdb.connect(str(path)) as connection:
        for statement in statements:
            connection.execute(statement)


def test_a_checkpoint_makes_the_tables_of_the_home_s_ddl(tmp_path):
    payload = checkpointed(tmp_path / "op.duckdb")
    table = _database.data_table_name(PAYLOAD["run_id"], PAYLOAD["step"])
    assert payload["data_table"] == table
    home = tmp_path / "home.duckdb"
    by_the_home(home, _database.data_table_ddl(table), _database.PIPELINE_STATE_DDL)
    assert schema(tmp_path / "op.duckdb") == schema(home)
    assert [name for name, _ in schema(home)[0]] == sorted([table, _database.PIPELINE_STATE])


def test_a_checkpoint_s_state_row_is_the_one_the_home_s_insert_stores(tmp_path):
    op_file, home = tmp_path / "op.duckdb", tmp_path / "home.duckdb"
    checkpointed(op_file)
    (row,) = query(f"SELECT * FROM {_database.PIPELINE_STATE}", op_file)
    with duckdb.connect(str(home)) as connection:
        connection.execute(_database.PIPELINE_STATE_DDL)
        connection.execute(_database.PIPELINE_STATE_INSERT, list(row))
    assert query(f"SELECT * FROM {_database.PIPELINE_STATE}", home) == [row]


def engine_with_the_home_s_settings():
    connection = duckdb.connect(":memory:", config=_database.ENGINE_SETTINGS)
    for pragma in _database.ENGINE_PRAGMAS:
        connection.execute(pragma)
    return connection


def test_the_home_s_engine_leaves_commits_in_the_wal_as_the_op_s_does(tmp_path):
    """After a file's first checkpoint, the op's engine never folds a small commit at
    detach; nor does an engine set as the home says, where DuckDB's default would."""
    op_file, home = tmp_path / "op.duckdb", tmp_path / "home.duckdb"
    for path in (op_file, op_file, home):
        checkpointed(path)
    with engine_with_the_home_s_settings() as connection:
        settings = connection.execute(
            "SELECT name, value FROM duckdb_settings() WHERE name IN ?",
            [list(_database.ENGINE_SETTINGS)],
        ).fetchall()
        expected = {name: str(value).lower() for name, value in _database.ENGINE_SETTINGS.items()}
        assert dict(settings) == expected
        connection.execute(f"ATTACH {_database.sql_literal(str(home))} AS home")
        connection.execute(
            f"INSERT INTO home.{_database.PIPELINE_STATE} VALUES ('x', '', '', '', '')"
        )
        connection.execute("DETACH home")
    assert Path(f"{op_file}.wal").stat().st_size > 0
    assert Path(f"{home}.wal").stat().st_size > 0


@pytest.mark.parametrize("text", ["plain", "it's", "''", "", "a'b'c", "é'"])
def test_sql_literal_reads_back_as_the_text(text):
    with duckdb.connect(":memory:") as connection:
        assert connection.execute(f"SELECT {_database.sql_literal(text)}").fetchone() == (text,)
