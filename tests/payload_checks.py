"""Running an op through the reference host, and the one check of a failed call: it
raised, and it left its payload exactly as it was. Children of the tests import this
too: it stays without pytest, whose import would cost each of them half a second."""

import os

import keldrin

from quorvel._database import CHECKPOINT_OP


def run(op, payload):
    keldrin.run_op(op, payload)
    return payload


def checkpoint(path, run_id="r", values=(1.0, 2.0)):
    """One checkpoint of `values` into the file at `path` (the DuckDB ops must be
    registered); returns the payload as the op left it."""
    return run(CHECKPOINT_OP, {"run_id": run_id, "values": list(values), "duckdb_path": str(path)})


def payload_for(op, path, **entries):
    """A payload on which the DuckDB op `op` gets as far as the file at `path`: a
    checkpoint of two values, or an SQL step that makes its out_table from nothing. A
    path that is no os.PathLike (str, bytes) goes in as it is."""
    if op == CHECKPOINT_OP:
        base = {"run_id": "r", "values": [1.0, 2.0]}
    else:
        base = {
            "data_table": "data_r_C",
            "out_table": "t",
            "sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT 1 AS x",
        }
    return (
        base | {"duckdb_path": os.fspath(path) if isinstance(path, os.PathLike) else path} | entries
    )


def assert_unchanged(payload, before):
    """`before` is list(payload.items()) from before the call: the payload must hold the
    same keys in the same order, each with the very object it held."""
    assert list(payload) == [key for key, _ in before], f"the keys changed: {list(payload)}"
    for key, value in before:
        assert payload[key] is value, f"payload[{key!r}] changed: {payload[key]!r}"


def fails_unchanged(op, payload, error=keldrin.OpError, *, cpp_type=None, message=None):
    """Runs `op`, which must raise `error` (a C++ exception reaches Python as the host's
    OpError, naming the op and, if given, `cpp_type`) with `message` if given, and leave
    the payload unchanged. Returns the exception."""
    before = list(payload.items())
    try:
        keldrin.run_op(op, payload)
    except error as raised:
        failure = raised
    else:
        raise AssertionError(f"{op} did not raise {error!r}")
    assert_unchanged(payload, before)
    if isinstance(failure, keldrin.OpError):
        assert failure.op == op
    if cpp_type is not None:
        assert failure.cpp_type == cpp_type, repr(failure)
    if message is not None:
        assert str(failure) == message
    return failure
