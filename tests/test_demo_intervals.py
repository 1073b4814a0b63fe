"""--checkpoint-every: one checkpoint for the chunks since the last, taken at its
interval and before a run ends in any way that lets it (its end, Ctrl-C, a failed op);
what a reader sees is the same whatever the interval."""

import functools
import operator
import os
import signal

import duckdb
import pytest
from checkpoint_intervals import checkpoint_free, with_views
from demo_support import database, demo, demo_in_child
from quorvel_demo import cli
from quorvel_demo.run import sample_places
from quorvel_demo.run.intervals import Interval, parse_interval
from quorvel_demo.run.run_record import PLANS_TABLE

# A checkpoint per chunk unless a test gives another interval, which comes later.
ARGS = ["--checkpoint-every", 1, "--chunk-size", 4, "--window", 9, "--run-id", "r"]


@pytest.mark.parametrize(
    ("text", "interval"),
    [
        ("1", Interval(1, None, "1")),
        ("10", Interval(10, None, "10")),
        ("2s", Interval(None, 2.0, "2s")),
        ("500ms", Interval(None, 0.5, "500ms")),
        ("1.5s", Interval(None, 1.5, "1.5s")),
        ("1m", Interval(None, 60.0, "1m")),
    ],
)
def test_an_interval_is_chunks_or_a_duration(text, interval):
    assert parse_interval(text) == interval


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("0", "at least 1 chunk"),
        ("0s", "longer than 0"),
        ("2h", "neither a number of chunks"),
        ("-3", "neither a number of chunks"),
        ("s", "neither a number of chunks"),
    ],
)
def test_a_bad_interval_is_refused_in_one_line(tmp_path, text, message):
    result = demo(*ARGS, "--checkpoint-every", text, "--out", tmp_path / "out")
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """A run of 9 chunks, a checkpoint per chunk: its folder, and what it holds
    whatever the interval."""
    out = tmp_path_factory.mktemp("whole")
    result = demo(*ARGS, "--chunks", 9, "--out", out)
    assert result.returncode == 0, result.stderr
    return out, checkpoint_free(with_views(out))[0]


@pytest.mark.parametrize(
    ("every", "starts"), [("4", [1, 5, 9]), pytest.param("1m", [1], marks=pytest.mark.slow)]
)
def test_what_a_reader_sees_is_the_same_at_every_interval(tmp_path, whole, every, starts):
    result = demo(*ARGS, "--chunks", 9, "--checkpoint-every", every, "--out", tmp_path)
    assert result.returncode == 0, result.stderr
    paced = with_views(tmp_path)
    assert sorted({row[2] for row in paced["data_r_samples"]}) == starts
    # The view and the summaries to the last bit; the state rows chunk by chunk.
    assert checkpoint_free(paced)[0] == whole[1]
    assert len(paced["samples_r"]) == 9 * 4
    assert (tmp_path / "stats.csv").read_bytes() == (whole[0] / "stats.csv").read_bytes()


def test_chunks_past_the_last_checkpoint_run_again_and_their_rows_are_written_once(tmp_path, whole):
    """What a kill leaves at an interval: the rows of chunks 4-6 written (and a line
    cut short after them), none of them checkpointed."""
    split = tmp_path / "split"
    assert demo(*ARGS, "--chunks", 3, "--checkpoint-every", 3, "--out", split).returncode == 0
    rows = (whole[0] / "stats.csv").read_text().splitlines()
    with (split / "stats.csv").open("a") as file:
        file.write("\n".join(rows[4:7]) + "\n" + rows[7][:9])
    result = demo(*ARGS, "--chunks", 9, "--checkpoint-every", 5, "--out", split, "--append")
    assert result.returncode == 0, result.stderr
    assert (split / "stats.csv").read_text().splitlines() == [*rows[:7], rows[7][:9], *rows[7:]]
    assert checkpoint_free(with_views(split))[0] == whole[1]


def failing(monkeypatch, op, chunk, also=None):
    """`op` fails at `chunk`; `also`, an op that fails from then on too."""
    import keldrin

    run_op = keldrin.run_op
    failed = []

    def fails(name, payload):
        at = payload.get("sample_id") == chunk and payload.get("out_table") != PLANS_TABLE
        if (name == op and at) or (name == also and failed):
            failed.append(name)
            raise keldrin.OpError(f"{name} failed: IO Error: gone")
        run_op(name, payload)

    monkeypatch.setattr(keldrin, "run_op", fails)


def stored_chunks(out):
    """The run's state rows, and the sample_id of each checkpoint's samples."""
    tables = database_or_none(out)
    data = tables.get("data_r_samples", [])
    return len(tables["pipeline_state"]), sorted({row[2] for row in data})


def database_or_none(out):
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        names = {name for (name,) in db.execute("SHOW TABLES").fetchall()}
    return database(out) if "pipeline_state" in names else {"pipeline_state": []}


@pytest.mark.parametrize(
    ("op", "also", "line", "states"),
    [
        (
            "csv_sink",
            None,
            "chunk 5: csv_sink failed: IO Error: gone; nothing of this chunk was written",
            2,
        ),
        pytest.param(
            "csv_sink",
            "duckdb_checkpoint_cpp",
            "chunk 5: csv_sink failed: IO Error: gone; nothing of this chunk was written; the "
            "CSV rows of chunk 4 before it were written, their checkpoint was not (chunk 4: "
            "duckdb_checkpoint_cpp failed: IO Error: gone)",
            1,
            marks=pytest.mark.slow,
        ),
        pytest.param(
            "duckdb_checkpoint_cpp",
            None,
            "chunks 1-3: duckdb_checkpoint_cpp failed: IO Error: gone; the CSV rows of these "
            "chunks were written, their checkpoint was not",
            0,
            marks=pytest.mark.slow,
        ),
    ],
    ids=["an op", "an op and then the checkpoint", "the checkpoint"],
)
def test_a_failed_op_checkpoints_what_is_pending_first(
    monkeypatch, capsys, tmp_path, whole, op, also, line, states
):
    """At every 3 chunks: what the line says was written is what the files hold."""
    out = tmp_path / "out"
    failing(monkeypatch, op, 5 if op == "csv_sink" else 1, also)
    args = [*ARGS, "--chunks", 9, "--checkpoint-every", 3, "--out", out]
    assert cli.main(list(map(str, args))) == 1
    assert capsys.readouterr().err == f"demo: error: {line}\n"
    assert stored_chunks(out) == (states, [1, 4][:states])
    rows = len((out / "stats.csv").read_text().splitlines()) - 1
    assert rows == (3 if op != "csv_sink" else 4)
    monkeypatch.undo()
    # And the run goes on from there to what one run stores.
    assert cli.main([*map(str, args), "--append"]) == 0
    assert checkpoint_free(with_views(out))[0] == whole[1]


def test_ctrl_c_checkpoints_what_is_pending_then_stops(monkeypatch, capsys, tmp_path, whole):
    import keldrin

    run_op = keldrin.run_op

    def pressing(name, payload):
        if name == "average" and payload.get("sample_id") == 5:
            os.kill(os.getpid(), signal.SIGINT)
        run_op(name, payload)

    monkeypatch.setattr(keldrin, "run_op", pressing)
    out = tmp_path / "out"
    args = [*map(str, ARGS), "--chunks", "9", "--checkpoint-every", "1m", "--out", str(out)]
    assert cli.main(args) == 130
    assert capsys.readouterr().err == "demo: stopped after chunk 5 of run r: go on with --append\n"
    assert stored_chunks(out) == (1, [1])
    assert len(database(out)["data_r_samples"]) == 5 * 4
    monkeypatch.undo()
    assert cli.main([*args, "--append"]) == 0
    assert checkpoint_free(with_views(out))[0] == whole[1]


@pytest.mark.slow
def test_a_run_stopped_before_its_summaries_gets_them_from_append_in_a_new_process(tmp_path, whole):
    """A kill after the last checkpoint and before the summaries: the command again
    makes them (and the view), in a process that has run no chunk."""
    out = tmp_path / "out"
    assert demo(*ARGS, "--chunks", 9, "--checkpoint-every", 4, "--out", out).returncode == 0
    with duckdb.connect(str(out / "quorvel.duckdb")) as db:
        db.execute("DROP VIEW samples_r; DROP TABLE chunks_r; DROP TABLE run_r")
    result = demo_in_child(*ARGS, "--chunks", 9, "--out", out, "--append")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("run r is complete: 9 chunks, 36 samples")
    assert checkpoint_free(with_views(out))[0] == whole[1]


@pytest.mark.parametrize("every", ["1", "5"])
def test_summaries_taken_a_range_at_a_time_add_each_chunk_in_order(monkeypatch, tmp_path, every):
    """Ranges of two chunks: whole checkpoints of one chunk, or chunks of a larger one."""
    monkeypatch.setattr(sample_places, "RANGE_SAMPLES", 8)
    args = ["--chunk-size", 4, "--window", 9, "--chunks", 9, "--run-id", "r"]
    assert demo(*args, "--checkpoint-every", every, "--out", tmp_path).returncode == 0
    tables = with_views(tmp_path)
    chunks = {}
    for chunk, _, value in tables["samples_r"]:
        chunks.setdefault(chunk, []).append(value)
    expected = [
        (
            chunk,
            len(values),
            functools.reduce(operator.add, values) / len(values),
            min(values),
            max(values),
        )
        for chunk, values in chunks.items()
    ]
    assert tables["chunks_r"] == expected


@pytest.mark.slow
def test_summaries_of_several_row_groups_add_each_chunk_in_order(tmp_path):
    """Samples over several of DuckDB's row groups, which threads would scan side by side
    and add out of order."""
    args = ["--chunks", 3_000, "--chunk-size", 100, "--window", 9, "--run-id", "r"]
    assert demo(*args, "--out", tmp_path).returncode == 0
    with duckdb.connect(str(tmp_path / "quorvel.duckdb"), read_only=True) as db:
        values = [value for (value,) in db.execute("SELECT value FROM samples_r").fetchall()]
        means = [mean for (mean,) in db.execute("SELECT mean FROM chunks_r").fetchall()]
    chunks = [values[start : start + 100] for start in range(0, len(values), 100)]
    assert means == [functools.reduce(operator.add, chunk) / len(chunk) for chunk in chunks]
