"""Table names as "duckdb_checkpoint_cpp" makes them, for the demo and the bench: they
name the op's tables before it runs, and tables of their own alike."""

import re

_OTHER_BYTES = re.compile(rb"[^A-Za-z0-9_]")


def table_name(*parts: str) -> str:
    """The parts joined by "_", each made safe byte by byte as the op does: every byte of
    its UTF-8 text other than an ASCII letter, digit or "_" becomes "_" (so "é", two
    bytes, gives "__"), and an empty part becomes "table". The op's data table for a run
    and step is table_name("data", run_id, step)."""
    return "_".join(_OTHER_BYTES.sub(b"_", part.encode()).decode() or "table" for part in parts)
