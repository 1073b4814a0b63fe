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
