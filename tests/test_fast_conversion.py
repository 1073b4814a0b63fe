"""Exact lists and tuples, and float64 buffers, convert to samples by a shortcut. Each
input here goes through the modules beside a twin that holds the same items but cannot
take the shortcut (a list subclass, a generator); results and errors must be identical,
and the samples must be what Python's own number rules give."""

import array
import itertools
import math
import struct

import keldrin
import numpy as np
import pytest

from quorvel import _corbelan, _velmira  # noqa: F401  (importing registers the ops)


class PlainList(list):
    """Same items, same repr, but not an exact list: the standard conversion."""


class PlainTuple(tuple):
    """Same items, same repr, but not an exact tuple: the standard conversion."""


class Float(float):
    """A float subclass whose own value counts, not its __float__."""

    def __float__(self):
        return 99.0


class HasFloat:
    def __float__(self):
        return 2.25


class HasIndex:
    def __index__(self):
        return 6


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float")


class FloatNotAFloat:
    def __float__(self):
        return "2.0"


class Grows:
    """Appends an item to its list when converted: the conversion must see it."""

    def __init__(self, items):
        self.items = items

    def __float__(self):
        self.items.append(8.5)
        return 1.0


class Empties:
    """Empties its list when converted: the conversion must stop there."""

    def __init__(self, items):
        self.items = items

    def __float__(self):
        del self.items[:]
        return 1.0


def generator(items):
    """A twin that holds `items` and always takes the standard conversion."""
    return (item for item in items)


def as_list(*items):
    return lambda: list(items), lambda: PlainList(items)


def as_tuple(*items):
    return lambda: tuple(items), lambda: PlainTuple(items)


def as_array(values, dtype, view=lambda a: a):
    return (
        lambda: view(np.array(values, dtype=dtype)),
        lambda: generator(view(np.array(values, dtype=dtype))),
    )


def self_changing(kind, items):
    def make(cls):
        samples = cls(items)
        samples.insert(1, kind(samples))
        return samples

    return lambda: make(list), lambda: make(PlainList)


def released_view():
    view = memoryview(array.array("d", [1.0]))
    view.release()
    return view


def read_only(values):
    samples = np.array(values)
    samples.flags.writeable = False
    return samples


def unaligned_doubles():
    raw = bytearray(8 * 3 + 1)
    struct.pack_into("<3d", raw, 1, 1.5, -2.0, 3.25)
    return np.frombuffer(raw, dtype=np.float64, count=3, offset=1)


NAN, INF = float("nan"), float("inf")

# id: (input factory, twin factory, samples or the exception type)
CASES = {
    "list of floats": (*as_list(0.5, -1.25, 3.0), [0.5, -1.25, 3.0]),
    "tuple of floats": (*as_tuple(0.5, -1.25, 3.0), [0.5, -1.25, 3.0]),
    "empty list": (*as_list(), []),
    "empty tuple": (*as_tuple(), []),
    "ints, floats, bools": (*as_list(1, 2.5, True, False, -3), [1.0, 2.5, 1.0, 0.0, -3.0]),
    "tuple of ints and bools": (*as_tuple(7, True), [7.0, 1.0]),
    "float subclass": (*as_list(1.0, Float(1.5)), [1.0, 1.5]),
    "__float__": (*as_list(HasFloat(), 1.0), [2.25, 1.0]),
    "__index__": (*as_tuple(1.0, HasIndex()), [1.0, 6.0]),
    "__float__ raises": (*as_list(1.0, FloatRaises()), TypeError),
    "__float__ returns a str": (*as_list(1.0, FloatNotAFloat()), TypeError),
    "nan, inf, -0.0": (*as_list(NAN, INF, -INF, -0.0), [NAN, INF, -INF, -0.0]),
    "int beyond 2**53": (*as_list(2**53 + 1, 2**63), [float(2**53 + 1), float(2**63)]),
    "int too large for a double": (*as_list(1.0, 10**400), TypeError),
    "str item": (*as_list(1.0, "2"), TypeError),
    "None item": (*as_tuple(1.0, None), TypeError),
    "nested list": (*as_list(1.0, [2.0]), TypeError),
    "item appends to the list": (*self_changing(Grows, [0.5, 2.0]), [0.5, 1.0, 2.0, 8.5]),
    "item empties the list": (*self_changing(Empties, [0.5, 2.0]), [0.5, 1.0]),
    "NumPy scalars": (
        *as_list(np.float64(1.5), np.float32(2.5), np.int64(3), np.bool_(True)),
        [1.5, 2.5, 3.0, 1.0],
    ),
    "0-d float64 array": (lambda: np.array(1.5), lambda: np.array(1.5), TypeError),
    "float64 array": (*as_array([0.5, NAN, -INF, 3.0], np.float64), [0.5, NAN, -INF, 3.0]),
    "empty float64 array": (*as_array([], np.float64), []),
    "read-only float64 array": (
        lambda: read_only([1.5, 2.5]),
        lambda: generator(read_only([1.5, 2.5])),
        [1.5, 2.5],
    ),
    "strided float64 array": (
        *as_array([1.0, 2.0, 3.0, 4.0], np.float64, lambda a: a[::2]),
        [1.0, 3.0],
    ),
    "reversed float64 array": (
        *as_array([1.0, 2.0, 3.0], np.float64, lambda a: a[::-1]),
        [3.0, 2.0, 1.0],
    ),
    "big-endian float64 array": (*as_array([1.0, -2.5], ">f8"), [1.0, -2.5]),
    "float32 array": (*as_array([0.1, 2.5], np.float32), [float(np.float32(0.1)), 2.5]),
    "int64 array": (*as_array([3, -4], np.int64), [3.0, -4.0]),
    "bool array": (*as_array([True, False], np.bool_), [1.0, 0.0]),
    "2-D float64 array": (*as_array([[1.0, 2.0], [3.0, 4.0]], np.float64), TypeError),
    "unaligned float64 array": (
        unaligned_doubles,
        lambda: generator(unaligned_doubles()),
        [1.5, -2.0, 3.25],
    ),
    "array of doubles": (
        lambda: array.array("d", [1.5, NAN]),
        lambda: generator(array.array("d", [1.5, NAN])),
        [1.5, NAN],
    ),
    "array of ints": (
        lambda: array.array("i", [1, -2]),
        lambda: generator(array.array("i", [1, -2])),
        [1.0, -2.0],
    ),
    "memoryview of doubles": (
        lambda: memoryview(array.array("d", [0.25, 4.0])),
        lambda: generator(memoryview(array.array("d", [0.25, 4.0]))),
        [0.25, 4.0],
    ),
    "memoryview cast to doubles": (
        lambda: memoryview(struct.pack("=2d", 1.0, 2.0)).cast("d"),
        lambda: generator(memoryview(struct.pack("=2d", 1.0, 2.0)).cast("d")),
        [1.0, 2.0],
    ),
    "strided memoryview": (
        lambda: memoryview(array.array("d", [1.0, 2.0, 3.0]))[::2],
        lambda: generator(memoryview(array.array("d", [1.0, 2.0, 3.0]))[::2]),
        [1.0, 3.0],
    ),
    "memoryview of bytes": (
        lambda: memoryview(b"\x01\x02"),
        lambda: generator(memoryview(b"\x01\x02")),
        [1.0, 2.0],
    ),
    "released memoryview": (released_view, released_view, ValueError),
    "bytes": (lambda: b"\x01\x02", lambda: b"\x01\x02", TypeError),
    "bytearray": (
        lambda: bytearray(b"\x01\x02"),
        lambda: generator(bytearray(b"\x01\x02")),
        [1.0, 2.0],
    ),
    "str": (lambda: "12", lambda: "12", TypeError),
    "generator": (lambda: (x for x in (1, 2.5)), lambda: generator([1, 2.5]), [1.0, 2.5]),
    "range": (lambda: range(3), lambda: generator(range(3)), [0.0, 1.0, 2.0]),
    "set": (lambda: {2.0}, lambda: generator([2.0]), [2.0]),
    "dict values": (lambda: {"a": 1, "b": 2.5}.values(), lambda: generator([1, 2.5]), [1.0, 2.5]),
    "map": (lambda: map(float, "12"), lambda: generator([1.0, 2.0]), [1.0, 2.0]),
    "zip": (lambda: zip([1], [2], strict=True), lambda: zip([1], [2], strict=True), TypeError),
    "a float": (lambda: 1.5, lambda: 1.5, TypeError),
}

# Every call that converts samples: _velmira's arguments and the ops' payload readers.
# Each gets the input and the number of samples it should give.
CALLS = {
    "vector_sum": lambda x, n: _velmira.vector_sum(x),
    "fifo_window_buffer": lambda x, n: _velmira.fifo_window_buffer(x, 0, "fast-conversion"),
    "average": lambda x, n: _velmira.average(x),
    "average weights": lambda x, n: _velmira.average([2.0**i for i in range(n)], "weighted", x),
    "op average": lambda x, n: run_op("average", {"values": x}),
    # The op's windows cannot be reset: every call gets a window of its own.
    "op fifo_window_buffer": lambda x, n: run_op(
        "fifo_window_buffer", {"values": x, "fifoId": f"fast-conversion {next(WINDOW_IDS)}"}
    ),
}
WINDOW_IDS = itertools.count()


def run_op(name, payload):
    """The entries the op wrote."""
    keys = set(payload)
    keldrin.run_op(name, payload)
    return {key: value for key, value in payload.items() if key not in keys}


@pytest.fixture(autouse=True)
def fresh_windows():
    _velmira.reset_all_fifos()
    yield
    _velmira.reset_all_fifos()


def exact(value):
    """A comparable form in which NaN equals NaN and -0.0 differs from 0.0."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, list | tuple):
        return [exact(item) for item in value]
    if isinstance(value, dict):
        return {key: exact(item) for key, item in value.items()}
    if isinstance(value, _velmira.AverageResult):
        return exact((value.mean, value.standard_error))
    return value


def outcome(call, value, size, with_message):
    try:
        return "returns", exact(call(value, size))
    except Exception as error:  # noqa: BLE001  (the outcome is what is compared)
        return "raises", type(error), str(error) if with_message else None


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_same_outcome_as_the_standard_conversion(case, call):
    make, make_twin, expected = case
    size = 2 if isinstance(expected, type) else len(expected)
    value, twin = make(), make_twin()
    same_repr = repr(value) == repr(twin)
    first = outcome(call, value, size, same_repr)
    _velmira.reset_all_fifos()
    assert first == outcome(call, twin, size, same_repr)


def python_sum(samples):
    total = 0.0
    for x in samples:
        total += x
    return total


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_samples_follow_python_number_rules(case):
    make, _, expected = case
    if isinstance(expected, type):
        with pytest.raises(expected):
            _velmira.fifo_window_buffer(make(), 0, "fast-conversion")
        return
    assert exact(_velmira.fifo_window_buffer(make(), 0, "fast-conversion")) == exact(expected)
    assert exact(_velmira.vector_sum(make())) == exact(python_sum(expected))


def test_refused_items_keep_the_binding_message():
    with pytest.raises(TypeError) as refused:
        _velmira.vector_sum([1.0, "x"])
    assert str(refused.value) == (
        "vector_sum(): incompatible function arguments. The following argument types are"
        " supported:\n    1. (arg0: collections.abc.Sequence[typing.SupportsFloat |"
        " typing.SupportsIndex]) -> float\n\nInvoked with: [1.0, 'x']"
    )


class ChangesValues:
    """A weight whose conversion changes the values converted before it."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        self.change()
        return 1.0


def write_first(values):
    values[0] = 100.0


def write_and_sum(values):
    """Writes, then reads the values in a call of its own."""
    values[0] = 100.0
    _velmira.vector_sum(values)


def changing_weights(change):
    return lambda values: [1.0, ChangesValues(lambda: change(values)), 1.0]


def changing_generator(change):
    def weights(values):
        change(values)
        yield from (1.0, 1.0, 1.0)

    return weights


# id: (values factory, weights factory given the values)
LATER_CHANGES = {
    "ndarray, an item written": (
        lambda: np.array([1.0, 2.0, 4.0]),
        changing_weights(write_first),
    ),
    "ndarray, written by a generator of weights": (
        lambda: np.array([1.0, 2.0, 4.0]),
        changing_generator(write_first),
    ),
    "ndarray, written and summed in a call of its own": (
        lambda: np.array([1.0, 2.0, 4.0]),
        changing_weights(write_and_sum),
    ),
    "array('d'), an item written": (
        lambda: array.array("d", [1.0, 2.0, 4.0]),
        changing_weights(write_first),
    ),
    "array('d'), grown": (
        lambda: array.array("d", [1.0, 2.0, 4.0]),
        changing_weights(lambda values: values.extend([8.0] * 1000)),
    ),
    "memoryview, written through": (
        lambda: memoryview(array.array("d", [1.0, 2.0, 4.0])),
        changing_weights(write_first),
    ),
    "memoryview, released": (
        lambda: memoryview(array.array("d", [1.0, 2.0, 4.0])),
        changing_weights(lambda values: values.release()),
    ),
}


@pytest.mark.parametrize("case", LATER_CHANGES.values(), ids=LATER_CHANGES.keys())
def test_later_argument_changing_the_values(case):
    """Values read in place must be the values the standard conversion copied before
    it converted the weights, even when the weights' conversion changes them."""
    make, weights_of = case
    values, twin = make(), make()
    first = outcome(lambda x, n: _velmira.average(x, "weighted", weights_of(x)), values, 3, True)
    second = outcome(
        lambda x, n: _velmira.average(generator(x), "weighted", weights_of(x)), twin, 3, True
    )
    assert first == second == ("returns", exact(_velmira.average([1.0, 2.0, 4.0])))


@pytest.mark.parametrize("size", [1, 63, 64, 65, 1000])
def test_long_lists_and_arrays(size):
    """Around and beyond the distance at which list items are fetched ahead."""
    values = [math.ldexp(1.0, -i) + i for i in range(size)]
    assert _velmira.fifo_window_buffer(values, 0, "list") == values
    assert _velmira.fifo_window_buffer(np.array(values), 0, "array") == values
    assert _velmira.vector_sum(tuple(values)) == python_sum(values)
    mixed = list(itertools.islice(itertools.cycle([1, 2.5, True]), size))
    assert _velmira.fifo_window_buffer(mixed, 0, "mixed") == [float(x) for x in mixed]
