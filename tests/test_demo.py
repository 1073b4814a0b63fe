"""The demo, end to end, as a user runs it."""

import csv
import subprocess
import sys
from pathlib import Path

import duckdb
import pytest

DEMO = Path(__file__).parents[1] / "demo" / "quorvel_demo.py"


def demo(*args, cwd=None):
    return subprocess.run(
        [sys.executable, str(DEMO), *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
    )


@pytest.fixture(scope="module")
def twice(tmp_path_factory):
    """Two runs of a small stream into one folder."""
    out = tmp_path_factory.mktemp("demo")
    args = ["--chunks", 4, "--chunk-size", 50, "--window", 120, "--out", out]
    first = demo(*args, "--run-id", "t-1")
    second = demo(*args, "--run-id", "t-1", "--method", "geometric")
    return out, first, second


def test_runs_print_a_summary(twice):
    _, first, second = twice
    for result in (first, second):
        assert result.returncode == 0, result.stderr
        assert "4 chunks, 200 samples" in result.stdout
        assert "stats.png" in result.stdout


def test_csv_has_one_header_and_a_row_per_chunk(twice):
    out, _, _ = twice
    with (out / "stats.csv").open(newline="") as file:
        assert file.readline() == "mean,se,standardError\n"
        file.seek(0)
        rows = list(csv.DictReader(file))
    assert len(rows) == 8
    assert all(row["se"] == row["standardError"] for row in rows)
    assert all(float(row["mean"]) > 0 for row in rows)


def test_database_holds_samples_state_and_summaries(twice):
    out, _, _ = twice
    with duckdb.connect(str(out / "quorvel.duckdb"), read_only=True) as db:
        # Two runs under one run id append to the same data table.
        assert db.execute(
            "SELECT count(*), count(DISTINCT sample_id) FROM data_t_1_samples"
        ).fetchone() == (400, 4)
        assert db.execute(
            "SELECT count(*) FROM pipeline_state WHERE run_id = 't-1'"
        ).fetchone() == (8,)
        per_chunk = db.execute("SELECT chunk, samples FROM chunks_t_1 ORDER BY chunk").fetchall()
        assert per_chunk == [(1, 100), (2, 100), (3, 100), (4, 100)]
        chunks, samples, mean, low, high = db.execute("SELECT * FROM run_t_1").fetchone()
        assert (chunks, samples) == (4, 400)
        assert low <= mean <= high


def test_plot_is_a_png(twice):
    out, _, _ = twice
    assert (out / "stats.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_own_input_file(tmp_path):
    samples = tmp_path / "samples.csv"
    samples.write_text("value\n1\n2\n3\n4\n5\n")
    result = demo("--input", samples, "--chunk-size", 2, "--out", tmp_path / "out", "--run-id", "x")
    assert result.returncode == 0, result.stderr
    assert "3 chunks, 5 samples" in result.stdout


@pytest.mark.parametrize(
    "args",
    [
        ["--chunks", "0"],
        ["--chunk-size", "many"],
        ["--method", "median"],
        ["--input", "/nonexistent/samples.txt"],
        ["--no-such-option"],
    ],
)
def test_bad_options_give_one_line_and_no_traceback(args, tmp_path):
    result = demo(*args, "--out", tmp_path)
    assert result.returncode != 0
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert "Traceback" not in result.stderr
