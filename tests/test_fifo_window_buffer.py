"""The "fifo_window_buffer" op, run through the reference host: how payload values become
samples, which keys it reads, and the windows it keeps."""

import collections
import decimal
import math
import pickle
import subprocess
import sys

import pytest
from payload_checks import fails_unchanged, run

from quorvel import _corbelan, _velmira  # noqa: F401  (importing registers the ops)

CAST_ERROR = "pybind11::cast_error"


def gen(*items):
    yield from items


def raising_gen():
    yield 1
    raise ValueError("boom")


class Index:
    def __index__(self):
        return 4


# value -> samples, seen through "average" on a single-sample-source payload
CONVERSIONS = [
    (None, []),
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    ((4,), [4.0]),
    (range(3), [0.0, 1.0, 2.0]),
    (7, [7.0]),
    (2.5, [2.5]),
    (Index(), [4.0]),
    ("1.5", []),
    (b"\x01", []),
    (bytearray(b"\x01\x02"), [1.0, 2.0]),
    ([1, "x"], []),
    ([1, None], []),
    (gen(1, 2), [1.0, 2.0]),
    (map(float, ["1", "2"]), [1.0, 2.0]),
    ({"a": 1, "b": 2}.values(), [1.0, 2.0]),
    ({"a": 1}.items(), []),
    ({"a": 1}, []),
    (collections.OrderedDict(a=1).keys(), []),
    ({3}, [3.0]),
    ([10**400], []),
    (int, []),
]


@pytest.mark.parametrize(("value", "expected"), CONVERSIONS)
def test_payload_values_convert_leniently(value, expected):
    fifo_id = f"conversion-{id(value)}"
    window = run("fifo_window_buffer", {"values": value, "fifoId": fifo_id})["window"]
    assert window == expected
    assert all(type(x) is float for x in window)


def test_nan_passes_and_a_raising_generator_reaches_the_host():
    assert math.isnan(
        run("fifo_window_buffer", {"values": [math.nan], "fifoId": "nan"})["window"][0]
    )
    error = fails_unchanged(
        "fifo_window_buffer", {"values": raising_gen(), "fifoId": "raising"}, ValueError
    )
    assert str(error) == "boom"
    assert run("fifo_window_buffer", {"fifoId": "raising"})["window"] == []


@pytest.mark.parametrize(
    ("payload", "expected"),
    [
        ({"values": [1, 2]}, [1.0, 2.0]),
        ({"sampleChunk": None, "values": [1]}, []),
        ({"sampleChunk": "abc", "data": [3]}, []),
        ({"data": 5}, [5.0]),
        ({}, []),
    ],
)
def test_the_first_sample_key_present_decides(payload, expected):
    payload["fifoId"] = f"keys-{len(payload)}-{id(payload)}"
    assert run("fifo_window_buffer", payload)["window"] == expected


FRESH_PROCESS = """
import pickle, sys
import keldrin
from quorvel import _corbelan
results = []
for payload in pickle.load(sys.stdin.buffer):
    try:
        keldrin.run_op("fifo_window_buffer", payload)
        results.append(payload.get("window"))
    except keldrin.OpError as error:
        results.append((error.cpp_type, "window" in payload))
sys.stdout.buffer.write(pickle.dumps(results))
"""


def windows_in_fresh_process(*payloads):
    child = subprocess.run(
        [sys.executable, "-c", FRESH_PROCESS],
        input=pickle.dumps(payloads),
        capture_output=True,
        check=True,
    )
    return pickle.loads(child.stdout)


@pytest.mark.parametrize(
    ("payloads", "windows"),
    [
        ([{"values": [1, 2, 3], "windowSize": 2}], [[2.0, 3.0]]),
        (
            [{"values": [1, 2, 3], "windowSize": 2}, {"values": [4], "windowSize": 2}],
            [[2.0, 3.0], [3.0, 4.0]],
        ),
        ([{"values": [1, 2]}, {"values": [3]}], [[1.0, 2.0], [1.0, 2.0, 3.0]]),
        ([{"sampleChunk": [5], "values": [9, 9]}], [[5.0]]),
        ([{"sampleChunk": None, "values": [1]}], [[]]),
        ([{"data": [1, 2], "window_size": 1}], [[2.0]]),
        ([{"values": [1, 2, 3], "windowSize": 2.0}], [[1.0, 2.0, 3.0]]),
        ([{"values": [1, 2, 3], "windowSize": "2"}], [[1.0, 2.0, 3.0]]),
        ([{"values": [1, 2, 3], "windowSize": -3}], [[1.0, 2.0, 3.0]]),
        ([{"values": [1, 2, 3], "windowSize": None, "window_size": 2}], [[1.0, 2.0, 3.0]]),
        ([{"values": [1, 2, 3], "windowSize": True}], [[3.0]]),
        ([{"values": [1, 2, 3], "windowSize": 2**31}], [[1.0, 2.0, 3.0]]),
        ([{"values": [1, 2, 3], "windowSize": decimal.Decimal("2.7")}], [[2.0, 3.0]]),
        (
            [{"values": [1, 2, 3], "windowSize": 3}, {"windowSize": 1}, {}],
            [[1.0, 2.0, 3.0], [3.0], [3.0]],
        ),
        ([{"values": "abc"}, {"values": [1]}], [[], [1.0]]),
        (
            [{"values": [1], "fifoId": "a"}, {"values": [2], "fifoId": "b"}],
            [[1.0], [2.0]],
        ),
        (
            [{"values": [1], "fifoId": b"a"}, {"values": [2], "fifoId": bytearray(b"a")}],
            [[1.0], [1.0, 2.0]],
        ),
        (
            [{"values": [1], "fifoId": 7}, {"values": [2], "fifoId": "\ud800"}, {}],
            [(CAST_ERROR, False), (CAST_ERROR, False), []],
        ),
    ],
)
def test_fifo_window_op(payloads, windows):
    assert windows_in_fresh_process(*payloads) == windows


def test_fifo_window_op_publishes_a_new_list_and_keeps_its_store_apart():
    _velmira.reset_all_fifos()
    first = run("fifo_window_buffer", {"values": [1, 2], "fifoId": "apart"})["window"]
    first.append(99.0)
    _velmira.fifo_window_buffer([7.0], 0, "apart")
    assert run("fifo_window_buffer", {"values": [3], "fifoId": "apart"})["window"] == [
        1.0,
        2.0,
        3.0,
    ]
    assert _velmira.fifo_window_buffer([], 0, "apart") == [7.0]
    _velmira.reset_all_fifos()
    assert run("fifo_window_buffer", {"fifoId": "apart"})["window"] == [1.0, 2.0, 3.0]
