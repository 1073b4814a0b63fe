"""Many calls of each op and _velmira function leave memory and reference counts as they were."""

import pytest
from memory_growth import ENGINE_CYCLE, growth_in_a_fresh_process
from model_support import FAST_FOLDER, stress

from quorvel._database import CHECKPOINT_OP, SQL_OP

pytestmark = [pytest.mark.stress, pytest.mark.memory, pytest.mark.slow]

CALLS = 100_000
# A DuckDB op call costs some milliseconds (the SQL op opens the file, a
# checkpoint attaches it and commits): the full count runs in `make stress` only.
# The checkpoints' engine swings over its cycles: the checkpoint's counts are
# multiples of three of them.
DUCKDB_QUICK_CALLS = {CHECKPOINT_OP: 3 * ENGINE_CYCLE, SQL_OP: 200}
DUCKDB_STRESS_CALLS = {CHECKPOINT_OP: 300 * ENGINE_CYCLE, SQL_OP: CALLS}
DUCKDB_CALLS = DUCKDB_STRESS_CALLS if stress() else DUCKDB_QUICK_CALLS
MIB = 1 << 20
# What malloc may hand out for good per call, and in all: a leak of 1 KiB per call
# stands out even in the 200 calls of the SQL op.
ALLOCATED_PER_CALL = 256


# The checkpoint op's engine is rebuilt every 100 files it attached: resident memory
# then moves by up to about 3 MiB either way from one reading to the next (allocated
# bytes stay within a few KiB), so only the exact allocated budget judges its leaks.
RESIDENT_SWING = {CHECKPOINT_OP: 4 * MIB}


def allocated_budget(calls):
    return min(MIB, calls * ALLOCATED_PER_CALL)


def growth(target, calls, leak=0):
    return growth_in_a_fresh_process(target, calls, leak, FAST_FOLDER)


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
        (CHECKPOINT_OP, DUCKDB_CALLS[CHECKPOINT_OP]),
        (SQL_OP, DUCKDB_CALLS[SQL_OP]),
    ],
)
def test_many_calls_leak_nothing(target, calls):
    measured = growth(target, calls)
    assert measured["changed_refcounts"] == []
    grown_budget = RESIDENT_SWING.get(target, MIB)
    assert measured["grown"] <= grown_budget, f"{measured['grown']} bytes more after {calls} calls"
    allocated = measured["allocated"]
    assert allocated <= allocated_budget(calls), f"{allocated} bytes allocated by {calls} calls"


@pytest.mark.parametrize("target", [CHECKPOINT_OP, SQL_OP])
def test_a_leak_of_1_kib_per_call_is_caught(target):
    calls = DUCKDB_QUICK_CALLS[target]
    measured = growth(target, calls, leak=1024)
    assert measured["allocated"] > allocated_budget(calls)
