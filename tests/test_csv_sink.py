"""The CSV sink op: destinations, rows, the file, failures that leave it whole, and its
wait for another process's lock."""

import csv
import errno
import os

import keldrin
import pytest
from holders import assert_ctrl_c_ends_the_wait, call_while_held
from payload_checks import fails_unchanged

from quorvel import _corbelan  # noqa: F401  (importing registers the ops)

STATS = {"mean": 2.5, "se": 0.5590169943749475, "standardError": 0.5590169943749475}
STATS_LINES = "mean,se,standardError\n2.5,0.5590169943749475,0.5590169943749475\n"


pytestmark = pytest.mark.usefixtures("workdir")


def sink(payload):
    keldrin.run_op("csv_sink", payload)
    return payload


@pytest.mark.parametrize(
    ("payload", "status"),
    [
        ({}, "handled via "),
        ({"handle": "file://x.csv", "data": {"a": 1}}, "handled via file://x.csv"),
        ({"handle": "CSV://x.csv", "stats": STATS}, "handled via CSV://x.csv"),
        (
            {"handleUri": "mem://1", "handle": "csv://x.csv", "csvPath": "y.csv"},
            "handled via mem://1",
        ),
        ({"handle": b"kafka://t", "csvPath": "y.csv"}, "handled via kafka://t"),
    ],
)
def test_other_destinations_only_set_the_status(tmp_path, payload, status):
    assert sink(payload)["status"] == status
    assert list(tmp_path.iterdir()) == []


def test_csv_path_creates_the_folder_and_writes_the_header_once(tmp_path):
    payload = sink({"stats": STATS, "csvPath": "out/a.csv"})
    assert payload["status"] == "handled via csv://out/a.csv"
    sink({"stats": STATS, "handle": f"csv://{tmp_path}/out/a.csv"})
    lines = STATS_LINES.splitlines(keepends=True)
    assert (tmp_path / "out" / "a.csv").read_text() == "".join([*lines, lines[1]])


@pytest.mark.parametrize(
    ("existing", "expected"),
    [
        ("", STATS_LINES),
        ("a,b\n1,2\n", "a,b\n1,2\n2.5,0.5590169943749475,0.5590169943749475\n"),
    ],
)
def test_the_header_depends_on_the_file_being_empty_not_on_its_names(tmp_path, existing, expected):
    (tmp_path / "s.csv").write_text(existing)
    sink({"stats": STATS, "csvPath": "s.csv"})
    assert (tmp_path / "s.csv").read_text() == expected


@pytest.mark.parametrize(
    ("payload", "text"),
    [
        ({"data": {"x": 1, "y": None}, "stats": STATS}, "x,y\n1,None\n"),
        ({"data": [1.0, 2.0], "stats": STATS}, STATS_LINES),
        ({"data": [("k", True), ("v", 1e-07)]}, "k,v\nTrue,1e-07\n"),
        ({"data": [1.0, 2.0]}, 'value\n"[1.0, 2.0]"\n'),
        ({"data": 0.1, "mean": 5}, "value\n0.1\n"),
        ({"stats": "not a row", "mean": 5, "se": float("nan")}, "mean,se\n5,nan\n"),
        ({"mean": float("inf"), "standardError": 1}, "mean\ninf\n"),
        ({"data": [], "stats": STATS}, None),
        ({"data": {}, "stats": STATS}, None),
        ({"stats": {}}, None),
    ],
)
def test_row_sources(tmp_path, payload, text):
    assert sink(payload | {"csvPath": "r.csv"})["status"] == "handled via csv://r.csv"
    path = tmp_path / "r.csv"
    assert (path.read_text() if path.exists() else None) == text


def test_fields_that_would_split_are_quoted(tmp_path):
    row = {"a,b": "x,y", 'say "hi"': 'he said "no"', "multi\nline": "cr\rlf", "plain": "p"}
    sink({"data": row, "csvPath": "q.csv"})
    sink({"data": row, "csvPath": "q.csv"})
    with open(tmp_path / "q.csv", newline="") as file:
        assert list(csv.reader(file)) == [list(row), list(row.values()), list(row.values())]


def test_a_pipeline_writes_one_exact_row_per_chunk(tmp_path):
    written = []
    for chunk in range(5):
        payload = {
            "sampleChunk": [chunk / 3, chunk + 0.1, 1e-9 * chunk],
            "windowSize": 7,
            "fifoId": "csv-pipeline",
            "csvPath": "out/stats.csv",
        }
        for op in ("fifo_window_buffer", "average", "csv_sink"):
            keldrin.run_op(op, payload)
        written.append(payload["stats"])
    with open(tmp_path / "out" / "stats.csv", newline="") as file:
        rows = [{k: float(v) for k, v in row.items()} for row in csv.DictReader(file)]
    assert rows == written


@pytest.mark.parametrize(
    ("payload", "cpp_type", "message"),
    [
        (
            {"csvPath": "", "mean": 1},
            "std::runtime_error",
            "csv_sink_op: failed to open file: ",
        ),
        (
            {"csvPath": "blocker/x.csv", "mean": 1},
            "std::runtime_error",
            "csv_sink_op: failed to open file: blocker/x.csv",
        ),
        (
            {"csvPath": "folder", "mean": 1},
            "std::filesystem::filesystem_error",
            "filesystem error: cannot get file size: Is a directory [folder]",
        ),
        (
            {"csvPath": 3, "mean": 1},
            "pybind11::cast_error",
            "Unable to cast Python instance of type <class 'int'> to C++ type '?' "
            "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)",
        ),
        # A NUL would end the path early and name another file.
        (
            {"csvPath": "out.csv\x00.sh", "mean": 1.0},
            "std::runtime_error",
            "csv_sink_op: failed to open file: out.csv\\0.sh",
        ),
        (
            {"handle": b"csv://sub\x00/out.csv", "stats": {"mean": 1.0}},
            "std::runtime_error",
            "csv_sink_op: failed to open file: sub\\0/out.csv",
        ),
    ],
)
def test_failures_write_no_status(tmp_path, payload, cpp_type, message):
    (tmp_path / "blocker").write_text("a file, not a folder")
    (tmp_path / "folder").mkdir()
    before = sorted(tmp_path.iterdir())
    fails_unchanged("csv_sink", payload, cpp_type=cpp_type, message=message)
    assert sorted(tmp_path.iterdir()) == before


@pytest.mark.parametrize(("path", "reason"), [("", errno.ENOENT), ("blocker/x.csv", errno.ENOTDIR)])
def test_an_open_failure_carries_the_system_reason_as_its_cause(tmp_path, path, reason):
    (tmp_path / "blocker").write_text("a file, not a folder")
    error = fails_unchanged("csv_sink", {"csvPath": path, "mean": 1})
    assert str(error) == f"csv_sink_op: failed to open file: {path}"
    assert isinstance(error.__cause__, OSError)
    assert (error.__cause__.errno, error.__cause__.strerror) == (reason, os.strerror(reason))


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("existing", [None, "a,b\n1,2\n"])
@pytest.mark.parametrize(
    ("row", "error"),
    [
        ({"a": 1, 2: 3}, keldrin.OpError),
        ({"a": 1, b"b": 3}, KeyError),
        ({"a": 1, "b": Unprintable()}, RuntimeError),
        # Every name is converted before any cell is formed.
        ({"a": Unprintable(), 2: 3}, keldrin.OpError),
    ],
)
def test_a_row_that_fails_part_way_leaves_the_file_untouched(tmp_path, existing, row, error):
    path = tmp_path / "new" / "r.csv"
    if existing is not None:
        path.parent.mkdir()
        path.write_text(existing)
    fails_unchanged("csv_sink", {"data": row, "csvPath": "new/r.csv"}, error)
    assert (path.read_text() if path.exists() else None) == existing
    assert path.parent.exists() == (existing is not None)


def test_an_undecodable_destination_fails_before_writing(tmp_path):
    fails_unchanged(
        "csv_sink", {"handle": b"csv://bad-\xff.csv", "stats": STATS}, UnicodeDecodeError
    )
    assert list(tmp_path.iterdir()) == []


def test_a_file_without_a_final_line_break_gets_no_row_glued_on(tmp_path):
    path = tmp_path / "other-tool.csv"
    path.write_text("row\nwritten by another tool")
    sink({"data": {"row": "ours"}, "csvPath": str(path)})
    assert path.read_text() == "row\nwritten by another tool\nours\n"


# ---- waiting for another process's lock ---------------------------------------------


@pytest.fixture
def held_csv(tmp_path):
    """A call of the sink that will have to wait for another process's lock."""
    path = tmp_path / "stats.csv"
    path.write_text("mean\n")
    return "csv_sink", {"csvPath": str(path), "mean": 1.0}, path


def test_other_threads_run_while_the_sink_waits_for_the_lock(held_csv):
    assert call_while_held(*held_csv)
    assert held_csv[2].read_text() == "mean\n1.0\n"


def test_ctrl_c_ends_a_wait_for_the_lock_with_nothing_written(held_csv):
    assert_ctrl_c_ends_the_wait(*held_csv)
