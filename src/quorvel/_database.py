"""What the DuckDB ops write, in Python: the op names, the tables and their DDL, and the
settings of the engine that checkpoints attach their files to, for the demo, the tests
and the bench. The rules themselves live with the ops, and the build prints them as
quorvel._rules; this module adds the functions that apply them."""

from quorvel._rules import (
    ATTACHMENTS_PER_ENGINE,
    CHECKPOINT_OP,
    DATA_TABLE_COLUMNS,
    DATA_TABLE_CREATE,
    DATA_TABLE_PREFIX,
    EMPTY_IDENTIFIER,
    ENGINE_PRAGMAS,
    ENGINE_SETTINGS,
    IDENTIFIER_BYTES,
    IDENTIFIER_STAND_IN,
    PIPELINE_STATE,
    PIPELINE_STATE_DDL,
    PIPELINE_STATE_INSERT,
    SQL_OP,
    SQL_QUOTE,
    WAL_BYTES_PER_ROW,
    WAL_BYTES_PER_TABLE,
)

__all__ = [
    "ATTACHMENTS_PER_ENGINE",
    "CHECKPOINT_OP",
    "ENGINE_PRAGMAS",
    "ENGINE_SETTINGS",
    "PIPELINE_STATE",
    "PIPELINE_STATE_DDL",
    "PIPELINE_STATE_INSERT",
    "SQL_OP",
    "WAL_BYTES_PER_ROW",
    "WAL_BYTES_PER_TABLE",
    "data_table_ddl",
    "data_table_name",
    "sql_literal",
    "table_name",
]

_KEPT = frozenset(IDENTIFIER_BYTES.encode())
_STAND_IN = ord(IDENTIFIER_STAND_IN)


def _identifier(part: str) -> str:
    safe = bytes(byte if byte in _KEPT else _STAND_IN for byte in part.encode())
    return safe.decode() or EMPTY_IDENTIFIER


def table_name(*parts: str) -> str:
    """The parts joined by "_", each made safe byte by byte as the op does: every byte of
    its UTF-8 text other than an ASCII letter, digit or "_" becomes "_" (so "é", two
    bytes, gives "__"), and an empty part becomes "table"."""
    return "_".join(_identifier(part) for part in parts)


def data_table_name(run_id: str, step: str = "C") -> str:
    """The checkpoint op's data table for a run and step."""
    return "_".join([DATA_TABLE_PREFIX, _identifier(run_id), _identifier(step)])


def data_table_ddl(table: str) -> str:
    """The statement with which the checkpoint op makes a data table."""
    return DATA_TABLE_CREATE + table + DATA_TABLE_COLUMNS


def sql_literal(text: str) -> str:
    """`text` as an SQL string literal."""
    return SQL_QUOTE + text.replace(SQL_QUOTE, SQL_QUOTE * 2) + SQL_QUOTE
