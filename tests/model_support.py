"""What the model-based tests share: pybind11's standard conversions, for the
value types that payload_strategies generates, and running a call next to its model.
"""

import contextlib
import math
import operator
import os
from array import array

import keldrin
import numpy
from hypothesis import event
from payload_checks import assert_unchanged
from payload_strategies import fresh

REMOVED = object()  # a model's mark for an entry the op removes


def stress():
    """`make stress` runs the long version of every reliability test."""
    return bool(os.environ.get("QUORVEL_STRESS"))


# tmpfs where there is one, for tests that open and close databases all the time.
FAST_FOLDER = "/dev/shm" if os.path.isdir("/dev/shm") else None


class CppError(Exception):
    """The C++ exception an op must throw, as the host reports it. A message of None
    stands for any message; with `first_line`, only the first lines are compared."""

    def __init__(self, cpp_type, message=None, first_line=False):
        super().__init__(cpp_type, message)
        self.cpp_type, self.message, self.first_line = cpp_type, message, first_line


def cast_error(value):
    return CppError(
        "pybind11::cast_error",
        f"Unable to cast Python instance of type {type(value)} to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)",
    )


# ---- pybind11's standard conversions, for the value types generated ---------


def as_double(value):
    """float, or None when refused (an exception inside __float__ is swallowed)."""
    if isinstance(value, float):
        return value
    if not hasattr(type(value), "__float__") and not hasattr(type(value), "__index__"):
        return None  # str, bytes, None, containers
    try:
        return float(value)
    except Exception:
        return None


def is_collection(value):
    return isinstance(
        value,
        (list, tuple, bytearray, array, memoryview, numpy.ndarray, set, frozenset)
        + (type(_ for _ in ()),),
    )


def as_samples(value):
    """std::vector<double>: a list of floats, or None when refused. A generator's
    own exception propagates."""
    if not is_collection(value):
        return None
    converted = [as_double(item) for item in tuple(value)]
    return None if any(x is None for x in converted) else converted


def as_text(value):
    """std::string: bytes, or None when refused."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, str):
        with contextlib.suppress(UnicodeEncodeError):
            return value.encode()
    return None


def text_of(value):
    if (text := as_text(value)) is None:
        raise cast_error(value)
    return text


def as_integer(value, low, high):
    """A C++ integer in [low, high): floats are refused, __index__ is used."""
    if isinstance(value, float) or not hasattr(type(value), "__index__"):
        return None
    try:
        number = operator.index(value)
    except Exception:
        return None
    return number if low <= number < high else None


def to_double_list(value):
    """The ops' lenient reader: a collection of numbers, one number, or nothing."""
    if value is None:
        return []
    if (converted := as_samples(value)) is not None:
        return converted
    number = as_double(value)
    return [] if number is None else [number]


# ---- running a call next to its model ----------------------------------------------


def same(actual, expected):
    """Equal, with NaN equal to NaN and the sign of zero significant."""
    if isinstance(expected, float):
        return type(actual) is float and (
            math.isnan(actual)
            if math.isnan(expected)
            else (actual, math.copysign(1, actual)) == (expected, math.copysign(1, expected))
        )
    if isinstance(expected, list | tuple):
        return (
            type(actual) is type(expected)
            and len(actual) == len(expected)
            and all(map(same, actual, expected))
        )
    if isinstance(expected, dict):
        return (
            type(actual) is dict
            and list(actual) == list(expected)
            and all(same(actual[k], v) for k, v in expected.items())
        )
    return type(actual) is type(expected) and actual == expected


def outcome_of(call, *args):
    try:
        return call(*args)
    except Exception as error:
        return error


def assert_same_error(actual, expected):
    if isinstance(expected, CppError):
        assert isinstance(actual, keldrin.OpError), f"{actual!r}, expected {expected!r}"
        assert actual.cpp_type == expected.cpp_type, f"{actual!r}, expected {expected!r}"
        if expected.message is not None:
            message = str(actual).split("\n")[0] if expected.first_line else str(actual)
            assert message == expected.message, f"{actual!r}, expected {expected!r}"
    else:
        assert (type(actual), actual.args) == (type(expected), expected.args)


def describe(outcome):
    """The kind of outcome, for the statistics of `make stress`."""
    if isinstance(outcome, CppError):
        return f"fails: {outcome.cpp_type}"
    if isinstance(outcome, Exception):
        return f"fails: {type(outcome).__name__}"
    return "succeeds"


def run_against_model(op, blueprint, model, *model_args):
    """Runs `op` on a fresh payload and checks it against `model` on another.

    The model returns the entries written (REMOVED for one the op removes), or a
    tuple of them and what else the op does, which the caller checks. Returns the
    model's outcome: that, or the exception expected."""
    expected = outcome_of(model, fresh(blueprint), *model_args)
    event(describe(expected))
    payload = fresh(blueprint)
    before = list(payload.items())
    try:
        keldrin.run_op(op, payload)
    except Exception as error:
        assert isinstance(expected, Exception), f"{op} raised {error!r}, expected {expected!r}"
        assert_same_error(error, expected)
        assert_unchanged(payload, before)
        return expected
    assert not isinstance(expected, Exception), f"{op} succeeded, expected {expected!r}"
    written = expected[0] if isinstance(expected, tuple) else expected
    keys = [k for k in dict(before) | written if written.get(k) is not REMOVED]
    assert list(payload) == keys
    assert all(payload[k] is v for k, v in before if k not in written)
    for key, value in written.items():
        if value is not REMOVED:
            assert same(payload[key], value), f"{key}: {payload[key]!r}, expected {value!r}"
    return expected
