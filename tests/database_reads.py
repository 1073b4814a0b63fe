"""Reading a database file the way another client does: read-only, through the duckdb
package."""

import duckdb


def query(sql, path="work.duckdb"):
    with duckdb.connect(str(path), read_only=True) as connection:
        return connection.sql(sql).fetchall()


def tables(path="work.duckdb"):
    return sorted(name for (name,) in query("SELECT table_name FROM duckdb_tables()", path))


def contents(path="work.duckdb"):
    return {name: sorted(query(f"SELECT * FROM {name}", path)) for name in tables(path)}


def state_rows(path="work.duckdb"):
    return query("SELECT * FROM pipeline_state", path)


def read_whole(path):
    """Every table of the file read to its last value, as a reader after a crash would:
    the rows of each table, and per data table the checkpoints that wrote into it."""
    with duckdb.connect(str(path), read_only=True) as connection:
        names = [
            name for (name,) in connection.sql("SELECT table_name FROM duckdb_tables()").fetchall()
        ]
        rows = {}
        for name in names:
            # A hash of every column makes DuckDB read each block, not only the counts.
            (rows[name], *_) = connection.execute(
                f'SELECT count(*), bit_xor(hash(COLUMNS(*))) FROM "{name}"'
            ).fetchone()
        states = dict(
            connection.sql(
                "SELECT data_table, count(*) FROM pipeline_state GROUP BY ALL"
            ).fetchall()
            if "pipeline_state" in names
            else []
        )
    return rows, states
