"""What the DuckDB ops write, in Python: the op names, the tables and their DDL, and the
settings of the engine that checkpoints attach their files to. The demo, the tests and
the bench take these from here; a test checks that the ops agree."""

import re

CHECKPOINT_OP = "duckdb_checkpoint_cpp"
SQL_OP = "duckdb_sql_cpp"

PIPELINE_STATE = "pipeline_state"
PIPELINE_STATE_DDL = (
    "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
    "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);"
)
PIPELINE_STATE_INSERT = (
    "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
    "VALUES (?, ?, ?, ?, ?);"
)

# The checkpoint engine: one thread, nothing fetched or loaded on a path's say, and no
# fold when it closes (a fold is the fold rule's to decide).
ENGINE_SETTINGS = {
    "threads": 1,
    "autoinstall_known_extensions": False,
    "autoload_known_extensions": False,
}
ENGINE_PRAGMAS = ("PRAGMA disable_checkpoint_on_shutdown",)

# The fold rule's costs in WAL bytes, and the attachments after which the engine is
# built anew (see the op's engine).
WAL_BYTES_PER_TABLE = 6144
WAL_BYTES_PER_ROW = 10
ATTACHMENTS_PER_ENGINE = 100

_OTHER_BYTES = re.compile(rb"[^A-Za-z0-9_]")


def table_name(*parts: str) -> str:
    """The parts joined by "_", each made safe byte by byte as the op does: every byte of
    its UTF-8 text other than an ASCII letter, digit or "_" becomes "_" (so "é", two
    bytes, gives "__"), and an empty part becomes "table". The op's data table for a run
    and step is table_name("data", run_id, step)."""
    return "_".join(_OTHER_BYTES.sub(b"_", part.encode()).decode() or "table" for part in parts)


def data_table_ddl(table: str) -> str:
    """The statement with which the checkpoint op makes a data table."""
    return f"CREATE TABLE IF NOT EXISTS {table} (idx BIGINT, value DOUBLE, sample_id BIGINT);"


def sql_literal(text: str) -> str:
    """`text` as an SQL string literal."""
    return "'" + text.replace("'", "''") + "'"
