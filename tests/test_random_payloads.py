"""Random payloads and arguments, checked call by call against small Python models.

Each model mirrors one op of _corbelan (or a `_velmira` function): it either
returns what the call writes or raises what the call must raise. A C++ exception
is expected as `CppError` (the host's keldrin.OpError); a Python exception as is.
"""

import contextlib
import functools
import math
import os
import re
import tempfile
from pathlib import Path

import keldrin
import pytest
from hypothesis import event, given
from hypothesis import strategies as st
from model_support import (
    CppError,
    as_integer,
    as_samples,
    as_text,
    describe,
    outcome_of,
    run_against_model,
    same,
    text_of,
    to_double_list,
)
from payload_strategies import (
    BadIndex,
    Index,
    fresh,
    numbers,
    payloads,
    rows,
    samples,
    texts,
    values,
)

from quorvel import _corbelan, _velmira  # noqa: F401  (importing registers the ops)

pytestmark = [pytest.mark.stress, pytest.mark.slow]

# ---- the core arithmetic -----------------------------------------------------

GEOMETRIC_ERROR = "geometric mean is only defined for positive values"


def in_order(terms):
    total = 0.0
    for term in terms:
        total += term
    return total


def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def mean_and_se(values, method, weights=None):
    """Mean by `method` (bytes) and its standard error; geometric of x <= 0 is an error."""
    if not values:
        return 0.0, 0.0
    n = float(len(values))
    name = method.lower()  # ASCII only, as tolower() in the C locale
    if name == b"weighted" and weights is not None and len(weights) == len(values):
        total = in_order(weights)
        mean = (
            0.0
            if total == 0.0
            else in_order(w * x for w, x in zip(weights, values, strict=True)) / total
        )
    elif name == b"harmonic":
        reciprocals = in_order(0.0 if x == 0.0 else 1.0 / x for x in values)
        mean = 0.0 if reciprocals == 0.0 else n / reciprocals
    elif name == b"geometric":
        if any(x <= 0.0 for x in values):
            raise CppError("std::invalid_argument", GEOMETRIC_ERROR)
        mean = c_exp(in_order(math.log(x) for x in values) / n)
    else:
        mean = in_order(values) / n
    deviations = in_order((x - mean) * (x - mean) for x in values)
    return mean, math.sqrt(deviations / n / n)


# ---- op models -------------------------------------------------------------------


def samples_from(payload, *keys):
    for key in keys:
        if key in payload:
            return to_double_list(payload[key])
    return []


def fifo_window_buffer_model(payload, store):
    chunk = samples_from(payload, "sampleChunk", "values", "data")
    size = 0
    for key in ("windowSize", "window_size"):
        if key in payload:
            size = max(as_integer(payload[key], -(2**31), 2**31) or 0, 0)
            break
    fifo_id = text_of(payload["fifoId"]) if "fifoId" in payload else b"default"
    window = store.get(fifo_id, []) + chunk
    store[fifo_id] = window = window[-size:] if size else window
    return {"window": window}


def average_model(payload):
    found = samples_from(payload, "window", "values")
    if not found and "data" in payload:
        found = to_double_list(payload["data"])
    method = b"arithmetic"
    for key in ("averageMethod", "mode"):
        if key in payload:
            method = text_of(payload[key])
            break
    mean, se = mean_and_se(found, method)
    return {
        "stats": {"mean": mean, "se": se, "standardError": se},
        "mean": mean,
        "se": se,
        "standardError": se,
    }


def csv_row(payload):
    for key in ("data", "stats"):
        if key in payload:
            if isinstance(payload[key], dict):
                return payload[key]
            with contextlib.suppress(Exception):
                return dict(payload[key])
    if "data" in payload:
        return {"value": payload["data"]}
    if "mean" not in payload:
        return {}
    return {"mean": payload["mean"]} | ({"se": payload["se"]} if "se" in payload else {})


def csv_field(text):
    if not re.search(rb'[,"\r\n]', text):
        return text
    return b'"' + text.replace(b'"', b'""') + b'"'


def csv_lines(row):
    names = [text_of(key) for key in row]  # every name before any cell
    cells = []
    for name in names:
        value = row[name.decode()]  # looked up again by the name as text
        cells.append(csv_field(text_of(value if isinstance(value, str) else str(value))))
    return b",".join(map(csv_field, names)) + b"\n", b",".join(cells) + b"\n"


def csv_sink_model(payload):
    """Returns the entries written and (path, bytes appended), or None for no file."""
    destination = b""
    for key, prefix in (("handleUri", b""), ("handle", b""), ("csvPath", b"csv://")):
        if key in payload:
            destination = prefix + text_of(payload[key])
            break
    written = {"status": (b"handled via " + destination).decode()}
    if not destination.startswith(b"csv://") or not (row := csv_row(payload)):
        return written, None
    header, line = csv_lines(row)
    path = destination.removeprefix(b"csv://").decode()
    if "\0" in path:  # it would name another file
        shown = path.replace("\0", "\\0")
        raise CppError("std::runtime_error", f"csv_sink_op: failed to open file: {shown}")
    if os.path.isdir(path):
        raise CppError(
            "std::filesystem::filesystem_error",
            f"filesystem error: cannot get file size: Is a directory [{path}]",
        )
    if not path or any(p.is_file() for p in Path(path).parents):
        raise CppError("std::runtime_error", f"csv_sink_op: failed to open file: {path}")
    header_due = not os.path.exists(path) or os.path.getsize(path) == 0
    return written, (path, header + line if header_due else line)


# ---- "fifo_window_buffer" ----------------------------------------------------------

FIFO_IDS = ["a", b"a", bytearray(b"a"), "A", "", "é", "é".encode(), "\ud800", 7, None, 1.5]
fifo_payloads = payloads(
    {
        "sampleChunk": samples,
        "values": samples,
        "data": samples,
        "windowSize": st.integers(-3, 12) | st.sampled_from([2**31, Index(2), BadIndex()]) | values,
        "window_size": st.integers(-3, 12) | values,
        "fifoId": st.sampled_from(FIFO_IDS) | values,
        "window": values,
        "other": values,
    }
)
# What this process's _corbelan store holds, as far as the tests have fed it.
FIFO_STORE = {}


def trim_windows():
    """Cuts every window the tests use to its last 4 samples, checking them first."""
    for fifo_id in {b"default", *(text for i in FIFO_IDS if (text := as_text(i)) is not None)}:
        payload = {"fifoId": fifo_id, "windowSize": 4}
        keldrin.run_op("fifo_window_buffer", payload)
        if fifo_id in FIFO_STORE:
            assert same(payload["window"], FIFO_STORE[fifo_id][-4:]), fifo_id
        FIFO_STORE[fifo_id] = payload["window"]


@given(st.lists(fifo_payloads, min_size=1, max_size=3))
def test_fifo_window_buffer_op(blueprints):
    trim_windows()
    for blueprint in blueprints:
        run_against_model("fifo_window_buffer", blueprint, fifo_window_buffer_model, FIFO_STORE)
    trim_windows()


# ---- "average" ---------------------------------------------------------------------

METHODS = ["arithmetic", "weighted", "harmonic", "geometric", "Geometric", "HARMONIC"]
methods = st.sampled_from([*METHODS, " weighted", "", "median", b"geometric", "\ud800"]) | values
average_payloads = payloads(
    {
        "window": samples,
        "values": samples,
        "data": samples,
        "averageMethod": methods,
        "mode": methods,
        "stats": values,
        "mean": values,
        "other": values,
    }
)


@given(average_payloads)
def test_average_op(blueprint):
    run_against_model("average", blueprint, average_model)


# ---- "csv_sink" --------------------------------------------------------------------

CSV_DESTINATIONS = [
    "csv://a.csv",
    "csv://sub/b.csv",
    "csv://sub/deeper/c.csv",
    b"csv://a.csv",
    bytearray(b"csv://sub/b.csv"),
    "csv://",
    "csv://folder",
    "csv://blocker/x.csv",
    "csv://a.csv\x00.txt",
    b"csv://sub\x00/b.csv",
    b"csv://bad-\xff.csv",
    "file://a.csv",
    "CSV://a.csv",
    "",
    7,
    None,
    ["csv://a.csv"],
]
csv_payloads = payloads(
    {
        "handleUri": st.sampled_from(CSV_DESTINATIONS),
        "handle": st.sampled_from(CSV_DESTINATIONS) | texts | values,
        "csvPath": st.sampled_from(["a.csv", "sub/b.csv", b"a.csv", "", "folder", 2.5]),
        "data": rows | st.lists(st.tuples(texts, values), max_size=3) | samples,
        "stats": rows | values,
        "mean": values,
        "se": values,
        "other": values,
    }
)


def tree(root):
    """Every folder (None) and file (its bytes) under `root`."""
    return {
        str(p.relative_to(root)): None if p.is_dir() else p.read_bytes()
        for p in Path(root).rglob("*")
    }


def addresses_hidden(files):
    # The model's copy holds other objects, whose default str() shows another address.
    return {
        name: None if data is None else re.sub(rb" at 0x[0-9a-f]+", b" at 0x", data)
        for name, data in files.items()
    }


@given(st.lists(csv_payloads, min_size=1, max_size=3))
def test_csv_sink_op(blueprints):
    with tempfile.TemporaryDirectory() as root, contextlib.chdir(root):
        (Path(root) / "blocker").write_text("a file, not a folder")
        (Path(root) / "folder").mkdir()
        for blueprint in blueprints:
            before = tree(root)
            outcome = run_against_model("csv_sink", blueprint, csv_sink_model)
            expected = dict(before)
            if not isinstance(outcome, Exception) and outcome[1] is not None:
                event("appends a line")
                path, appended = outcome[1]
                expected |= {str(parent): None for parent in Path(path).parents[:-1]}
                expected[path] = before.get(path, b"") + appended
            assert addresses_hidden(tree(root)) == addresses_hidden(expected)


# ---- _velmira ----------------------------------------------------------------------

MISSING = object()  # an argument left out of the call


def velmira_fifo_model(store, new_samples, window_size, fifo_id=MISSING):
    if (chunk := as_samples(new_samples)) is None:
        raise TypeError
    if (size := as_integer(window_size, 0, 2**64)) is None:
        raise TypeError
    if (fifo_id := b"default" if fifo_id is MISSING else as_text(fifo_id)) is None:
        raise TypeError
    window = store.get(fifo_id, []) + chunk
    store[fifo_id] = window = window[-size:] if size else window
    return window


def velmira_average_model(values, method=MISSING, weights=MISSING):
    if (converted := as_samples(values)) is None:
        raise TypeError
    if (name := b"arithmetic" if method is MISSING else as_text(method)) is None:
        raise TypeError
    if weights is MISSING or weights is None:
        weights = None
    elif (weights := as_samples(weights)) is None:
        raise TypeError
    try:
        return mean_and_se(converted, name, weights)
    except CppError as error:
        raise ValueError(error.message) from None


def velmira_sum_model(values):
    if (converted := as_samples(values)) is None:
        raise TypeError
    return in_order(converted)


def velmira_reset_model(store, fifo_id):
    if (fifo_id := as_text(fifo_id)) is None:
        raise TypeError
    store.pop(fifo_id, None)


def velmira_call(name, first=MISSING, *others):
    """`_velmira.<name>`: the first argument by position, the others by keyword."""
    keywords = {"fifo_window_buffer": ["window_size", "fifo_id"], "average": ["method", "weights"]}
    named = {k: v for k, v in zip(keywords.get(name, []), others, strict=True) if v is not MISSING}
    result = getattr(_velmira, name)(*([] if first is MISSING else [first]), **named)
    return (result.mean, result.standard_error) if name == "average" else result


def check_velmira_call(name, model, *blueprints):
    expected = outcome_of(model, *map(fresh, blueprints))
    event(f"{name} {describe(expected)}")
    try:
        actual = velmira_call(name, *map(fresh, blueprints))
    except Exception as error:
        assert isinstance(expected, Exception), f"{name} raised {error!r}, expected {expected!r}"
        if type(expected) is TypeError:  # the binding layer's message
            assert type(error) is TypeError, repr(error)
        else:
            assert (type(error), error.args) == (type(expected), expected.args)
        return
    assert not isinstance(expected, Exception), f"{name} succeeded, expected {expected!r}"
    assert same(actual, expected), f"{actual!r}, expected {expected!r}"


velmira_ids = st.sampled_from(FIFO_IDS) | values
velmira_calls = st.one_of(
    st.tuples(
        st.just("fifo_window_buffer"),
        samples,
        st.integers(-1, 6) | st.sampled_from([2**64 - 1, 2**64, Index(2), True]) | values,
        velmira_ids | st.just(MISSING),
    ),
    st.tuples(st.just("reset_fifo"), velmira_ids),
    st.tuples(st.just("reset_all_fifos")),
    st.tuples(st.just("vector_sum"), samples),
    st.tuples(
        st.just("average"),
        samples,
        methods | st.just(MISSING),
        st.just(MISSING) | st.none() | st.lists(numbers, max_size=8) | samples,
    ),
)


@given(st.lists(velmira_calls, min_size=1, max_size=6))
def test_velmira_functions(calls):
    _velmira.reset_all_fifos()
    store = {}
    models = {
        "fifo_window_buffer": functools.partial(velmira_fifo_model, store),
        "reset_fifo": functools.partial(velmira_reset_model, store),
        "reset_all_fifos": store.clear,
        "vector_sum": velmira_sum_model,
        "average": velmira_average_model,
    }
    for name, *blueprints in calls:
        check_velmira_call(name, models[name], *blueprints)
    for fifo_id, window in store.items():
        assert same(_velmira.fifo_window_buffer([], 0, fifo_id), window), fifo_id
