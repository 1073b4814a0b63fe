"""The reading of --input: read a block at a time, it gives what one block of the whole
input gives, and its fast path what the line-by-line reader gives, for any input: the
same samples to the last bit and the same positions and digests, or the same error
(found by the line-by-line reader, which names the line)."""

import hashlib
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quorvel_demo.errors import DemoError
from quorvel_demo.sources import Rules, text_input
from quorvel_demo.sources.positions import FilePosition, finished
from quorvel_demo.sources.text_input import input_chunks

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


def outcome(path, rules, chunk_size, start):
    try:
        chunks = list(input_chunks(path, rules, chunk_size, start))
    except DemoError as error:
        return str(error)
    return [([value.hex() for value in chunk.values], finished(chunk.end)) for chunk in chunks]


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
    skip_missing=st.booleans(),
    chunk_size=st.sampled_from([1, 3, 1000]),
    read_on_after=st.sampled_from([0, 0, 2]),
    block=st.sampled_from([1, 16, 100]),
)
def test_blocks_and_the_fast_path_give_what_one_block_read_line_by_line_gives(
    tmp_path, monkeypatch, file, positive, skip_missing, chunk_size, read_on_after, block
):
    data, column = file
    path = tmp_path / "input.csv"
    path.write_bytes(data)
    start = position_after(path, read_on_after) if read_on_after else FilePosition()
    rules = Rules(column, positive, skip_missing)
    with monkeypatch.context() as patched:
        patched.setattr(text_input, "BLOCK", block)  # an input of many blocks
        streamed = outcome(path, rules, chunk_size, start)
    with monkeypatch.context() as patched:
        patched.setattr(text_input, "BLOCK", 1 << 30)
        whole = outcome(path, rules, chunk_size, start)
        patched.setattr(text_input, "fast_samples", lambda *args: None)
        slow = outcome(path, rules, chunk_size, start)
    assert streamed == whole == slow


@pytest.mark.parametrize(("lines", "block"), [(1, text_input.BLOCK), (2_000, 100)])
def test_a_plain_file_takes_the_fast_path(tmp_path, monkeypatch, lines, block):
    path = tmp_path / "input.csv"
    path.write_text("value\n" + "".join(f"{i / 7!r}\n" for i in range(lines)) + "\n\n1.5\n")
    monkeypatch.setattr(text_input, "row_samples", None)  # the slow path would fail
    monkeypatch.setattr(text_input, "BLOCK", block)
    chunks = list(input_chunks(path, Rules(), 250))
    assert [value for chunk in chunks for value in chunk.values] == [
        i / 7 for i in range(lines)
    ] + [1.5]
    end = finished(chunks[-1].end)
    assert end.lines == lines + 4 and end.bytes == path.stat().st_size
