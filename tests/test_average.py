"""The "average" op, run through the reference host: where it finds its samples and
method, and the entries it writes."""

import pytest
from payload_checks import fails_unchanged, run

from quorvel import _corbelan  # noqa: F401  (importing registers the ops)

CAST_ERROR = "pybind11::cast_error"


SE_1234 = 0.5590169943749475


@pytest.mark.parametrize(
    ("payload", "mean", "se"),
    [
        ({"values": [1, 2, 3, 4]}, 2.5, SE_1234),
        ({"window": [2, 4], "values": [1, 2, 3]}, 3.0, 0.7071067811865476),
        ({"window": None, "values": [1, 2]}, 0.0, 0.0),
        ({"window": [], "data": [1, 3]}, 2.0, 0.7071067811865476),
        ({"window": "x", "values": [9], "data": [1, 3]}, 2.0, 0.7071067811865476),
        ({"values": 5}, 5.0, 0.0),
        ({}, 0.0, 0.0),
        ({"values": [1, 4], "mode": "geometric"}, 2.0, 1.118033988749895),
        (
            {"values": [2, 4], "averageMethod": "Harmonic", "mode": "geometric"},
            2.6666666666666665,
            0.7453559924999299,
        ),
        ({"values": [1, 3], "averageMethod": "weighted"}, 2.0, 0.7071067811865476),
        ({"values": [1, 3], "averageMethod": ""}, 2.0, 0.7071067811865476),
    ],
)
def test_average_op(payload, mean, se):
    before = dict(payload)
    run("average", payload)
    assert payload["stats"] == {"mean": mean, "se": se, "standardError": se}
    assert list(payload["stats"]) == ["mean", "se", "standardError"]
    written = {"stats": payload["stats"], "mean": mean, "se": se, "standardError": se}
    assert payload == before | written
    assert list(payload)[len(before) :] == [k for k in written if k not in before]


@pytest.mark.parametrize(
    ("payload", "cpp_type", "message"),
    [
        (
            {"values": [1, 0, 4], "averageMethod": "geometric"},
            "std::invalid_argument",
            "geometric mean is only defined for positive values",
        ),
        ({"values": [1, 2], "averageMethod": 3}, CAST_ERROR, "Unable to cast Python instance"),
        ({"values": [1, 2], "mode": None}, CAST_ERROR, "Unable to cast Python instance"),
    ],
)
def test_average_op_failures_leave_the_payload_unchanged(payload, cpp_type, message):
    payload["stats"] = {"mean": -1.0}
    error = fails_unchanged("average", payload, cpp_type=cpp_type)
    assert str(error).startswith(message)


def test_average_op_writes_a_new_stats_dict_each_call():
    payload = run("average", {"values": [1, 2]})
    kept = payload["stats"]
    payload["values"] = [5]
    run("average", payload)
    assert kept == {"mean": 1.5, "se": 0.3535533905932738, "standardError": 0.3535533905932738}
    assert payload["stats"] is not kept and payload["mean"] == 5.0
