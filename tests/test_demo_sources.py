"""The demo's sources as a user meets them: a file followed as another process writes
it, a pipe, and the inputs that real files are (a byte order mark, comments, gaps, a
very long line, a bad line found after the first chunks). Each ends as one run over
the final input would, or with one line and its exit code."""

import random
import signal
import subprocess
import threading
import time

import duckdb
import pytest
from checkpoint_intervals import assert_equal_runs
from database_reads import reading
from demo_support import (
    csv_rows,
    demo,
    demo_process,
    input_values,
    pipe,
    write_in_pieces,
)
from quorvel_demo.sources import text_input

CHUNKS = ["--chunk-size", 10, "--window", 25]


def numbers(count, seed):
    rng = random.Random(seed)
    return "".join(f"{rng.uniform(-5, 5)!r}\n" for _ in range(count))


def test_a_followed_file_ends_as_one_run_over_the_final_file(tmp_path, monkeypatch):
    monkeypatch.setattr(text_input, "POLL", 0.01)
    path, out, whole = tmp_path / "log.csv", tmp_path / "out", tmp_path / "whole"
    path.write_text("value\n")
    text = numbers(600, 1)
    writer = threading.Thread(target=write_in_pieces, args=(path, text, random.Random(2), 1))
    writer.start()
    args = [*CHUNKS, "--input", path, "--run-id", "log", "--checkpoint-every", "50ms"]
    try:
        result = demo(*args, "--follow", "--idle", "1s", "--out", out)
    finally:
        writer.join()
    assert result.returncode == 0, result.stderr
    assert demo(*args, "--out", whole).returncode == 0
    assert_equal_runs(out, whole)


def test_a_followed_run_leaves_a_line_and_a_chunk_without_their_end_to_append(tmp_path):
    path, out, whole = tmp_path / "log.csv", tmp_path / "out", tmp_path / "whole"
    path.write_text(numbers(25, 3) + "12")  # two whole chunks, five samples, half a line
    args = [*CHUNKS, "--input", path, "--run-id", "log"]
    result = demo(*args, "--follow", "--idle", "200ms", "--out", out)
    assert result.returncode == 0, result.stderr
    assert [row[1] for row in csv_rows(out)[1:]] == ["1", "2"]
    with path.open("a") as file:
        file.write("3\n" + numbers(4, 4))  # the line ends as 123, and the chunk fills
    result = demo(*args, "--append", "--out", out)
    assert result.returncode == 0, result.stderr
    assert demo(*args, "--out", whole).returncode == 0
    assert_equal_runs(out, whole)


def test_a_file_read_without_follow_takes_its_last_line_and_refuses_it_grown(tmp_path):
    path, out = tmp_path / "samples.txt", tmp_path / "out"
    path.write_text("1\n2\n12")
    args = ["--input", path, "--chunk-size", 2, "--run-id", "r", "--out", out]
    assert demo(*args).returncode == 0
    assert [row[2] for row in csv_rows(out)[1:]] == ["2", "1"]
    with path.open("a") as file:
        file.write("3\n4\n")
    result = demo(*args, "--append")
    assert result.returncode == 2
    assert "line 3 was read without its line end" in result.stderr
    assert "--follow" in result.stderr and result.stderr.count("\n") == 1


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda path: path.write_text("1\n"), "was cut shorter while followed"),
        (lambda path: replace_with(path, "1\n"), "was replaced at its path while followed"),
    ],
    ids=["cut shorter", "replaced"],
)
def test_a_followed_file_cut_or_replaced_stops_the_run(tmp_path, monkeypatch, change, message):
    monkeypatch.setattr(text_input, "POLL", 0.01)
    path, out = tmp_path / "log.csv", tmp_path / "out"
    path.write_text(numbers(30, 5))
    timer = threading.Timer(0.5, change, args=(path,))
    timer.start()
    result = demo(*CHUNKS, "--input", path, "--follow", "--out", out, "--run-id", "log")
    timer.join()
    assert result.returncode == 1
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert len(csv_rows(out)) == 4  # the three chunks before it, each checkpointed


def replace_with(path, text):
    new = path.with_suffix(".new")
    new.write_text(text)
    new.replace(path)


def test_a_pipe_is_read_and_append_reads_it_again_from_its_start(tmp_path):
    out, whole, path = tmp_path / "out", tmp_path / "whole", tmp_path / "all.txt"
    first, more = numbers(40, 6).encode(), numbers(35, 7).encode()
    args = [*CHUNKS, "--run-id", "p", "--out", out]
    assert pipe([*args, "--input", "-"], first).returncode == 0
    for other, said in [(more, b"is not the input that was read"), (first[:-50], b"fewer than")]:
        refused = pipe([*args, "--input", "-", "--append"], other)
        assert refused.returncode == 2 and said in refused.stderr, refused.stderr
    result = pipe([*args, "--input", "-", "--append"], first + more)
    assert result.returncode == 0, result.stderr
    path.write_bytes(first + more)
    stored = [row[2:] for row in csv_rows(out)[1:]]
    assert demo(*CHUNKS, "--run-id", "p", "--input", path, "--out", whole).returncode == 0
    assert stored == [row[2:] for row in csv_rows(whole)[1:]]


@pytest.mark.parametrize(
    ("text", "options", "values"),
    [
        ("\ufeffvalue,other\n1,2\n3,4\n", {"column": "value"}, [1.0, 3.0]),
        ("\ufeff1.5\n2.5\n", {}, [1.5, 2.5]),
        (
            "# Data source: https://example.org\nDate,IBM\n2,3.5\n\n# gap\n4,5\n",
            {"column": "IBM"},
            [3.5, 5.0],
        ),
        ("t,v\n1,2\n2,\n3,NA\n4,5\n", {"column": "v", "skip_missing": True}, [2.0, 5.0]),
    ],
    ids=["byte order mark with header", "byte order mark", "comments", "missing skipped"],
)
def test_what_real_files_hold_is_read(tmp_path, text, options, values):
    path = tmp_path / "input.csv"
    path.write_text(text, encoding="utf-8")
    assert input_values(path, **options) == values


def test_missing_cells_stop_the_run_unless_skipped_and_then_are_counted(tmp_path):
    path = tmp_path / "prices.csv"
    path.write_text("t,v\n1,2\n2,\n3,NA\n4,5\n")
    args = ["--input", path, "--column", "v", "--chunk-size", 2]
    result = demo(*args, "--out", tmp_path / "a", "--run-id", "a")
    assert result.returncode == 2 and ":3: not a number: ''" in result.stderr
    result = demo(*args, "--missing", "skip", "--out", tmp_path / "b", "--run-id", "b")
    assert result.returncode == 0, result.stderr
    assert "2 missing cells of the input skipped" in result.stdout


def test_a_very_long_line_is_quoted_short(tmp_path, monkeypatch):
    monkeypatch.setattr(text_input, "LONGEST_LINE", 1000)
    path = tmp_path / "input.txt"
    path.write_text("1\n" + "9" * 3000 + "x\n")
    result = demo("--input", path, "--out", tmp_path / "out")
    assert result.returncode == 2 and result.stderr.count("\n") == 1
    assert len(result.stderr) < 250, result.stderr
    path.write_text("1\n" + "9" * 500 + "x\n")
    result = demo("--input", path, "--out", tmp_path / "out")
    assert ":2: not a number: '999" in result.stderr and "…'" in result.stderr
    assert len(result.stderr) < 250, result.stderr


def test_a_bad_line_after_the_first_chunks_ends_the_run_and_append_goes_on_once_mended(
    tmp_path, monkeypatch
):
    monkeypatch.setattr(text_input, "BLOCK", 64)  # the bad line comes blocks later
    path, out, whole = tmp_path / "input.txt", tmp_path / "out", tmp_path / "whole"
    good = numbers(60, 8)
    lines = good.splitlines(keepends=True)
    path.write_text("".join(lines[:44]) + "1.2.3\n" + "".join(lines[45:]))
    args = [*CHUNKS, "--input", path, "--run-id", "r"]
    result = demo(*args, "--checkpoint-every", 3, "--out", out)
    assert result.returncode == 1
    assert result.stderr == (
        f"demo: error: {path}:45: not a number: '1.2.3'; chunk 4 and those before it were "
        "written: --append goes on after it\n"
    )
    path.write_text(good)
    assert demo(*args, "--append", "--out", out).returncode == 0
    assert demo(*args, "--out", whole).returncode == 0
    assert_equal_runs(out, whole)


@pytest.mark.slow
def test_a_followed_run_checkpoints_while_no_line_comes_and_ends_on_ctrl_c(tmp_path):
    path, out = tmp_path / "log.csv", tmp_path / "out"
    path.write_text(numbers(25, 9))  # two chunks and half of one
    args = [*CHUNKS, "--input", path, "--follow", "--checkpoint-every", "300ms", "--run-id", "log"]
    child = demo_process(*args, "--out", out, stdout=subprocess.DEVNULL)
    try:
        while not (out / "quorvel.duckdb").exists():
            time.sleep(0.05)
        # Its interval falls due while the run waits for lines: the rows are checkpointed.
        deadline = time.monotonic() + 60
        while data_rows(out / "quorvel.duckdb") < 20:
            assert time.monotonic() < deadline, "the pending chunks were not checkpointed"
            time.sleep(0.1)
    finally:
        child.send_signal(signal.SIGINT)
        _, err = child.communicate()
    assert child.returncode == 130
    assert err == "demo: stopped after chunk 2 of run log: go on with --append\n"


def data_rows(db_path):
    """The samples that the file holds of run log; 0 while the demo holds the file."""
    try:
        with reading(db_path) as connection:
            return connection.execute("SELECT count(*) FROM data_log_samples").fetchone()[0]
    except duckdb.Error:
        return 0
