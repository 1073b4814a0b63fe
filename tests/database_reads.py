"""Reading a database file the way another client does: read-only, through the duckdb
package. The tests' one reader of a database file."""

import contextlib
import os

import duckdb


@contextlib.contextmanager
def reading(path="work.duckdb"):
    """One read-only connection to the file, for several queries."""
    with duckdb.connect(str(path), read_only=True) as connection:
        yield connection


def query(sql, path="work.duckdb", parameters=None):
    with reading(path) as connection:
        return connection.execute(sql, parameters).fetchall()


def tables(path="work.duckdb"):
    return sorted(name for (name,) in query("SELECT table_name FROM duckdb_tables()", path))


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def contents(path="work.duckdb", *, stored_order=False):
    """Every table of the file with its rows, sorted or, with `stored_order`, as stored;
    None where there is no file."""
    if not os.path.isfile(path):
        return None
    with reading(path) as connection:
        names = connection.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
        order = " ORDER BY rowid" if stored_order else ""
        found = {
            name: connection.execute(f"SELECT * FROM {quoted(name)}{order}").fetchall()
            for (name,) in names
        }
    return found if stored_order else {name: sorted(rows) for name, rows in found.items()}


def state_rows(path="work.duckdb"):
    return query("SELECT * FROM pipeline_state", path)


def read_whole(path):
    """Every table of the file read to its last value, as a reader after a crash would:
    the rows of each table, and per data table the checkpoints that wrote into it."""
    with reading(path) as connection:
        names = [
            name for (name,) in connection.sql("SELECT table_name FROM duckdb_tables()").fetchall()
        ]
        rows = {}
        for name in names:
            # A hash of every column makes DuckDB read each block, not only the counts.
            (rows[name], *_) = connection.execute(
                f"SELECT count(*), bit_xor(hash(COLUMNS(*))) FROM {quoted(name)}"
            ).fetchone()
        states = dict(
            connection.sql(
                "SELECT data_table, count(*) FROM pipeline_state GROUP BY ALL"
            ).fetchall()
            if "pipeline_state" in names
            else []
        )
    return rows, states
