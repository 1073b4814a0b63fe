"""The demo, end to end, as a user runs it."""

import contextlib
import csv
import errno
import fcntl
import json
import os
import re
import shutil
from pathlib import Path
from types import SimpleNamespace

import duckdb
import pytest
from demo_support import csv_rows, demo, figures_drawn, input_values
from payload_checks import checkpoint
from quorvel_demo import cli, one_stream
from quorvel_demo.errors import DemoError
from quorvel_demo.report import plots
from quorvel_demo.report.outcome import Outcome
from quorvel_demo.run import stored
from quorvel_demo.run.durable import write_whole
from quorvel_demo.run.resume import stored_end
from quorvel_demo.run.run_record import PLANS_TABLE as PLANS

from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)
from quorvel._database import data_table_ddl


@pytest.fixture(scope="module")
def twice(tmp_path_factory):
    """A small run, and the same run taken on to 8 chunks."""
    out = tmp_path_factory.mktemp("demo")
    args = ["--chunk-size", 50, "--window", 120, "--checkpoint-every", 1, "--out", out]
    first = demo("--chunks", 4, *args, "--run-id", "t-1")
    second = demo("--chunks", 8, *args, "--run-id", "t-1", "--append")
    return out, first, second


def test_runs_print_a_summary_of_what_the_tables_hold(twice):
    _, first, second = twice
    for result in (first, second):
        assert result.returncode == 0, result.stderr
        assert "stats.png" in result.stdout
    assert "run t-1: 4 chunks, 200 samples\n" in first.stdout
    assert "run t-1: 8 chunks, 400 samples (this run added 4 chunks, 200 samples)" in second.stdout
    # A run that goes on says from where, and counts the run's chunks; "done" once.
    assert "going on with run t-1 from chunk 5\n" in second.stdout
    bars = [line for line in second.stdout.splitlines() if line.startswith("[")]
    assert bars[-1].startswith("[##############################] 8/8 chunks")
    assert [bar.endswith(", done") for bar in bars].count(True) == 1
    assert re.search(r"data_t_1_samples +400 rows\n", second.stdout)
    assert re.search(r"run_t_1 +1 row\n", second.stdout)


def test_state_rows_out_of_chunk_order_are_refused_not_drawn_in_part(twice, tmp_path):
    """The report reads a run's state rows in the order they were stored, which each
    writer keeps; rows reordered by hand would draw part of the run."""
    out, _, _ = twice
    path = tmp_path / "quorvel.duckdb"
    shutil.copy(out / "quorvel.duckdb", path)
    with duckdb.connect(str(path)) as connection:
        connection.execute(
            "CREATE TABLE reordered AS SELECT * FROM pipeline_state ORDER BY rowid DESC; "
            "DROP TABLE pipeline_state; ALTER TABLE reordered RENAME TO pipeline_state"
        )
    with pytest.raises(DemoError, match="the state rows of run t-1 are not in chunk order"):
        with stored.connect(path) as connection:
            stored.stored_means(connection, "t-1")


def test_csv_rows_tell_runs_and_chunks_apart(twice):
    out, _, _ = twice
    with (out / "stats.csv").open(newline="") as file:
        assert file.readline() == (
            "run_id,chunk,samples,window_samples,method,mean,standard_error\n"
        )
        file.seek(0)
        rows = list(csv.DictReader(file))
    assert [(row["run_id"], int(row["chunk"]), row["method"]) for row in rows] == [
        ("t-1", chunk, "arithmetic") for chunk in range(1, 9)
    ]
    # The appended run goes on with the window of at most 120 samples.
    assert [int(row["window_samples"]) for row in rows] == [50, 100] + [120] * 6
    assert {row["samples"] for row in rows} == {"50"}
    # The row is what the checkpoint stored for its chunk.
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        states = [
            json.loads(state)
            for (state,) in db.execute("SELECT payload_json FROM pipeline_state").fetchall()
        ]
    stored = {state["sample_id"]: (state["mean"], state["standardError"]) for state in states}
    assert {
        int(row["chunk"]): (float(row["mean"]), float(row["standard_error"])) for row in rows
    } == stored


def test_database_holds_samples_state_and_summaries(twice):
    out, _, _ = twice
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        # The appended run goes on with chunk 5 in the same data table.
        assert db.execute(
            "SELECT count(*), count(DISTINCT sample_id) FROM data_t_1_samples"
        ).fetchone() == (400, 8)
        assert db.execute(
            "SELECT count(*) FROM pipeline_state WHERE run_id = 't-1'"
        ).fetchone() == (8,)
        per_chunk = db.execute("SELECT chunk, samples FROM chunks_t_1 ORDER BY chunk").fetchall()
        assert per_chunk == [(chunk, 50) for chunk in range(1, 9)]
        chunks, samples, mean, low, high = db.execute("SELECT * FROM run_t_1").fetchone()
        assert (chunks, samples) == (8, 400)
        assert low <= mean <= high


def test_plot_is_a_png(twice):
    out, _, _ = twice
    assert (out / "stats.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("fails", [False, True])
def test_a_plot_is_written_whole_or_not_at_all(monkeypatch, tmp_path, fails):
    """Under a name of its own, then renamed over the plot before it: a write that
    fails leaves that plot, and nothing else behind."""
    path = tmp_path / "stats.png"
    path.write_bytes(b"the plot before")

    def full_disk(*args):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    if fails:
        monkeypatch.setattr(Path, "replace", full_disk)
    with pytest.raises(OSError) if fails else contextlib.nullcontext():
        write_whole(path, b"the new plot")
    assert path.read_bytes() == (b"the plot before" if fails else b"the new plot")
    assert os.listdir(tmp_path) == ["stats.png"]


def test_a_plot_write_sweeps_what_a_killed_writer_left_and_no_live_ones(tmp_path):
    """A writer killed before its rename leaves its hidden file; a writer still writing
    holds a lock on its own."""
    path = tmp_path / "stats.png"
    (tmp_path / ".stats.png.0123456789ab").write_bytes(b"half a plot")
    live = tmp_path / ".stats.png.ba9876543210"
    live.write_bytes(b"being written")
    for other in (".stats.csv.0123456789ab", ".stats.png.mine"):
        (tmp_path / other).write_bytes(b"not a plot's")
    with live.open("rb") as writing:
        fcntl.flock(writing, fcntl.LOCK_EX)
        write_whole(path, b"the new plot")
    assert sorted(os.listdir(tmp_path)) == [
        ".stats.csv.0123456789ab",
        ".stats.png.ba9876543210",
        ".stats.png.mine",
        "stats.png",
    ]
    assert path.read_bytes() == b"the new plot"


def test_own_input_file(tmp_path):
    samples = tmp_path / "samples.csv"
    samples.write_text("value\n1\n2\n3\n4\n5\n")
    result = demo("--input", samples, "--chunk-size", 2, "--out", tmp_path / "out", "--run-id", "x")
    assert result.returncode == 0, result.stderr
    assert "3 chunks, 5 samples" in result.stdout


@pytest.mark.parametrize(
    ("args", "line"),
    [
        (["--chunks", "0"], "argument --chunks: must be at least 1: 0"),
        (["--chunk-size", "many"], "argument --chunk-size: not a whole number: 'many'"),
        (
            ["--method", "median"],
            "argument --method: invalid choice: 'median' "
            "(choose from 'arithmetic', 'harmonic', 'geometric')",
        ),
        (
            ["--input", "/nonexistent/samples.txt"],
            "cannot read /nonexistent/samples.txt: No such file or directory",
        ),
        (["--no-such-option"], "unrecognized arguments: --no-such-option"),
    ],
    ids=["chunks", "chunk-size", "method", "input", "unknown option"],
)
def test_bad_options_give_one_line_and_no_traceback(args, line, tmp_path, capsys):
    assert cli.main([*args, "--out", str(tmp_path)]) == 2
    assert capsys.readouterr().err == f"demo: error: {line}\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("text", "outcome"),
    [
        ("1\n\n\nabc\n", ":4: not a number: 'abc'"),
        ("1.2.3\n4\n", ":1: not a number: '1.2.3'"),
        ("\n\nvalue\nx\n", ":4: not a number: 'x'"),
        ("1\nvalue\n", ":2: not a number: 'value'"),
        ("..5\n", ":1: not a number: '..5'"),
        ("value\n\n2,3\n", ":3: expected one column, found 2"),
        ("value\n\n", ": no samples"),
        ("value\n\n-.5\n+3\n 1e3 \n", [-0.5, 3.0, 1000.0]),
        ("sensor 1\n2\n", [2.0]),
    ],
)
def test_input_lines(tmp_path, text, outcome):
    path = tmp_path / "samples.csv"
    path.write_text(text)
    if isinstance(outcome, list):
        assert input_values(path) == outcome
    else:
        with pytest.raises(DemoError) as error:
            input_values(path)
        assert str(error.value) == f"{path}{outcome}"


def test_one_chunk_of_a_short_input_counts_in_the_singular(tmp_path):
    # A chunk size far beyond memory is fine when the input is short.
    samples = tmp_path / "samples.txt"
    samples.write_text("1\n2\n3\n")
    result = demo(
        "--input", samples, "--chunk-size", 10**9, "--out", tmp_path / "out", "--run-id", "one"
    )
    assert result.returncode == 0, result.stderr
    assert "run one: 1 chunk, 3 samples\n" in result.stdout
    assert re.search(r"chunks_one +1 row\n", result.stdout)
    assert re.search(r"data_one_samples +3 rows\n", result.stdout)


@pytest.fixture(scope="module")
def earlier(tmp_path_factory):
    """An output folder that holds one short run, "taken"."""
    out = tmp_path_factory.mktemp("earlier") / "out"
    result = demo("--chunks", 1, "--chunk-size", 5, "--out", out, "--run-id", "taken")
    assert result.returncode == 0, result.stderr
    return out


def earlier_run(out, earlier):
    shutil.copytree(earlier, out)


def other_csv(out, earlier):
    out.mkdir()
    (out / "stats.csv").write_text("mean,se,standardError\n1.0,0.5,0.5\n")


@pytest.mark.parametrize(
    ("setup", "args", "message"),
    [
        (earlier_run, ["--run-id", "taken"], "run 'taken' is already in"),
        # Table names match in any case: "Taken" would share the tables of "taken".
        (earlier_run, ["--run-id", "Taken"], "run 'Taken' is already in"),
        (other_csv, [], "has other columns (mean,se,standardError): move it away"),
        (None, ["--chunk-size", 10**12], "need about 256.0 TB of memory, more than half"),
    ],
    ids=[
        "taken run id",
        "taken in another case",
        "other CSV columns",
        "chunks beyond memory",
    ],
)
def test_refused_before_anything_is_written(tmp_path, earlier, setup, args, message):
    out = tmp_path / "out"
    if setup:
        setup(out, earlier)
    before = {path.name: path.read_bytes() for path in out.glob("*")}
    result = demo("--chunks", 2, "--chunk-size", 5, "--out", out, *args)
    assert {path.name: path.read_bytes() for path in out.glob("*")} == before
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "{" not in result.stderr, result.stderr
    assert message in result.stderr


@pytest.mark.parametrize(
    ("op", "reported", "where", "written"),
    [
        ("fifo_window_buffer", "IO Error: gone", "chunk 2", "nothing of this chunk was written"),
        ("average", "IO Error: gone", "chunk 2", "nothing of this chunk was written"),
        ("csv_sink", "IO Error: gone", "chunk 2", "nothing of this chunk was written"),
        (
            "duckdb_checkpoint_cpp",
            "IO Error: gone",
            "chunk 2",
            "the CSV row of this chunk was written, its checkpoint was not",
        ),
        (
            "duckdb_sql_cpp",
            "IO Error: gone",
            "summary chunks_failing",
            "all 3 chunks were written, the summary tables were not",
        ),
    ],
)
def test_first_failing_op_stops_the_run_with_one_line(
    monkeypatch, capsys, tmp_path, op, reported, where, written
):
    import keldrin

    run_op = keldrin.run_op

    def failing_at_chunk_2(name, payload):
        # The summaries, not the plan stored before the chunks (which has no chunk).
        if name == op and payload.get("sample_id", 2) == 2 and payload.get("out_table") != PLANS:
            # The op's message is shown as it is, with or without the op's name before it.
            raise keldrin.OpError(reported if "cpp" not in op else f"{op} failed: {reported}")
        run_op(name, payload)

    monkeypatch.setattr(keldrin, "run_op", failing_at_chunk_2)
    args = ["--chunks", 3, "--chunk-size", 4, "--checkpoint-every", 1, "--out", tmp_path]
    args += ["--run-id", "failing"]
    assert cli.main(list(map(str, args))) == 1
    assert capsys.readouterr().err == f"demo: error: {where}: {op} failed: {reported}; {written}\n"

    # What the line says was written is what the files hold.
    chunks = 3 if op == "duckdb_sql_cpp" else 1
    csv_rows = chunks + (op == "duckdb_checkpoint_cpp")
    assert len((tmp_path / "stats.csv").read_text().splitlines()) == 1 + csv_rows
    with duckdb.connect(str(tmp_path / "quorvel.duckdb"), read_only=True) as db:
        assert db.execute(
            "SELECT count(DISTINCT sample_id) FROM data_failing_samples"
        ).fetchone() == (chunks,)
        tables = {
            name for (name,) in db.execute("SELECT table_name FROM duckdb_tables()").fetchall()
        }
    assert "chunks_failing" not in tables


def test_plot_shows_the_standard_error_and_a_one_chunk_run(monkeypatch, tmp_path):
    from matplotlib.figure import Figure

    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, path, **options: saved.append(figure))
    bins = [(1, 1.0, 1.0), (2, 2.0, 2.0), (3, 3.0, 3.0)]  # each sample its own bin
    outcome = Outcome(1, 3, [2.0], [0.5], [3], bins, {})
    plots.plot(outcome, tmp_path / "stats.png", "arithmetic", "r")
    values, errors = saved[0].axes
    mean, standard_error = values.lines[-1], errors.lines[-1]
    for line, y in ((mean, 2.0), (standard_error, 0.5)):
        assert line.get_xydata().tolist() == [[3.0, y]]
        assert line.get_marker() not in ("", "None", None) and line.get_markersize() >= 4


def test_plot_of_a_long_signal_keeps_its_extremes(monkeypatch, tmp_path):
    """Binned by the database and drawn as the band of each bin's least and greatest
    sample, a long signal still shows its lowest and highest samples, the first and the
    last among them."""
    from matplotlib.figure import Figure

    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, path, **options: saved.append(figure))
    n = 50_001
    with duckdb.connect() as db:
        db.execute(
            "CREATE TABLE data_r_samples AS SELECT 1 AS sample_id, range AS idx, "
            f"CASE range WHEN 0 THEN -5 WHEN {n - 1} THEN 20 ELSE range % 7 END::DOUBLE AS value "
            f"FROM range({n})"
        )
        bins = stored.sample_bins(db, "r", n, chunks=1)
    outcome = Outcome(1, n, [3.0], [0.1], [n], bins, {})
    plots.plot(outcome, tmp_path / "stats.png", "arithmetic", "r")
    values, _ = saved[0].axes
    (band,) = values.collections
    x, y = band.get_paths()[0].vertices.T
    assert (y.min(), y.max()) == (-5.0, 20.0)
    bin_width = n / plots.SAMPLE_BINS
    assert x.min() < bin_width and x.max() > n - bin_width
    assert band.get_label() == "samples, least to greatest in each bin of 25"


def values_drawn(figure) -> dict[float, set[float]]:
    """The samples' line or band in the upper panel: the values drawn at each x."""
    values = figure.axes[0]
    shapes = [line.get_xydata() for line in values.lines[:-1]]  # the last is the mean
    shapes += [band.get_paths()[0].vertices for band in values.collections]
    drawn = {}
    for x, y in (point for shape in shapes for point in shape):
        drawn.setdefault(x, set()).add(y)
    return drawn


@pytest.mark.parametrize(
    "count",
    [52, 60],  # 2 × 26 samples, each drawn; and more, where numpy rounds an edge down
)
def test_plot_draws_what_numpy_makes_of_the_samples(monkeypatch, tmp_path, count):
    """However the checkpoints hold the samples, even a short chunk amid a file that
    grew, the plot draws the samples, or each bin's least and greatest."""
    import numpy as np

    monkeypatch.setattr(plots, "SAMPLE_BINS", 26)
    saved = figures_drawn(monkeypatch)
    samples = [float((i * 37) % 23 - i % 5) for i in range(count)]
    path = tmp_path / "samples.txt"
    args = ["--input", path, "--chunk-size", 4, "--checkpoint-every", 2, "--out", tmp_path]
    for lines, more in ((7, []), (count, ["--append"])):  # chunks of 4 and 3, then 4 on
        path.write_text("".join(f"{sample}\n" for sample in samples[:lines]))
        result = demo(*args, "--run-id", "b", *more)
        assert result.returncode == 0, result.stderr
    if count <= 52:
        expected = {x: {sample} for x, sample in enumerate(samples, start=1)}
    else:
        edges = np.linspace(0, count, 26 + 1).astype(int)
        low = np.minimum.reduceat(samples, edges[:-1])
        high = np.maximum.reduceat(samples, edges[:-1])
        middle = (edges[:-1] + edges[1:]) / 2 + 0.5
        expected = {x: {a, b} for x, a, b in zip(middle, low, high, strict=True)}
    assert values_drawn(saved[-1]) == expected


def test_a_run_of_more_chunks_than_bins_is_drawn_from_its_chunks(monkeypatch, tmp_path):
    """Bins of whole chunks, each the bin of its last sample: the summary per chunk
    holds their least and greatest, so the samples are not read again."""
    import numpy as np

    monkeypatch.setattr(plots, "SAMPLE_BINS", 4)
    saved = figures_drawn(monkeypatch)
    args = ["--chunks", 13, "--chunk-size", 3, "--window", 5, "--out", tmp_path, "--run-id", "c"]
    assert demo(*args).returncode == 0
    with duckdb.connect(str(tmp_path / "quorvel.duckdb"), read_only=True) as db:
        samples = [value for (value,) in db.execute("SELECT value FROM samples_c").fetchall()]
    chunks = np.array(samples).reshape(13, 3)
    stops = np.arange(1, 14) * 3
    edges = np.linspace(0, 39, 4 + 1).astype(int)
    bins = np.searchsorted(edges, stops - 1, side="right") - 1
    expected, start = {}, 0
    for number in range(4):
        of_bin = bins == number
        stop = stops[of_bin][-1]
        expected[(start + stop) / 2 + 0.5] = {chunks[of_bin].min(), chunks[of_bin].max()}
        start = stop
    assert values_drawn(saved[-1]) == expected


def counting_rows(connect, fetched: list[int]):  # noqa: ANN201  (a stand-in for connect)
    """`connect`, whose connections add to `fetched` the rows of each fetch."""

    def counted(cursor):  # noqa: ANN001, ANN202
        def fetch(method):  # noqa: ANN001, ANN202
            def fetching(*args):  # noqa: ANN002, ANN202
                rows = method(*args)
                fetched.append(len(rows) if isinstance(rows, list) else 1)
                return rows

            return fetching

        def execute(*query):  # noqa: ANN002, ANN202
            cursor.execute(*query)
            return reader

        reader = SimpleNamespace(
            execute=execute,
            cursor=lambda: counted(cursor.cursor()),
            fetchall=fetch(cursor.fetchall),
            fetchone=fetch(cursor.fetchone),
            fetchmany=fetch(cursor.fetchmany),
        )
        return reader

    @contextlib.contextmanager
    def counting(*args, **kwargs):
        with connect(*args, **kwargs) as connection:
            yield counted(connection)

    return counting


def test_the_report_reads_per_bin_not_per_sample(monkeypatch, tmp_path):
    """The report and the plot of a long run read from the database a few rows at a
    time, never the samples; the lines of the means and standard errors keep, in each
    bin, the least and greatest of every chunk's, and the first and last."""
    import numpy as np

    monkeypatch.setattr(plots, "SAMPLE_BINS", 2)
    monkeypatch.setattr(stored, "BATCH", 50)
    saved, fetched = figures_drawn(monkeypatch), []
    monkeypatch.setattr(one_stream, "connect", counting_rows(stored.connect, fetched))
    chunks, size = 120, 3
    args = ["--chunks", chunks, "--chunk-size", size, "--window", 5, "--checkpoint-every", 50]
    result = demo(*args, "--out", tmp_path, "--run-id", "long")
    assert result.returncode == 0, result.stderr
    assert max(fetched) <= stored.BATCH and sum(fetched) < 4 * chunks
    rows = csv_rows(tmp_path)[1:]
    ends = np.arange(1, chunks + 1) * size
    means, errors = (np.array([float(row[column]) for row in rows]) for column in (5, 6))
    # The bin of each chunk's last sample.
    edges = np.linspace(0, chunks * size, plots.SAMPLE_BINS + 1).astype(int)
    bins = np.searchsorted(edges, ends - 1, side="right") - 1
    for panel, every in zip(saved[-1].axes, (means, errors), strict=True):
        x, y = panel.lines[-1].get_xydata().T
        assert set(zip(x, y, strict=True)) <= set(zip(ends, every, strict=True))
        for of_bin in (bins == number for number in range(plots.SAMPLE_BINS)):
            drawn = np.isin(x, ends[of_bin])
            # Its first and last chunk, and the least and greatest of all its chunks.
            assert (x[drawn][0], x[drawn][-1]) == (ends[of_bin][0], ends[of_bin][-1])
            assert (y[drawn].min(), y[drawn].max()) == (every[of_bin].min(), every[of_bin].max())
    assert f"mean {means[-1]:.6g}, standard error {errors[-1]:.6g}\n" in result.stdout


def test_the_demo_s_own_writes_leave_folds_to_the_ops(tmp_path):
    """A fold by the duckdb package can leave, when killed, a file that nobody can open;
    the ops' folds cannot. So the demo's own writes stay in the WAL for an op to fold,
    also past DuckDB's threshold for folding at a commit."""
    path = tmp_path / "quorvel.duckdb"
    checkpoint(path)  # the file, made whole by the op
    with stored.connect(path, read_only=False) as connection:
        connection.execute("CREATE TABLE big (i BIGINT)")
        for _ in range(30):  # commits of less than a row group go to the WAL
            connection.execute("INSERT INTO big SELECT range FROM range(100_000)")
    assert path.with_name("quorvel.duckdb.wal").stat().st_size > 16 << 20
    checkpoint(path)  # a later op call replays the WAL, and folds it when due
    with duckdb.connect(str(path), read_only=True) as connection:
        assert connection.execute("SELECT count(*) FROM big").fetchone() == (3_000_000,)


@pytest.mark.parametrize(
    ("checkpoints", "chunk_size", "window"),
    [
        ([(1, 2), (2, 2), (3, 2), (4, 1)], 2, 4),  # a checkpoint per chunk, the window over 3
        ([(1, 6), (4, 5)], 2, 3),  # a checkpoint of several chunks holds the window
        ([(1, 6), (4, 5)], 2, 8),  # ... or only with the one before
        ([(1, 2), (5, 2), (9, 1)], None, 100),  # chunks not counted, a window beyond the run
        ([(7, 3)], 3, 3),
    ],
)
def test_a_stored_run_ends_where_its_last_checkpoint_does(
    tmp_path, checkpoints, chunk_size, window
):
    """Its last chunk, samples and the tail of its window, found from its last
    checkpoints: each (sample_id, samples) a checkpoint, its samples numbered on."""
    connection = duckdb.connect(str(tmp_path / "run.duckdb"))
    connection.execute(data_table_ddl("t"))
    values = []
    for sample_id, samples in checkpoints:
        for idx in range(samples):
            values.append(float(len(values)))
            connection.execute(
                f"INSERT INTO t (idx, value, sample_id) VALUES ({idx}, {values[-1]}, {sample_id})"
            )
    sample_id, samples = checkpoints[-1]
    last = sample_id + (samples - 1) // chunk_size if chunk_size else sample_id
    tail = [(value,) for value in reversed(values[-window:])]
    assert stored_end(connection, "t", chunk_size, window) == (last, len(values), tail)
