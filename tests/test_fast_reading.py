"""The fast reader of --input gives what the line-by-line reader gives, for any file: the
same samples to the last bit and the same positions and digests, or the same error
(found by the slow path, which names the line)."""

import hashlib
import os
import pickle
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quorvel_demo import fast_reading, inputs
from quorvel_demo.errors import DemoError
from quorvel_demo.inputs import read_on
from quorvel_demo.positions import FilePosition

# Cells that read as numbers in both readers, in one, or in neither.
CELLS = [
    "1.5",
    "-2",
    "+3.25",
    "1.",
    ".5",
    "1e5",
    "1.0E-05",
    "0.1000000000000000055511151231257827",
    "9007199254740993",
    "4.9e-324",
    "2.5e-324",
    "-0",
    "0",
    " 7 ",
    "\t8",
    "1_0",
    "1 5",
    "nan",
    "inf",
    "-Infinity",
    "1e400",
    "True",
    "FALSE",
    "NA",
    "",
    "  ",
    "-",
    ".",
    "e5",
    "0x10",
    '"4.5"',
    '"4,5"',
    "\x0c9",
    "1\x00",
    "\u0663",
    "1\u00a0",
]
number = st.floats(allow_nan=False, allow_infinity=False).map(repr)
cell = st.one_of(number, number, st.sampled_from(CELLS))


@st.composite
def files(draw):
    width = draw(st.sampled_from([1, 1, 2, 3]))
    rows = draw(
        st.lists(
            st.one_of(
                st.lists(cell, min_size=width, max_size=width),
                st.lists(cell, min_size=1, max_size=width + 1),
                st.just([""] * width),
            ),
            min_size=1,
            max_size=30,
        )
    )
    header = draw(st.sampled_from([[], [",".join(f"c{i}" for i in range(1, width + 1))]]))
    end = draw(st.sampled_from(["\n", "\r\n"]))
    text = end.join(header + [",".join(row) for row in rows])
    if draw(st.booleans()):
        text += end
    column = None if width == 1 else draw(st.sampled_from(["1", str(width), "c2"]))
    return text.encode(), column


def outcome(path, column, positive, chunk_size, start):
    try:
        samples, ends = read_on(path, column, positive, chunk_size, start)
    except DemoError as error:
        return str(error)
    return [float(value).hex() for value in samples], list(ends)


def position_after(path, lines):
    """Where the reading stands after the first `lines` lines of the file."""
    data = path.read_bytes()
    offset = 0
    for _ in range(lines):
        found = data.find(b"\n", offset)
        offset = len(data) if found < 0 else found + 1
    line = data[:offset].count(b"\n")
    return FilePosition(offset, line, hashlib.sha256(data[:offset]).hexdigest())


STRESS = bool(os.environ.get("QUORVEL_STRESS"))


@settings(
    max_examples=5000 if STRESS else 80,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(
    file=files(),
    positive=st.booleans(),
    chunk_size=st.sampled_from([1, 3, 1000]),
    read_on_after=st.sampled_from([0, 0, 2]),
    block=st.sampled_from([fast_reading.BLOCK, 1, 16]),
    huge_read=st.sampled_from([inputs.HUGE_READ, 1]),
)
def test_the_fast_reader_gives_what_the_slow_one_gives(
    tmp_path, monkeypatch, file, positive, chunk_size, read_on_after, block, huge_read
):
    data, column = file
    path = tmp_path / "input.csv"
    path.write_bytes(data)
    start = position_after(path, read_on_after) if read_on_after else FilePosition()
    with monkeypatch.context() as patched:
        patched.setattr(fast_reading, "BLOCK", block)  # a file of many blocks
        patched.setattr(inputs, "HUGE_READ", huge_read)  # read as a large file is
        fast = outcome(path, column, positive, chunk_size, start)
    with monkeypatch.context() as patched:
        patched.setattr(inputs, "fast_samples", lambda *args: None)
        slow = outcome(path, column, positive, chunk_size, start)
    assert fast == slow


@pytest.mark.parametrize(("lines", "block"), [(1, fast_reading.BLOCK), (2_000, 100)])
def test_a_plain_file_takes_the_fast_path(tmp_path, monkeypatch, lines, block):
    path = tmp_path / "input.csv"
    path.write_text("value\n" + "".join(f"{i / 7!r}\n" for i in range(lines)) + "\n\n1.5\n")
    monkeypatch.setattr(inputs, "samples_from_rows", None)  # the slow path would fail
    monkeypatch.setattr(fast_reading, "BLOCK", block)
    samples, ends = read_on(path, None, False, 250, FilePosition())
    assert list(samples) == [i / 7 for i in range(lines)] + [1.5]
    assert ends[-1].lines == lines + 4 and ends[-1].bytes == path.stat().st_size


@pytest.mark.parametrize("change", [-7, 7])
def test_a_large_file_that_changes_size_while_read_is_read_to_its_end(
    tmp_path, monkeypatch, change
):
    path = tmp_path / "input.csv"
    path.write_text("".join(f"{i}\n" for i in range(1_000)))
    samples, ends = read_on(path, None, False, 100, FilePosition())
    real_fstat = os.fstat
    monkeypatch.setattr(inputs, "HUGE_READ", 1)
    # The size seen before the reading: the file then grew by 7 bytes, or lost 7.
    monkeypatch.setattr(
        inputs.os, "fstat", lambda fd: SimpleNamespace(st_size=real_fstat(fd).st_size - change)
    )
    read, read_ends = read_on(path, None, False, 100, FilePosition())
    assert list(read) == list(samples) and list(read_ends) == list(ends)


def test_positions_asked_out_of_order_sliced_or_sent_are_the_same(tmp_path):
    path = tmp_path / "input.csv"
    path.write_text("".join(f"{i}\n" for i in range(100)))
    _, ends = read_on(path, None, False, 7, FilePosition())
    asked = [4, 1, -1, 0]
    later = [ends[i] for i in asked]
    in_order = list(ends)
    assert in_order[:2] == [position_after(path, 7), position_after(path, 14)]
    assert later == [in_order[i] for i in asked]
    assert list(ends[3:9]) == in_order[3:9]
    assert pickle.loads(pickle.dumps(ends)) == in_order  # as a task's argument travels
