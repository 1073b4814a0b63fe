"""The demo's many streams on a small local Dask cluster, its input checks, and a run
that goes on."""

import csv
import importlib.util
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

ROOT = Path(__file__).parents[1]
DEMO = ROOT / "demo" / "quorvel_demo.py"
SHORT = ["--chunks", 4, "--chunk-size", 50, "--window", 120]


def demo(*args):
    return subprocess.run(
        [sys.executable, str(DEMO), *map(str, args)], capture_output=True, text=True
    )


@pytest.fixture(scope="module")
def quorvel_demo():
    """The demo's module, loaded in this process, for its functions."""
    module_spec = importlib.util.spec_from_file_location("quorvel_demo_streams", DEMO)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module
    module_spec.loader.exec_module(module)
    yield module
    del sys.modules[module_spec.name]


def csv_rows(out):
    with (out / "stats.csv").open(newline="") as file:
        return list(csv.reader(file))


def database(out):
    """Every table's rows in stored order, with the output folder's name taken out of
    the rows that record where they were written."""
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        names = sorted(name for (name,) in db.execute("SHOW TABLES").fetchall())
        tables = {name: db.execute(f'SELECT * FROM "{name}"').fetchall() for name in names}
    folder = str(out)
    tables["pipeline_state"] = [
        tuple(cell.replace(folder, "<out>") if isinstance(cell, str) else cell for cell in row)
        for row in tables["pipeline_state"]
    ]
    return tables


def one_stream_runs(out, run_ids, seeds, *args):
    """The same streams one after another, each on its own, into one folder."""
    for run_id, seed in zip(run_ids, seeds, strict=True):
        result = demo(*args, "--seed", seed, "--run-id", run_id, "--out", out)
        assert result.returncode == 0, result.stderr
    return csv_rows(out), database(out)


@pytest.fixture(scope="module")
def three_streams(tmp_path_factory, quorvel_demo):
    out = tmp_path_factory.mktemp("streams")
    result = demo(*SHORT, "--streams", 3, "--workers", 2, "--run-id", "s", "--out", out)
    seeds = [quorvel_demo.SEED + i for i in (1, 2, 3)]
    alone = one_stream_runs(tmp_path_factory.mktemp("alone"), ["s-1", "s-2", "s-3"], seeds, *SHORT)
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
def test_streams_keep_their_own_folders_and_leave_no_attempt(three_streams):
    out, result, _ = three_streams
    assert sorted(path.name for path in (out / "streams").iterdir()) == ["s-1", "s-2", "s-3"]
    for folder in (out / "streams").iterdir():
        assert sorted(path.name for path in folder.iterdir()) == ["quorvel.duckdb", "stats.csv"]
    assert "3 streams merged, in stream order" in result.stdout
    assert re.search(r"pipeline_state 12 rows \(12 of these runs\)", result.stdout)
    assert (out / "stats.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.dask
def test_progress_counts_streams_and_chunks(three_streams):
    _, result, _ = three_streams
    assert re.search(r"\] 12/12 chunks, 3/3 streams, .* done\n", result.stdout), result.stdout


@pytest.mark.dask
def test_a_stream_with_a_bad_line_fails_alone(tmp_path):
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    for name, text in (("a", "1\n2\n3\n"), ("bad", "1\n2\n\nabc\n"), ("c", "4\n5\n")):
        (inputs / f"{name}.csv").write_text(text)
    out = tmp_path / "out"
    result = demo("--input", inputs / "*.csv", "--chunk-size", 2, "--workers", 2, "--out", out)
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
    assert sorted(path.name for path in (out / "streams").iterdir()) == ["a", "c"]
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        assert db.execute("SELECT * FROM run_c").fetchone()[:2] == (1, 2)
        assert not db.execute(
            "SELECT * FROM duckdb_tables() WHERE table_name LIKE '%bad%'"
        ).fetchall()


def test_a_stream_that_cannot_be_merged_says_so_and_stays(quorvel_demo, tmp_path):
    folder, out = tmp_path / "streams" / "m", tmp_path / "out"
    assert demo(*SHORT, "--run-id", "m", "--out", folder).returncode == 0
    out.mkdir()
    before = {path.name: path.read_bytes() for path in folder.iterdir()}
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import duckdb, sys; c = duckdb.connect(sys.argv[1]); "
            "print(flush=True); sys.stdin.read()",
            str(out / "quorvel.duckdb"),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        holder.stdout.readline()  # the database is locked
        with pytest.raises(quorvel_demo.MergeFailed) as error:
            quorvel_demo.merge_stream(out / "quorvel.duckdb", out / "stats.csv", folder, "m", out)
    finally:
        holder.communicate("")
    assert "Could not set lock" in str(error.value)
    assert str(error.value).endswith("nothing of this stream was merged, its folder stays")
    assert not (out / "stats.csv").exists()
    assert {path.name: path.read_bytes() for path in folder.iterdir()} == before


# ---- a worker killed in the middle of its stream ------------------------------------


def children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            command = (entry / "cmdline").read_bytes()
        except (OSError, IndexError):
            continue
        if fields[1] == str(pid):
            found.append((int(entry.name), command))
    return found


def rows_written(attempt):
    try:
        return (attempt / "stats.csv").read_text().count("\n") - 1
    except OSError:
        return 0


@pytest.mark.dask
def test_a_killed_worker_s_stream_is_run_again_and_merged_once(tmp_path, quorvel_demo):
    out = tmp_path / "out"
    args = ["--chunks", 30, "--chunk-size", 20, "--window", 50]
    demo_process = subprocess.Popen(
        [sys.executable, str(DEMO), *map(str, args), "--streams", "2", "--workers", "2"]
        + ["--run-id", "k", "--out", str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Both streams are under way and neither is published: a worker dies mid-stream.
    attempts = set()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        running = sorted((out / "streams").glob(".*.tmp")) if (out / "streams").exists() else []
        attempts |= {path.name for path in running}
        if len(running) == 2 and all(rows_written(path) >= 3 for path in running):
            break
        time.sleep(0.05)
    else:
        pytest.fail("the streams did not start")
    workers = [pid for pid, command in children(demo_process.pid) if b"spawn_main" in command]
    assert len(workers) == 2
    os.kill(workers[0], signal.SIGKILL)
    while demo_process.poll() is None:
        if (out / "streams").exists():
            attempts |= {path.name for path in (out / "streams").glob(".*.tmp")}
        time.sleep(0.05)
    stdout, stderr = demo_process.communicate()
    assert demo_process.returncode == 0, stderr

    # One of the two ran again under a new name; the merged files hold each once, whole.
    assert len(attempts) == 3, attempts
    assert sorted(path.name for path in (out / "streams").iterdir()) == ["k-1", "k-2"]
    seeds = [quorvel_demo.SEED + 1, quorvel_demo.SEED + 2]
    rows, tables = one_stream_runs(tmp_path / "alone", ["k-1", "k-2"], seeds, *args)
    assert csv_rows(out) == rows
    assert database(out) == tables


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
def test_input_checks(quorvel_demo, tmp_path, text, options, outcome):
    path = tmp_path / "samples.csv"
    path.write_text(text)
    if isinstance(outcome, list):
        assert quorvel_demo.read_samples(path, **options) == outcome
    else:
        with pytest.raises(quorvel_demo.DemoError) as error:
            quorvel_demo.read_samples(path, **options)
        assert str(error.value).startswith(f"{path}{outcome}")


@pytest.mark.parametrize(
    ("text", "args", "message"),
    [
        ("5\n4\n3\n2\n1\n0\n", ["--method", "geometric"], "samples.txt:6: '0' is not above 0"),
        ("1\n2\n3\n4\n5\n", ["--chunks", 4], "--chunks 4: "),
        ("1\ninf\n", [], "samples.txt:2: not a finite number: 'inf'"),
    ],
    ids=["geometric at 0", "chunks beyond the input", "inf"],
)
def test_input_refused_before_anything_is_written(tmp_path, text, args, message):
    (tmp_path / "samples.txt").write_text(text)
    out = tmp_path / "out"
    result = demo("--input", tmp_path / "samples.txt", "--chunk-size", 2, "--out", out, *args)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
    assert not out.exists()


def test_chunks_beyond_the_input_say_how_many_it_holds(quorvel_demo, tmp_path):
    (tmp_path / "samples.txt").write_text("1\n" * 600)
    stream = quorvel_demo.Stream(
        "r", 1, tmp_path / "samples.txt", None, 10, 250, 1000, "arithmetic"
    )
    with pytest.raises(quorvel_demo.DemoError, match=r"holds 600 samples, 3 chunks of 250: ask"):
        quorvel_demo.stream_samples(stream)


# ---- a run that goes on --------------------------------------------------------------


@pytest.mark.slow
def test_append_goes_on_as_one_longer_run_would(tmp_path):
    split, whole = tmp_path / "split", tmp_path / "whole"
    first = demo(*SHORT, "--run-id", "r", "--out", split)
    second = demo(*SHORT, "--run-id", "r", "--out", split, "--append")
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    assert demo("--chunks", 8, *SHORT[2:], "--run-id", "r", "--out", whole).returncode == 0
    # The same samples, windows, means and summaries as eight chunks in one go.
    assert csv_rows(split) == csv_rows(whole)
    assert database(split) == database(whole)
    assert re.search(r"pipeline_state +8 rows  \(8 of run r\)\n", second.stdout)


@pytest.mark.dask
def test_streams_that_go_on_store_what_longer_streams_would(tmp_path, quorvel_demo):
    out = tmp_path / "out"
    for extra in ([], ["--append"]):
        args = ["--chunks", 2, *SHORT[2:], "--streams", 2, "--workers", 2, "--run-id", "g"]
        result = demo(*args, "--out", out, *extra)
        assert result.returncode == 0, result.stderr
    assert sorted(path.name for path in (out / "streams").iterdir()) == [
        "g-1",
        "g-1+3",
        "g-2",
        "g-2+3",
    ]
    seeds = [quorvel_demo.SEED + 1, quorvel_demo.SEED + 2]
    alone = tmp_path / "alone"
    rows, tables = one_stream_runs(alone, ["g-1", "g-2"], seeds, "--chunks", 4, *SHORT[2:])
    # Stream order within each invocation: the same rows, in another order.
    assert sorted(csv_rows(out)[1:], key=lambda row: row[0]) == rows[1:]
    assert {name: sorted(table) for name, table in database(out).items()} == {
        name: sorted(table) for name, table in tables.items()
    }


def test_append_plots_the_whole_run(quorvel_demo, monkeypatch, tmp_path):
    shown = []
    monkeypatch.setattr(quorvel_demo, "plot", lambda outcome, *args: shown.append(outcome))
    for extra in ([], ["--append"]):
        args = [*SHORT, "--run-id", "p", "--out", tmp_path, *extra]
        assert quorvel_demo.run(list(map(str, args))) == 0
    assert [(outcome.chunks, outcome.samples) for outcome in shown] == [(4, 200), (8, 400)]
    assert shown[1].chunk_ends == list(range(50, 401, 50))
    assert shown[1].raw[:200] == shown[0].raw
    assert shown[1].means[:4] == shown[0].means


def test_plot_axes_read_plainly(quorvel_demo, monkeypatch, tmp_path):
    from matplotlib.figure import Figure

    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, path: saved.append(figure))
    ends = [500_000, 1_000_000, 1_500_000, 2_000_000]
    outcome = quorvel_demo.Outcome(4, ends[-1], [1.0] * 4, [0.4, 0.3, 0.2, 0.1], ends, [1.0], {})
    quorvel_demo.plot(outcome, tmp_path / "stats.png", "arithmetic", "r", 1000, 500_000)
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


def test_help_names_the_stream_options():
    result = demo("--help")
    for option in ("--streams", "--workers", "--scheduler", "--column", "--seed"):
        assert option in result.stdout
