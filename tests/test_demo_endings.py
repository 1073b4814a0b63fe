"""How a run of the demo ends: its exit codes, Ctrl-C and a run that goes on after it,
an output folder that cannot be written, and what the progress bar says on the way."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from checkpoint_intervals import assert_equal_runs
from demo_support import DEMO_COMMAND, DEMO_ENV, SHORT, csv_rows, demo, demo_process
from quorvel_demo import cli
from quorvel_demo.report import plots
from quorvel_demo.report.outcome import Outcome
from quorvel_demo.report.progress import Progress, Tally


def ctrl_c_at(monkeypatch, chunk):
    """Ctrl-C pressed while the ops of `chunk` run."""
    import keldrin

    run_op = keldrin.run_op

    def pressing(name, payload):
        if name == "average" and payload.get("sample_id") == chunk:
            os.kill(os.getpid(), signal.SIGINT)
        run_op(name, payload)

    monkeypatch.setattr(keldrin, "run_op", pressing)


def test_ctrl_c_ends_the_chunk_then_the_run_and_append_goes_on(monkeypatch, capsys, tmp_path):
    stopped, whole = tmp_path / "stopped", tmp_path / "whole"
    args = [*map(str, SHORT), "--run-id", "c"]
    ctrl_c_at(monkeypatch, 3)
    assert cli.main([*args, "--out", str(stopped)]) == 130
    err = capsys.readouterr().err
    assert err == "demo: stopped after chunk 3 of run c: go on with --append\n"
    # The chunk under way was written whole: its row and its checkpoint.
    assert len(csv_rows(stopped)) == 1 + 3
    monkeypatch.undo()

    assert cli.main([*args, "--out", str(stopped), "--append", "--chunks", "8"]) == 0
    assert cli.main([*args, "--out", str(whole), "--chunks", "8"]) == 0
    # The summaries of the stopped run come with the run that goes on.
    assert_equal_runs(stopped, whole)


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare(1)")
def test_an_output_folder_that_cannot_be_written_is_refused_with_the_reason(tmp_path):
    """--out on a read-only file system of the demo's own: refused before the first
    chunk, with the system's reason and the exit code of bad usage."""
    folder = tmp_path / "read-only"
    folder.mkdir()
    command = [
        "unshare",
        "-m",
        "sh",
        "-c",
        'mount -t tmpfs -o ro tmpfs "$0" || exit 99; exec "$@"',
        str(folder),
        *DEMO_COMMAND,
        *map(str, SHORT),
        "--out",
        str(folder / "out"),
    ]
    result = subprocess.run(command, capture_output=True, text=True, env=DEMO_ENV)
    if result.returncode == 99 or "unshare failed" in result.stderr:
        pytest.skip(f"cannot mount in a namespace of its own here: {result.stderr.strip()}")
    assert result.returncode == 2, result.stderr
    assert result.stderr == (
        f"demo: error: cannot write into --out {folder / 'out'}: Read-only file system\n"
    )
    assert result.stdout == ""


# ---- progress ------------------------------------------------------------------------

# (run id, attempt, worker, chunks done, chunks of the stream) as workers report them.
FIRST = [("a", "1", "w1", 0, 10), ("b", "2", "w2", 0, 10), ("a", "1", "w1", 6, 10)]


@pytest.mark.parametrize(
    ("reports", "chunks", "total", "notes"),
    [
        (FIRST, 6, 20, []),
        # Worker w1 died: stream a runs again from its start; its 6 chunks count on top.
        (
            [*FIRST, ("a", "3", "w2", 0, 10), ("a", "3", "w2", 2, 10)],
            8,
            26,
            ["stream a runs again on w2: its worker w1 stopped after 6 chunks of it"],
        ),
        # A late report of an attempt never takes its count back.
        ([*FIRST, ("a", "1", "w1", 4, 10)], 6, 20, []),
        # Streams not yet started count as many chunks as the others.
        ([("a", "1", "w1", 3, 30)], 3, 60, []),
    ],
    ids=["running", "worker died", "late report", "not started"],
)
def test_tally_counts_chunks_of_every_attempt(reports, chunks, total, notes):
    tally = Tally(2)
    said = [tally.record(*report) for report in reports]
    assert [note for note in said if note] == notes
    assert (tally.chunks(), tally.total({})) == (chunks, total)


@pytest.mark.parametrize(
    ("chunks", "streams", "done"),
    [(20, 1, False), (26, 1, False), (10, 2, True)],
    ids=["every chunk, a stream running", "more than planned", "every stream ended"],
)
def test_progress_says_done_only_when_every_stream_has_ended(chunks, streams, done):
    progress = Progress(20, streams=2)
    progress.update(chunks, streams)
    progress.update(0, 0)  # never back
    text = progress.text()
    assert text.endswith("done") == done
    assert f"{chunks:,}/" in text and f"{streams}/2 streams" in text
    assert text.startswith("[" + "#" * 30) == done


def test_plot_of_many_streams_gives_each_its_own_panel(monkeypatch, tmp_path):
    from matplotlib.figure import Figure

    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, path, **options: saved.append(figure))
    ends = [250, 500, 750]
    # Streams of one signal: their means nearly coincide.
    outcomes = {
        f"s-{i}": Outcome(3, 750, [10.0, 10.1, 10.0 + i / 1000], [0.1] * 3, ends, [], {})
        for i in range(1, 5)
    }
    plots.plot_streams(outcomes, tmp_path / "stats.png", "arithmetic", 1000, 250)
    panels = [axes for axes in saved[0].axes if axes.get_visible()]
    assert [panel.get_title().split()[0] for panel in panels] == list(outcomes)
    for panel, outcome in zip(panels, outcomes.values(), strict=True):
        (line,) = panel.lines
        assert line.get_ydata().tolist() == outcome.means
        (band,) = panel.collections  # two standard errors either side of the mean
        _, y = band.get_paths()[0].vertices.T
        assert (y.min(), y.max()) == pytest.approx((10.0 - 0.2, 10.1 + 0.2))
    # Every panel's axes are named, below the lowest panel of each column and at the
    # figure's side, and the legend names the line and the band.
    assert sorted(panel.get_xlabel() for panel in panels) == ["", "", "sample", "sample"]
    assert saved[0].get_supylabel() == "arithmetic mean of the window"
    (legend,) = saved[0].legends
    assert [text.get_text() for text in legend.get_texts()] == [
        "arithmetic mean of the window",
        "within two standard errors of it",
    ]


def test_the_demo_command_keeps_the_demo_s_exit_codes(tmp_path):
    """.venv/bin/quorvel-demo, which `make build` installs: the demo's own codes, where
    make turns every failure into its 2."""
    command = [str(Path(sys.prefix, "bin", "quorvel-demo"))]
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "stats.csv").write_text("other,columns\n")
    for args, code in (([], 2), (["--help"], 0)):
        result = subprocess.run(
            [*command, *args, "--out", str(tmp_path / "out")], capture_output=True, text=True
        )
        assert result.returncode == code, result.stderr


@pytest.mark.dask
def test_ctrl_c_on_the_local_cluster_prints_only_the_demo_s_line(tmp_path):
    """Ctrl-C as a terminal sends it, to every process of the group: the cluster's
    workers keep quiet, the demo says where it stopped."""
    args = ["--streams", 2, "--workers", 2, "--chunks", 400, "--chunk-size", 10, "--run-id", "k"]
    args += ["--checkpoint-every", 1]  # long enough to be stopped in the middle
    child = subprocess.Popen(
        [*DEMO_COMMAND, *map(str, args), "--out", str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=DEMO_ENV,
        start_new_session=True,
    )
    for line in child.stdout:
        if line.startswith("["):
            if int(line.split("] ")[1].split("/")[0].replace(",", "")) > 20:
                break
    os.killpg(child.pid, signal.SIGINT)
    _, err = child.communicate()
    assert child.returncode == 130
    assert err.count("\n") == 1 and err.startswith("demo: stopped with "), err


@pytest.mark.dask
def test_a_cluster_without_workers_is_reported_and_the_run_goes_on(tmp_path):
    dask = str(Path(sys.executable).parent / "dask")
    scheduler = subprocess.Popen(
        [dask, "scheduler", "--port", "0", "--no-dashboard"],
        stderr=subprocess.PIPE,
        text=True,
    )
    worker = None
    try:
        for line in scheduler.stderr:
            if "Scheduler at:" in line:
                address = line.split("Scheduler at:")[1].strip()
                break
        # Long enough for the client to see the worker come.
        args = ["--streams", 2, "--chunks", 300, "--chunk-size", 10, "--checkpoint-every", 1]
        args += ["--scheduler", address]
        child = subprocess.Popen(
            [*DEMO_COMMAND, *map(str, args), "--run-id", "w", "--out", str(tmp_path)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=DEMO_ENV,
        )
        # No timing asserted: the line comes, then a worker, then the end.
        for line in child.stdout:
            if "the cluster has no workers: waiting for one; Ctrl-C to stop" in line:
                break
        worker = subprocess.Popen(
            [dask, "worker", address, "--nthreads", "1", "--no-dashboard"],
            stderr=subprocess.DEVNULL,
        )
        out, err = child.communicate()
        assert child.returncode == 0, err
        assert "the cluster has 1 worker again: going on" in out
        assert "2 streams merged" in out
    finally:
        for process in (worker, scheduler):
            if process is not None:
                process.terminate()
                process.communicate()


def cut_import(depth):
    """What a stop that cuts an extension module's initialisation short raises: the
    module's ImportError from the KeyboardInterrupt (numpy wraps that once more)."""
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt as stop:
        error = stop
    for _ in range(depth):
        try:
            raise ImportError("initialization failed") from error
        except ImportError as wrapped:
            error = wrapped
    raise error


@pytest.mark.parametrize("depth", [1, 2])
def test_a_stop_that_cuts_an_import_short_ends_the_run_as_a_stop(monkeypatch, capsys, depth):
    monkeypatch.setattr(cli, "run_demo", lambda *_: cut_import(depth))
    assert cli.main([]) == 130
    assert capsys.readouterr().err == "demo: stopped by Ctrl-C: go on with --append\n"


def test_an_import_that_fails_by_itself_is_no_stop(monkeypatch):
    def missing(*_):
        raise ImportError("no module named x")

    monkeypatch.setattr(cli, "run_demo", missing)
    with pytest.raises(ImportError):
        cli.main([])


def test_kill_int_while_the_demo_loads_stops_it_though_sigint_was_inherited_ignored(tmp_path):
    """As a script that starts the demo in the background and stops it at once. Sent
    until the demo ends: one that comes before Python runs the demo's first line is lost."""
    ignore = lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)  # noqa: E731
    child = demo_process("--out", tmp_path / "out", preexec_fn=ignore)
    while child.poll() is None:
        child.send_signal(signal.SIGINT)
        time.sleep(0.005)
    _, err = child.communicate()
    assert child.returncode == 130, err
    assert err.endswith("demo: stopped by Ctrl-C before anything was written\n"), err
    assert not (tmp_path / "out").exists()


@pytest.mark.slow
@pytest.mark.parametrize(
    ("stop", "code", "ignored"),
    [(signal.SIGTERM, 143, False), (signal.SIGINT, 130, True)],
    ids=["SIGTERM", "SIGINT inherited ignored"],
)
# Many streams start a local Dask cluster: a test of its own marker.
@pytest.mark.parametrize(
    "streams", [1, pytest.param(2, marks=pytest.mark.dask)], ids=["one stream", "streams"]
)
def test_a_stop_signal_stops_a_run_as_ctrl_c_does(tmp_path, stop, code, ignored, streams):
    """What service managers send, and kill -INT to a run that a script started in the
    background (which inherits SIGINT ignored): the run stops as on Ctrl-C, and
    --append then ends it as one run would."""
    out, whole = tmp_path / "out", tmp_path / "whole"
    args = ["--streams", streams, "--chunks", 2000, "--chunk-size", 10, "--checkpoint-every", 1]
    args += ["--run-id", "s", *(["--workers", 1] if streams > 1 else [])]
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignored else None
    child = demo_process(*args, "--out", out, preexec_fn=ignore)
    for line in child.stdout:
        if line.startswith("[") and not line.startswith("[.") and "0/" not in line.split()[1]:
            break  # chunks are under way
    child.send_signal(stop)
    _, err = child.communicate()
    assert child.returncode == code, err
    assert err.count("\n") == 1 and "go on with --append" in err, err
    # A checkpoint a second, which changes no result, ends them in seconds.
    quick = [*args, "--checkpoint-every", "1s"]
    assert demo(*quick, "--out", out, "--append").returncode == 0
    assert demo(*quick, "--out", whole).returncode == 0
    assert_equal_runs(out, whole)
