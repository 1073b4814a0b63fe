"""Many calls of each op and _velmira function leave memory and reference counts as they were."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("leak_child.py")
CALLS = 100_000
MIB = 1 << 20


def measure(target, calls, work):
    """Runs `calls` calls of `target` in a fresh process: a clean measurement."""
    child = subprocess.run(
        [sys.executable, str(CHILD), target, str(calls), str(work)],
        capture_output=True,
        text=True,
        env=os.environ | {"PYTHONPATH": str(CHILD.parent)},
    )
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize(
    "target",
    [
        "fifo_window_buffer",
        "average",
        "csv_sink",
        "vector_sum",
        "velmira.fifo_window_buffer",
        "velmira.average",
        "reset_fifo",
        "reset_all_fifos",
    ],
)
def test_many_calls_leak_nothing(tmp_path, target):
    measured = measure(target, CALLS, tmp_path)
    assert measured["changed_refcounts"] == []
    assert measured["grown"] <= MIB, f"{measured['grown']} bytes more after {CALLS} calls"
