"""Random payload values for the model-based tests.

Hypothesis draws blueprints; `fresh` builds new objects from one. Conversion
consumes generators, so the op and the model each get their own copy.
"""

from array import array
from dataclasses import dataclass

import numpy
from hypothesis import strategies as st


class BadFloat:
    def __float__(self):
        raise ArithmeticError("__float__ failed")

    def __repr__(self):
        return "BadFloat()"


class BadIndex:
    def __index__(self):
        raise LookupError("__index__ failed")

    def __repr__(self):
        return "BadIndex()"


class BadStr:
    def __str__(self):
        raise RuntimeError("__str__ failed")

    def __repr__(self):
        return "BadStr()"


@dataclass(frozen=True)
class Index:
    """An integer-like object that is no int."""

    value: int

    def __index__(self):
        return self.value


@dataclass(frozen=True)
class Gen:
    """Blueprint of a generator over `items`, raising at the end if `fails`."""

    items: tuple
    fails: bool = False


@dataclass(frozen=True)
class Huge:
    """Blueprint of 10**digits, built late: its repr is long, past 4300 digits impossible."""

    digits: int


def _read_only(array):
    array.flags.writeable = False
    return array


def _unaligned_float64(items):
    raw = numpy.zeros(len(items) * 8 + 1, dtype=numpy.uint8)[1:]
    raw.view(numpy.float64)[:] = items
    return raw.view(numpy.float64)


# Objects with a buffer: some are read at once (in place, or copied where
# unaligned) by the fast conversion, the others (other item types, strided, two
# dimensions) are walked item by item.
BUFFERS = {
    "array('d')": lambda items: array("d", items),
    "memoryview of array('d')": lambda items: memoryview(array("d", items)),
    "float64 ndarray": lambda items: numpy.array(items, dtype=numpy.float64),
    "float64 ndarray inside a larger one": lambda items: numpy.array(
        [-1.0, *items, -1.0], dtype=numpy.float64
    )[1:-1],
    "read-only float64 ndarray": lambda items: _read_only(numpy.array(items, dtype=numpy.float64)),
    "unaligned float64 ndarray": _unaligned_float64,
    "float32 ndarray": lambda items: numpy.array(items, dtype=numpy.float32),
    "every other float64": lambda items: numpy.array(items * 2, dtype=numpy.float64)[::2],
    "float64 column": lambda items: numpy.array(items, dtype=numpy.float64).reshape(-1, 1),
    "int64 ndarray": lambda items: numpy.array(items, dtype=numpy.float64).astype(numpy.int64),
}


@dataclass(frozen=True)
class Buffer:
    """Blueprint of an object of the kind `kind` (a key of BUFFERS) over `items`."""

    kind: str
    items: tuple


def _generate(items, fails):
    yield from items
    if fails:
        raise ValueError("generator failed")


def fresh(blueprint):
    """New objects equal to `blueprint`, with generators in place of `Gen`."""
    match blueprint:
        case Gen(items, fails):
            return _generate(tuple(fresh(item) for item in items), fails)
        case Huge(digits):
            return 10**digits
        case Buffer(kind, items):
            return BUFFERS[kind](list(items))
        case list():
            return [fresh(item) for item in blueprint]
        case tuple():
            return tuple(fresh(item) for item in blueprint)
        case dict():
            return {key: fresh(value) for key, value in blueprint.items()}
        case bytearray():
            return bytearray(blueprint)
        case _:
            return blueprint  # immutable, or a stateless object


HUGE_INTS = [2**31 - 1, 2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**64, Huge(400), Huge(5000)]
ODD_TEXT = ["\ud800", "a,b", 'say "hi"', "two\nlines", "cr\r", "é", ""]

hashable_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.sampled_from(HUGE_INTS),
    st.floats(),
    st.text(max_size=6),
    st.sampled_from(ODD_TEXT),
    st.binary(max_size=6),
    st.sampled_from([BadFloat(), BadIndex(), BadStr(), Index(3), Index(2**70)]),
)
scalars = hashable_scalars | st.binary(max_size=6).map(bytearray)


def _containers(inner):
    items = st.lists(inner, max_size=4)
    return st.one_of(
        items,
        items.map(tuple),
        st.dictionaries(
            st.text(max_size=4) | st.integers() | st.binary(max_size=3), inner, max_size=3
        ),
        st.sets(hashable_scalars, max_size=3),
        st.builds(Gen, items.map(tuple), st.booleans()),
    )


# Values of many types, nested a little.
values = st.recursive(scalars, _containers, max_leaves=8)

numbers = st.one_of(
    st.floats(-1e6, 1e6), st.integers(-1000, 1000), st.floats(), st.booleans(), st.just(Index(2))
)
number_lists = st.lists(numbers, max_size=8)
buffers = st.builds(
    Buffer,
    st.sampled_from(sorted(BUFFERS)),
    st.lists(st.floats(-1e6, 1e6), max_size=6).map(tuple),
)
# Mostly what ops can use as samples, sometimes anything.
samples = st.one_of(
    number_lists,
    number_lists.map(tuple),
    st.builds(Gen, number_lists.map(tuple), st.booleans()),
    buffers,
    numbers,
    values,
)

texts = st.one_of(st.text(max_size=6), st.sampled_from(ODD_TEXT), st.binary(max_size=6))

# Rows for the CSV sink: mostly str names.
rows = st.dictionaries(
    st.text(max_size=5) | st.sampled_from([*ODD_TEXT, 3, b"b", b"\xff"]), values, max_size=4
)


def payloads(strategies, usually=()):
    """Dicts holding any subset of the keys in `strategies`, in any order; the
    keys in `usually` are all there three times in four."""
    subsets = st.fixed_dictionaries({}, optional=strategies)
    if usually:
        always = {key: strategies[key] for key in usually}
        others = {key: value for key, value in strategies.items() if key not in usually}
        subsets = st.one_of(*[st.fixed_dictionaries(always, optional=others)] * 3, subsets)
    return st.builds(
        lambda entries, order: {key: entries[key] for key in order if key in entries},
        subsets,
        st.permutations(sorted(strategies)),
    )
