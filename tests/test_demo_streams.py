"""The demo's many streams on a small local Dask cluster, its input checks, and a run
that goes on."""

import re
import shutil
import subprocess

import duckdb
import pytest
from database_reads import contents
from demo_support import (
    ROOT,
    SHORT,
    csv_rows,
    database,
    demo,
    demo_in_child,
    input_values,
    one_stream_runs,
    plots_drawn_here,
    progress_counts,
)
from holders import Holder
from payload_checks import checkpoint
from quorvel_demo.cluster import merge
from quorvel_demo.errors import DemoError, MergeFailed
from quorvel_demo.report import plots
from quorvel_demo.report.outcome import Outcome
from quorvel_demo.run import database_waits, plan, stored
from quorvel_demo.sources.generated import SEED

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)


def seeds(*numbers):
    return [["--seed", SEED + number] for number in numbers]


@pytest.fixture(scope="module")
def three_streams(tmp_path_factory):
    out = tmp_path_factory.mktemp("streams")
    result = demo_in_child(*SHORT, "--streams", 3, "--workers", 2, "--run-id", "s", "--out", out)
    alone = one_stream_runs(
        tmp_path_factory.mktemp("alone"), ["s-1", "s-2", "s-3"], seeds(1, 2, 3), *SHORT
    )
    return out, result, alone


@pytest.mark.dask
def test_streams_give_what_one_stream_runs_give(three_streams):
    out, result, (rows, tables) = three_streams
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert csv_rows(out) == rows
    assert database(out) == tables
    # Stream order, and the state rows name the merged files.
    assert [row[0] for row in rows[1:]] == ["s-1"] * 4 + ["s-2"] * 4 + ["s-3"] * 4
    assert all("<out>/quorvel.duckdb" in row[2] for row in tables["pipeline_state"])


@pytest.mark.dask
def test_streams_leave_only_what_a_user_keeps(three_streams, tmp_path):
    """No stream folder, lock or WAL: the merge's commits are folded into the file at its
    end, so a copy of the file alone holds what the file with its WAL does."""
    out, result, (_, tables) = three_streams
    assert sorted(path.name for path in out.iterdir()) == [
        "quorvel.duckdb",
        "stats.csv",
        "stats.png",
    ]
    assert "3 streams merged, in stream order" in result.stdout
    assert re.search(r"pipeline_state 12 rows \(12 of these runs\)", result.stdout)
    assert (out / "stats.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    shutil.copyfile(out / "quorvel.duckdb", tmp_path / "quorvel.duckdb")
    assert contents(tmp_path / "quorvel.duckdb", stored_order=True) == contents(
        out / "quorvel.duckdb", stored_order=True
    )
    assert contents(tmp_path / "quorvel.duckdb").keys() == tables.keys()


@pytest.mark.dask
def test_progress_counts_streams_and_chunks(three_streams):
    _, result, _ = three_streams
    assert re.search(r"\] 12/12 chunks, 3/3 streams, .* done\n", result.stdout), result.stdout
    # Only the last line says done, and the count never goes back.
    bars = [line for line in result.stdout.splitlines() if line.startswith("[")]
    assert [line.endswith(" done") for line in bars].count(True) == 1 and bars[-1].endswith("done")
    assert progress_counts(result.stdout) == sorted(progress_counts(result.stdout))


@pytest.mark.dask
def test_a_stream_with_a_bad_line_fails_alone(tmp_path):
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    for name, text in (("a", "1\n2\n3\n"), ("bad", "1\n2\n\nabc\n"), ("c", "4\n5\n")):
        (inputs / f"{name}.csv").write_text(text)
    out = tmp_path / "out"
    result = demo_in_child(
        "--input", inputs / "*.csv", "--chunk-size", 2, "--workers", 2, "--out", out
    )
    assert result.returncode == 1
    assert result.stderr == (
        f"demo: error: stream bad: {inputs / 'bad.csv'}:4: not a number: 'abc'; "
        "nothing of this stream was merged\n"
    ), result.stderr
    assert [(row[0], row[1]) for row in csv_rows(out)[1:]] == [
        ("a", "1"),
        ("a", "2"),
        ("c", "1"),
    ]
    assert not (out / "streams").exists()
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        assert db.execute("SELECT * FROM run_c").fetchone()[:2] == (1, 2)
        assert not db.execute(
            "SELECT * FROM duckdb_tables() WHERE table_name LIKE '%bad%'"
        ).fetchall()


def test_a_stream_that_cannot_be_merged_says_so_and_stays(tmp_path):
    folder, out = tmp_path / "streams" / "m", tmp_path / "out"
    assert demo(*SHORT, "--run-id", "m", "--out", folder).returncode == 0
    out.mkdir()
    (out / "quorvel.duckdb").write_bytes(b"not a database")
    before = {path.name: path.read_bytes() for path in folder.iterdir()}
    with pytest.raises(MergeFailed) as error:
        merge.merge_stream(out / "quorvel.duckdb", out / "stats.csv", folder, "m", out)
    assert "not a valid DuckDB database file" in str(error.value)
    assert str(error.value).endswith("nothing of this stream was merged, its folder stays")
    assert not (out / "stats.csv").exists()
    assert {path.name: path.read_bytes() for path in folder.iterdir()} == before


def waited_for(path, step):
    """Runs step() while another process holds `path`, until the step shows that it
    waits for it; returns the pids that the waits named."""
    named = []
    with Holder(path) as holder:

        def let_go_once_waiting(wait):
            if wait is not None and not named:
                named.append(wait.pid)
                assert holder.let_go()

        with database_waits.shown_by(let_go_once_waiting):
            step()
    assert named == [holder.process.pid]


@pytest.mark.parametrize("held", [False, True], ids=["folded", "held elsewhere"])
def test_the_merge_s_own_writes_are_folded_by_an_op(tmp_path, held):
    """The demo's connections leave their commits in the WAL; the op folds them, and
    adds no state row. Where another process holds the file, the merge's connection
    and the fold wait for it."""
    path, wal, copy = tmp_path / "quorvel.duckdb", tmp_path / "quorvel.duckdb.wal", tmp_path / "c"
    checkpoint(path)

    def write():
        with stored.connect(path, read_only=False) as connection:
            connection.execute("CREATE TABLE merged AS SELECT range AS i FROM range(1000)")

    def fold():
        assert merge.fold_wal(path) is None

    waited_for(path, write) if held else write()
    before = contents(path, stored_order=True)
    waited_for(path, fold) if held else fold()
    copy.mkdir()
    shutil.copyfile(path, copy / path.name)
    assert not wal.exists() or wal.stat().st_size == 0
    assert contents(copy / path.name, stored_order=True) == before


# ---- input checks before the first chunk ---------------------------------------------


@pytest.mark.parametrize(
    ("text", "options", "outcome"),
    [
        ("1\nnan\n", {}, ":2: not a finite number: 'nan'"),
        ("value\n1\n-inf\n", {}, ":3: not a finite number: '-inf'"),
        ("2\n3\n\n0\n", {"positive": True}, ":4: '0' is not above 0, and the geometric mean"),
        ("2\n-1.5\n", {"positive": True}, ":2: '-1.5' is not above 0, and the geometric mean"),
        ("2\n-1.5\n", {}, [2.0, -1.5]),
        ("time,value\n0,1.5\n1,2.5\n", {}, ":1: expected one column, found 2: choose one"),
        ("time,value\n0,1.5\n1,2.5\n", {"column": "value"}, [1.5, 2.5]),
        ("0,1.5\n1,2.5\n", {"column": "2"}, [1.5, 2.5]),
        ("t,v\n0,1.5\n", {"column": "x"}, ":1: no column 'x' in the header (t,v)"),
        ("t,v\n0,1.5\n", {"column": "3"}, ":1: no column 3: the first row has 2"),
        ("t,v\n0,1.5\n2\n", {"column": "v"}, ":3: expected 2 columns, found 1"),
    ],
)
def test_input_checks(tmp_path, text, options, outcome):
    path = tmp_path / "samples.csv"
    path.write_text(text)
    if isinstance(outcome, list):
        assert input_values(path, **options) == outcome
    else:
        with pytest.raises(DemoError) as error:
            input_values(path, **options)
        assert str(error.value).startswith(f"{path}{outcome}")


@pytest.mark.parametrize(
    ("text", "args", "message"),
    [
        ("5\n4\n3\n2\n1\n0\n", ["--method", "geometric"], "samples.txt:6: '0' is not above 0"),
        ("1\ninf\n", [], "samples.txt:2: not a finite number: 'inf'"),
    ],
    ids=["geometric at 0", "inf"],
)
def test_input_refused_before_anything_is_written(tmp_path, text, args, message):
    (tmp_path / "samples.txt").write_text(text)
    out = tmp_path / "out"
    result = demo("--input", tmp_path / "samples.txt", "--chunk-size", 2, "--out", out, *args)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
    assert not out.exists()


def test_chunks_beyond_the_input_run_what_it_holds_and_append_reads_on(tmp_path):
    samples, out = tmp_path / "samples.txt", tmp_path / "out"
    samples.write_text("1\n" * 5)
    args = ["--input", samples, "--chunk-size", 2, "--chunks", 4, "--out", out, "--run-id", "r"]
    result = demo(*args)
    assert result.returncode == 0, result.stderr
    assert f"{samples} ended after chunk 3 of the 4 asked: --append reads on" in result.stdout
    with samples.open("a") as grown:
        grown.write("2\n" * 7)
    result = demo(*args, "--append")
    assert result.returncode == 0, result.stderr
    assert [row[1:3] for row in csv_rows(out)[1:]] == [
        ["1", "2"],
        ["2", "2"],
        ["3", "1"],
        ["4", "2"],
    ]


# ---- a run that goes on --------------------------------------------------------------


@pytest.mark.slow
def test_append_goes_on_as_one_longer_run_would(tmp_path):
    split, whole = tmp_path / "split", tmp_path / "whole"
    first = demo(*SHORT, "--run-id", "r", "--out", split)
    second = demo("--chunks", 8, *SHORT[2:], "--run-id", "r", "--out", split, "--append")
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert demo("--chunks", 8, *SHORT[2:], "--run-id", "r", "--out", whole).returncode == 0
    # The same samples, windows, means and summaries as eight chunks in one go.
    assert csv_rows(split) == csv_rows(whole)
    assert database(split) == database(whole)
    assert re.search(r"pipeline_state +8 rows  \(8 of run r\)\n", second.stdout)


@pytest.mark.dask
def test_streams_that_go_on_store_what_longer_streams_would(tmp_path):
    out = tmp_path / "out"
    for extra in (["--chunks", 2], ["--chunks", 4, "--append"]):
        args = [*SHORT[2:], "--streams", 2, "--workers", 2, "--run-id", "g"]
        result = demo_in_child(*args, "--out", out, *extra)
        assert result.returncode == 0, result.stderr
    assert not (out / "streams").exists()
    alone = tmp_path / "alone"
    rows, tables = one_stream_runs(alone, ["g-1", "g-2"], seeds(1, 2), "--chunks", 4, *SHORT[2:])
    # Stream order within each invocation: the same rows, in another order.
    assert sorted(csv_rows(out)[1:], key=lambda row: row[0]) == rows[1:]
    assert {name: sorted(table) for name, table in database(out).items()} == {
        name: sorted(table) for name, table in tables.items()
    }


def test_append_plots_the_whole_run(monkeypatch, tmp_path):
    from quorvel_demo import cli

    shown = []
    plots_drawn_here(monkeypatch, lambda outcome, *args: shown.append(outcome))
    for extra in (["--chunks", 4], ["--chunks", 8, "--append"]):
        args = [*SHORT[2:], "--run-id", "p", "--out", tmp_path, *extra]
        assert cli.main(list(map(str, args))) == 0
    assert [(outcome.chunks, outcome.samples) for outcome in shown] == [(4, 200), (8, 400)]
    assert shown[1].chunk_ends == list(range(50, 401, 50))
    assert shown[1].bins[:200] == shown[0].bins
    assert shown[1].means[:4] == shown[0].means


def test_plot_axes_read_plainly(monkeypatch, tmp_path):
    from matplotlib.figure import Figure

    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, path, **options: saved.append(figure))
    ends = [500_000, 1_000_000, 1_500_000, 2_000_000]
    bins = [(1, 1.0, 1.0)]
    outcome = Outcome(4, ends[-1], [1.0] * 4, [0.4, 0.3, 0.2, 0.1], ends, bins, {})
    plots.plot(outcome, tmp_path / "stats.png", "arithmetic", "r", 1000, 500_000)
    figure = saved[0]
    values, errors = figure.axes
    figure.canvas.draw()
    labels = [label.get_text() for label in errors.get_xticklabels() if label.get_text()]
    assert "2,000,000" in labels and errors.xaxis.get_offset_text().get_text() == ""
    assert errors.get_ylim()[1] > 0.4
    assert "1,000" in figure.get_suptitle() and "500,000" in figure.get_suptitle()
    assert "standard error" in errors.get_ylabel() and "mean" in errors.get_ylabel()
    # The legend is above the samples' panel, not on it.
    legend = values.get_legend().get_window_extent()
    assert legend.y0 >= values.get_window_extent().y1 - 1


def test_clean_keeps_the_outputs():
    dry_run = subprocess.run(
        ["make", "-n", "clean"], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout
    assert "rm" in dry_run and not re.search(r"\bout\b", dry_run)


def test_help_names_the_stream_options_and_the_exit_codes():
    # `python -m quorvel_demo` itself, and its exit code as the shell sees it.
    result = demo_in_child("--help")
    assert result.returncode == 0, result.stderr
    for option in ("--streams", "--workers", "--scheduler", "--column", "--seed"):
        assert option in result.stdout
    codes = re.findall(r"^  (\d+) +(.*)$", result.stdout.split("exit codes:\n")[1], re.M)
    assert [code for code, _ in codes] == ["0", "2", "1", "130", "143"]
    assert "bad input" in codes[1][1] and "Ctrl-C" in codes[3][1]


def test_the_client_holds_few_streams_at_a_time(monkeypatch):
    """Streams are sent as others end, a few per worker, and each result is published
    as it comes: the client never holds all of them."""
    from quorvel_demo import cli
    from quorvel_demo.cluster import dask_cluster, submission

    arguments = ["--streams", "9", "--chunks", "1", "--chunk-size", "10", "--workers", "1"]
    settings = cli.parse_settings(arguments)
    streams = plan.plan_streams(settings)
    held, most, published = [0], [0], []

    def publish(stream, result):
        held[0] -= 1
        published.append((stream.run_id, result.chunks, sorted(result.files)))

    # Workers in this process already have the package.
    monkeypatch.setattr(submission, "send_package", lambda client: None)
    with dask_cluster.dask_client(settings, len(streams), processes=False) as client:
        submit = client.submit

        def counted(*args, **kwargs):
            held[0] += 1
            most[0] = max(most[0], held[0])
            return submit(*args, **kwargs)

        monkeypatch.setattr(client, "submit", counted)
        ended, interrupted = submission.run_tasks(client, streams, publish)
    assert (ended, interrupted) == ({index: None for index in range(9)}, False)
    assert most[0] == submission.IN_FLIGHT_PER_WORKER
    assert sorted(published) == [
        (stream.run_id, 1, ["quorvel.duckdb", "stats.csv"]) for stream in streams
    ]
