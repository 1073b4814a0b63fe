import math
import subprocess
import sys

import pytest

from quorvel import _velmira

GEOMETRIC_ERROR = "geometric mean is only defined for positive values"


@pytest.fixture(autouse=True)
def empty_store():
    _velmira.reset_all_fifos()
    yield
    _velmira.reset_all_fifos()


def window(fifo_id="default"):
    return _velmira.fifo_window_buffer([], 0, fifo_id)


def test_fifo_defaults_to_the_default_id_and_returns_floats():
    assert _velmira.fifo_window_buffer([1, 2], 3) == [1.0, 2.0]
    assert _velmira.fifo_window_buffer([3.0, 4.0], 3) == [2.0, 3.0, 4.0]
    assert all(type(x) is float for x in window())
    assert _velmira.fifo_window_buffer(new_samples=[5], window_size=2, fifo_id="default") == [
        4.0,
        5.0,
    ]


def test_fifo_returns_a_new_list_each_call():
    first = _velmira.fifo_window_buffer([1.0], 0, "x")
    first.append(99.0)
    assert _velmira.fifo_window_buffer([], 0, "x") == [1.0]


def test_reset_one_and_all():
    _velmira.fifo_window_buffer([1], 0, "a")
    _velmira.fifo_window_buffer([2], 0, "b")
    assert _velmira.reset_fifo("never used") is None
    _velmira.reset_fifo("a")
    assert (window("a"), window("b")) == ([], [2.0])
    _velmira.reset_all_fifos()
    assert window("b") == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: _velmira.fifo_window_buffer([9], -1),
        lambda: _velmira.fifo_window_buffer([9], 2.0),
        lambda: _velmira.fifo_window_buffer([9], 2**64),
        lambda: _velmira.fifo_window_buffer("9", 2),
        lambda: _velmira.fifo_window_buffer([9, "x"], 2),
        lambda: _velmira.fifo_window_buffer([9], 2, fifo_id=7),
        lambda: _velmira.fifo_window_buffer([9]),
    ],
    ids=["negative", "float", "too-large", "str", "mixed", "id", "missing"],
)
def test_bad_fifo_arguments_raise_type_error_and_leave_the_store(call):
    _velmira.fifo_window_buffer([1.0], 0)
    with pytest.raises(TypeError):
        call()
    assert window() == [1.0]


@pytest.mark.parametrize(
    ("args", "kwargs", "mean", "standard_error"),
    [
        (([1, 2, 3],), {}, 2.0, 0.4714045207910317),
        (([1, 2, 3, 4], "median"), {}, 2.5, 0.5590169943749475),
        (([1, 3], "weighted"), {}, 2.0, 0.7071067811865476),
        (([1, 3],), {"method": "weighted", "weights": [1, 3]}, 2.5, 0.7905694150420949),
        (([1, 3], "Weighted", (1, -1)), {}, 0.0, 1.5811388300841898),
        (([1, 3], "weighted", [1]), {}, 2.0, 0.7071067811865476),
        (([2, 4], "harmonic"), {}, 2.6666666666666665, 0.7453559924999299),
        (([1, 0], "harmonic"), {}, 2.0, 1.118033988749895),
        (([0, 0], "HARMONIC"), {}, 0.0, 0.0),
        (([1, 4], "geometric", [5, 5]), {}, 2.0, 1.118033988749895),
        (([], "geometric"), {}, 0.0, 0.0),
        (([5],), {}, 5.0, 0.0),
    ],
)
def test_average(args, kwargs, mean, standard_error):
    result = _velmira.average(*args, **kwargs)
    assert type(result) is _velmira.AverageResult
    assert (result.mean, result.standard_error) == (mean, standard_error)


@pytest.mark.parametrize("values", [[1, -2], [1, 0, 4], [-0.0]])
def test_geometric_mean_of_non_positive_values_is_a_value_error(values):
    with pytest.raises(ValueError, match=f"^{GEOMETRIC_ERROR}$"):
        _velmira.average(values, "geometric")


def test_average_result_is_read_only_and_not_constructible():
    result = _velmira.average([1.0])
    with pytest.raises(AttributeError):
        result.mean = 2.0
    with pytest.raises(TypeError):
        _velmira.AverageResult()


@pytest.mark.parametrize(
    ("values", "shown"),
    [
        ([1, 2, 3], "AverageResult(mean=2.0, standard_error=0.4714045207910317)"),
        ([math.inf], "AverageResult(mean=inf, standard_error=nan)"),
        ([1e300, 3e300], "AverageResult(mean=2e+300, standard_error=inf)"),
    ],
)
def test_average_result_shows_its_fields(values, shown):
    assert repr(_velmira.average(values)) == str(_velmira.average(values)) == shown


def test_vector_sum():
    assert _velmira.vector_sum((1, 2, 3)) == 6.0
    assert _velmira.vector_sum([]) == 0.0
    assert _velmira.vector_sum([0.5, 0.25]) == 0.75
    with pytest.raises(TypeError):
        _velmira.vector_sum(values=[1.0])


def test_docstrings_and_member_order():
    assert _velmira.__doc__ == "Quorvel algorithms (FIFO, average, vector sum)"
    public = [name for name in vars(_velmira) if not name.startswith("_")]
    assert public == [
        "vector_sum",
        "fifo_window_buffer",
        "AverageResult",
        "average",
        "reset_fifo",
        "reset_all_fifos",
    ]
    assert _velmira.reset_all_fifos.__doc__.endswith("Reset all FIFO buffers\n")


def test_reimport_keeps_the_store():
    code = (
        "import sys\n"
        "from quorvel import _velmira\n"
        "_velmira.fifo_window_buffer([1.0], 0, 'kept')\n"
        "del sys.modules['quorvel._velmira']\n"
        "from quorvel import _velmira as again\n"
        "print(again.fifo_window_buffer([], 0, 'kept'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[1.0]"
