"""Random payloads for the DuckDB ops, checked call by call against small models.

The checkpoint model states the rows each call adds. The SQL model leaves running
SQL to DuckDB itself: it runs the substituted text with the duckdb package on a
copy of the folder, and the op must leave the database as that run did.
"""

import contextlib
import json
import os
import re
import shutil
import tempfile
from pathlib import Path

import duckdb
import pytest
from database_reads import contents
from hypothesis import given, settings
from hypothesis import strategies as st
from model_support import (
    FAST_FOLDER,
    REMOVED,
    CppError,
    as_double,
    as_integer,
    as_samples,
    cast_error,
    run_against_model,
    same,
    stress,
    text_of,
)
from payload_strategies import Index, payloads, samples, values

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)
from quorvel._database import CHECKPOINT_OP as CHECKPOINT
from quorvel._database import SQL_OP as SQL

pytestmark = [pytest.mark.stress, pytest.mark.slow]

# Each call opens a database: far fewer examples than for the other ops.
duckdb_settings = settings(max_examples=10_000 if stress() else 20, deadline=None)
JUNK = b"not a database" * 300


def path_error(op, path):
    """The refusal of a path that names no database file, before DuckDB sees it."""
    if path == b"":
        return CppError("std::runtime_error", f"{op}: payload['duckdb_path'] must not be empty")
    if b"\0" in path:
        message = f"{op}: payload['duckdb_path'] must not contain a NUL character"
        return CppError("std::runtime_error", message)
    if os.path.exists(path) and not os.path.isfile(path):
        message = f"{op}: payload['duckdb_path'] is not a regular file: {path.decode()}"
        return CppError("std::runtime_error", message)
    return None


@contextlib.contextmanager
def work_folder():
    """A new folder to work in, with a subfolder and a file that is no database."""
    with tempfile.TemporaryDirectory(dir=FAST_FOLDER) as root, contextlib.chdir(root):
        Path("folder").mkdir()
        Path("junk.duckdb").write_bytes(JUNK)
        yield Path(root)


def databases(root):
    """Every database file under `root` with its contents (the junk file only as bytes).
    A write-ahead log is read as part of its database: DuckDB may leave one behind."""
    found = {}
    for path in sorted(Path(root).rglob("*")):
        if path.is_file() and path.suffix != ".wal":
            name = str(path.relative_to(root))
            found[name] = (
                path.read_bytes() if name == "junk.duckdb" else contents(path, stored_order=True)
            )
    return found


def opening_fails(path):
    """DuckDB cannot open `path`: a folder, in a missing folder, or a file of another kind."""
    if path == ":memory:":
        return False
    file = Path(path)
    if file.is_dir() or not file.parent.is_dir():
        return True
    return file.is_file() and file.read_bytes()[8:12] != b"DUCK"


# ---- "duckdb_checkpoint_cpp" -------------------------------------------------------

VALUES_ERROR = f"{CHECKPOINT}: payload['values'] must be a list of numbers"


def sanitized(text):
    return re.sub(rb"[^A-Za-z0-9_]", b"_", text).decode() or "table"


def checkpoint_samples(payload):
    if payload.get("values") is None:
        return []
    value = payload["values"]
    if (found := as_samples(value)) is None and (number := as_double(value)) is not None:
        found = [number]
    if found is None:
        raise CppError("std::runtime_error", VALUES_ERROR)
    return found


def checkpoint_model(payload):
    """The entries written, and (path, table, data rows, state row) for the database."""
    if "run_id" not in payload:
        raise CppError("std::runtime_error", "duckdb_checkpoint_cpp requires payload['run_id']")
    run_id = text_of(payload["run_id"])
    step = text_of(payload["step"]) if "step" in payload else b"C"
    path = text_of(payload["duckdb_path"]) if "duckdb_path" in payload else b"work.duckdb"
    sample_id = None
    if "sample_id" in payload:
        sample_id = as_integer(payload["sample_id"], -(2**63), 2**63)
        if sample_id is None:
            raise cast_error(payload["sample_id"])
    if error := path_error(CHECKPOINT, path):
        raise error
    table = f"data_{sanitized(run_id)}_{sanitized(step)}"
    found = checkpoint_samples(payload)
    snapshot = json.dumps({key: value for key, value in payload.items() if key != "values"})
    # Past json.dumps every text is a str, so the bytes are UTF-8.
    path = path.decode()
    if opening_fails(path):
        raise CppError("duckdb::IOException")
    rows = [(idx, value, sample_id) for idx, value in enumerate(found)]
    state = (run_id.decode(), step.decode(), path, table, snapshot)
    written = {"duckdb_path": path, "data_table": table, "values": REMOVED}
    return written, (path, table, rows, state)


def with_checkpoint(databases, path, table, rows, state):
    """`databases` after a checkpoint; table names match in any case, as in SQL."""
    if path == ":memory:":
        return databases
    tables = dict(databases.get(path) or {})
    name = next((name for name in tables if name.lower() == table.lower()), table)
    tables[name] = tables.get(name, []) + rows
    tables["pipeline_state"] = tables.get("pipeline_state", []) + [state]
    return dict(sorted((databases | {path: dict(sorted(tables.items()))}).items()))


# What JSON can hold, for most of the entries that go into the snapshot.
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner),
    max_leaves=5,
)
DATABASE_PATHS = [
    "a.duckdb",
    b"a.duckdb",
    "sub/x.duckdb",
    "folder",
    "junk.duckdb",
    "a.duckdb\x00x",
    "",
    ":memory:",
]
# Mostly texts where texts belong, and a few values of every other kind.
RUN_IDS = ["r1", "R1", "run-1", "a.b", "é", "", "x;DROP", b"r1", None, 5, "\ud800"]
SAMPLE_IDS = [2**63 - 1, 2**63, -(2**63) - 1, True, Index(5), 3.0, "3", None]
checkpoint_payloads = payloads(
    {
        "run_id": st.sampled_from(RUN_IDS) | st.text(max_size=5),
        "step": st.sampled_from(["C", "c", "A", "", "x.y", None]) | st.text(max_size=5),
        "duckdb_path": st.sampled_from([*DATABASE_PATHS, None, bytearray(b"a.duckdb")]),
        "sample_id": st.integers() | st.sampled_from(SAMPLE_IDS),
        "values": samples,
        "data_table": st.text(max_size=5),
        "mean": json_values,
        "other": json_values | values,
    },
    usually=["run_id"],
)


@duckdb_settings
@given(st.lists(checkpoint_payloads, min_size=1, max_size=3))
def test_checkpoint_op(blueprints):
    with work_folder() as root:
        for blueprint in blueprints:
            before = databases(root)
            outcome = run_against_model(CHECKPOINT, blueprint, checkpoint_model)
            expected = before
            if not isinstance(outcome, Exception):
                expected = with_checkpoint(before, *outcome[1])
            assert same(databases(root), expected)


# ---- "duckdb_sql_cpp" ---------------------------------------------------------------

SQL_KEYS = ["duckdb_path", "data_table", "sql", "out_table"]


def run_with_duckdb(path, query):
    """What DuckDB itself does with `query` on `path`: None, or the error expected."""
    try:
        connection = duckdb.connect(path)
    except duckdb.IOException:
        return CppError("duckdb::IOException")
    with connection:
        try:
            connection.execute(query)
        except duckdb.Error as error:
            # The query's context below the first line is DuckDB's own.
            first_line = str(error).split("\n")[0]
            return CppError("std::runtime_error", f"duckdb_sql_cpp failed: {first_line}", True)
    return None


def sql_model(payload, root, shadow):
    """The entry written; runs the text on a copy of `root` made in `shadow`."""
    for key in SQL_KEYS:
        if key not in payload:
            raise CppError("std::runtime_error", f"duckdb_sql_cpp requires payload['{key}']")
    path, in_table, sql, out_table = [text_of(payload[key]) for key in SQL_KEYS]
    if error := path_error(SQL, path):
        raise error
    next_data_table = out_table.decode()  # before the query: a name that cannot be written back
    query = sql.replace(b"{in_table}", in_table).replace(b"{out_table}", out_table)
    if b"\0" in query:
        raise CppError(
            "std::runtime_error", f"{SQL}: the SQL text must not contain a NUL character"
        )
    query = query.decode()

    shutil.copytree(root, shadow)
    with contextlib.chdir(shadow):
        new_file = not os.path.lexists(path)
        if error := run_with_duckdb(path.decode(), query):
            # A new database file appears only with a query that succeeded.
            if new_file and path != b":memory:" and os.path.exists(path):
                os.remove(path)
            raise error
    return {"data_table": next_data_table}


SQL_TEXTS = [
    "CREATE TABLE {out_table} AS SELECT * FROM {in_table}",
    "CREATE OR REPLACE TABLE {out_table} AS SELECT sum(value) AS total FROM {in_table}",
    "CREATE OR REPLACE TABLE {out_table} AS SELECT 1 AS one",
    "INSERT INTO {out_table} SELECT * FROM {in_table}",
    "SELECT * FROM {in_table}",
    "SELECT 1",
    "DROP TABLE {in_table}",
    "CREATE TABLE {out_table} (x INTEGER); SELECT * FROM missing",
    "CREATE TABLE {in_table}_{out_table} AS SELECT 1 AS one",
    "not sql at all",
    "",
    b"CREATE TABLE {out_table} AS SELECT 42 AS answer",
    None,
]
# The first checkpoint's table most often, so that many texts can succeed.
TABLES = [
    "data_r1_C",
    "data_r1_C",
    "t1",
    "T1",
    "t2",
    "",
    "bad name",
    "x{in_table}",
    b"t1",
    "t1\x00",
]
sql_payloads = payloads(
    {
        "duckdb_path": st.sampled_from(["work.duckdb", "work.duckdb", *DATABASE_PATHS, None]),
        "data_table": st.sampled_from([*TABLES, b"\xff", 3]) | st.text(max_size=4),
        "sql": st.sampled_from(SQL_TEXTS),
        "out_table": st.sampled_from([*TABLES, "{out_table}", b"\xff", 2.5]) | st.text(max_size=4),
        "run_id": values,
    },
    usually=SQL_KEYS,
)


@duckdb_settings
@given(st.lists(sql_payloads, min_size=1, max_size=3))
def test_sql_op(blueprints):
    with work_folder() as root, tempfile.TemporaryDirectory(dir=FAST_FOLDER) as scratch:
        with duckdb.connect("work.duckdb") as connection:
            connection.execute(
                "CREATE TABLE data_r1_C AS SELECT * FROM "
                "(VALUES (0, 1.0, 5), (1, 2.0, 5)) AS t(idx, value, sample_id)"
            )
        shadow = Path(scratch) / "shadow"
        for blueprint in blueprints:
            before = databases(root)
            run_against_model(SQL, blueprint, sql_model, root, shadow)
            # The model ran the text on a copy, unless the op had to fail before.
            assert same(databases(root), databases(shadow) if shadow.exists() else before)
            shutil.rmtree(shadow, ignore_errors=True)
