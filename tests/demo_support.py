"""Running the demo as a user does, and reading what it wrote."""

import contextlib
import csv
import io
import os
import subprocess
import sys
import time
from pathlib import Path

from database_reads import contents
from quorvel_demo import cli, one_stream
from quorvel_demo.report import plots
from quorvel_demo.sources import Rules
from quorvel_demo.sources.text_input import input_chunks

ROOT = Path(__file__).parents[1]
# The demo as `make demo` runs it: a package in demo/, run with -m.
DEMO_COMMAND = [sys.executable, "-m", "quorvel_demo"]
DEMO_ENV = os.environ | {
    "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT / "demo"), os.environ.get("PYTHONPATH")]))
}
SHORT = ["--chunks", 4, "--chunk-size", 50, "--window", 120, "--checkpoint-every", 1]


def demo(*args):
    """The demo run in this process, as `python -m quorvel_demo` runs it: its exit code
    and what it printed. A child costs seconds of imports; where the process itself is
    the point (signals, the shell's exit code), use demo_in_child."""
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        try:
            code = cli.main([*map(str, args)])
        except SystemExit as exit:  # argparse's --help
            code = exit.code
    return subprocess.CompletedProcess(args, code, stdout.getvalue(), stderr.getvalue())


def plots_drawn_here(monkeypatch, drawn):
    """The demo's plots not drawn, each one's outcome and arguments given to `drawn`
    instead; no file is written."""
    monkeypatch.setattr(one_stream, "plot", lambda outcome, path, *args: drawn(outcome, *args))


def figures_drawn(monkeypatch):
    """The figures of the demo's plots, in order; no file is written."""
    saved = []
    monkeypatch.setattr(plots, "save_whole", lambda figure, path: saved.append(figure))
    return saved


def demo_in_child(*args):
    """The demo as a child process, `python -m quorvel_demo`, run to its end."""
    return subprocess.run(
        [*DEMO_COMMAND, *map(str, args)], capture_output=True, text=True, env=DEMO_ENV
    )


def demo_process(*args, stdout=subprocess.PIPE, **popen):
    """The demo started, its error lines (and its output, unless `stdout` says
    otherwise) readable as they come; `popen` goes to subprocess.Popen."""
    return subprocess.Popen(
        [*DEMO_COMMAND, *map(str, args)],
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        env=DEMO_ENV,
        **popen,
    )


def pipe(args, data):
    """The demo as a child process, its standard input the pipe of `data` (bytes)."""
    return subprocess.run(
        [*DEMO_COMMAND, *map(str, args)], input=data, capture_output=True, env=DEMO_ENV
    )


def csv_rows(out):
    with (out / "stats.csv").open(newline="") as file:
        return list(csv.reader(file))


def database(out):
    """Every table's rows in stored order, with the output folder's name taken out of
    the rows that record where they were written."""
    tables = contents(out / "quorvel.duckdb", stored_order=True)
    folder = str(out)
    tables["pipeline_state"] = [
        tuple(cell.replace(folder, "<out>") if isinstance(cell, str) else cell for cell in row)
        for row in tables["pipeline_state"]
    ]
    return tables


def one_stream_runs(out, run_ids, options, *args):
    """The same streams one after another, each on its own, into one folder; `options`
    gives each its own, such as its seed or input file."""
    for run_id, own in zip(run_ids, options, strict=True):
        result = demo(*args, *own, "--run-id", run_id, "--out", out)
        assert result.returncode == 0, result.stderr
    return csv_rows(out), database(out)


def progress_counts(stdout):
    """The chunk counts of the progress lines, in order."""
    return [
        int(line.split("] ", 1)[1].split("/", 1)[0].replace(",", ""))
        for line in stdout.splitlines()
        if line.startswith("[")
    ]


def input_values(path, column=None, positive=False, skip_missing=False):
    """Every sample that the demo reads of an input file."""
    chunks = input_chunks(path, Rules(column, positive, skip_missing), 1000)
    return [value for chunk in chunks for value in chunk.values]


def write_in_pieces(path, text, rng, seconds):
    """`text` appended to `path` over about `seconds`, in pieces cut anywhere, lines
    too, at random moments: a log as another process writes it."""
    at = 0
    while at < len(text):
        step = rng.randint(1, 400)
        with path.open("a") as file:
            file.write(text[at : at + step])
        at += step
        time.sleep(rng.uniform(0, 2 * seconds * step / len(text)))
