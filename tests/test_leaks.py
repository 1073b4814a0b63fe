"""Many calls of each op and _velmira function leave memory and reference counts as they were."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from model_support import FAST_FOLDER, stress

pytestmark = [pytest.mark.stress, pytest.mark.memory]

CHILD = Path(__file__).with_name("leak_child.py")
CALLS = 100_000
# A DuckDB op call costs some milliseconds (the SQL op opens the file, a
# checkpoint attaches it and commits): the full count runs in `make stress` only.
DUCKDB_QUICK_CALLS = 200
DUCKDB_CALLS = CALLS if stress() else DUCKDB_QUICK_CALLS
MIB = 1 << 20
# What malloc may hand out for good per call, and in all: a leak of 1 KiB per call
# stands out even in the 200 calls of a DuckDB op.
ALLOCATED_PER_CALL = 256


# The checkpoint op's engine is rebuilt every 100 files it attached: resident memory
# then moves by up to about 3 MiB either way from one reading to the next (allocated
# bytes stay within a few KiB), so only the exact allocated budget judges its leaks.
RESIDENT_SWING = {"duckdb_checkpoint_cpp": 4 * MIB}


def allocated_budget(calls):
    return min(MIB, calls * ALLOCATED_PER_CALL)


def measure(target, calls, leak=0):
    """Runs `calls` calls of `target` in a fresh process: a clean measurement."""
    with tempfile.TemporaryDirectory(dir=FAST_FOLDER) as work:
        child = subprocess.run(
            [sys.executable, str(CHILD), target, str(calls), work, str(leak)],
            capture_output=True,
            text=True,
            # One malloc arena: each DuckDB worker thread would otherwise get one of its
            # own, and what that arena keeps swings the reading by about 2 MiB.
            env=os.environ | {"PYTHONPATH": str(CHILD.parent), "MALLOC_ARENA_MAX": "1"},
        )
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize(
    ("target", "calls"),
    [
        ("fifo_window_buffer", CALLS),
        ("average", CALLS),
        ("csv_sink", CALLS),
        ("vector_sum", CALLS),
        ("velmira.fifo_window_buffer", CALLS),
        ("velmira.average", CALLS),
        ("reset_fifo", CALLS),
        ("reset_all_fifos", CALLS),
        ("duckdb_checkpoint_cpp", DUCKDB_CALLS),
        ("duckdb_sql_cpp", DUCKDB_CALLS),
    ],
)
def test_many_calls_leak_nothing(target, calls):
    measured = measure(target, calls)
    assert measured["changed_refcounts"] == []
    grown_budget = RESIDENT_SWING.get(target, MIB)
    assert measured["grown"] <= grown_budget, f"{measured['grown']} bytes more after {calls} calls"
    allocated = measured["allocated"]
    assert allocated <= allocated_budget(calls), f"{allocated} bytes allocated by {calls} calls"


@pytest.mark.parametrize("target", ["duckdb_checkpoint_cpp", "duckdb_sql_cpp"])
def test_a_leak_of_1_kib_per_call_is_caught(target):
    measured = measure(target, DUCKDB_QUICK_CALLS, leak=1024)
    assert measured["allocated"] > allocated_budget(DUCKDB_QUICK_CALLS)
