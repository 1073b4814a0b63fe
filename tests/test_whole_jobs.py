"""The bench's whole jobs: the pandas way computes what the main job writes, and M3
measures and judges each job on tiny files."""

import csv
import math
import sys

import pytest
import whole_jobs
from memory import m3_peaks
from report import m3_section


def test_a_job_that_fails_says_what_it_printed():
    with pytest.raises(RuntimeError, match="no such input"):
        whole_jobs.run([sys.executable, "-c", "import sys; sys.exit('no such input')"])


def test_a_job_s_peak_is_its_own_not_that_of_the_process_running_it():
    held = b"x" * (256 << 20)  # written, so resident
    measured = whole_jobs.run([sys.executable, "-c", "x = b'x' * (64 << 20)"])
    assert 64 << 20 < measured["peak_bytes"] < 128 << 20
    del held


def test_a_header_is_left_out(tmp_path):
    source = tmp_path / "with.csv"
    source.write_text("value\n1.5\n2.5\n")
    assert whole_jobs.without_header(source, tmp_path / "bare.csv").read_text() == "1.5\n2.5\n"


def test_samples_are_one_number_per_line(tmp_path):
    path = whole_jobs.write_samples(tmp_path / "s.csv", 2 * whole_jobs.PERIOD + 3)
    lines = path.read_text().splitlines()
    assert len(lines) == 2 * whole_jobs.PERIOD + 3
    assert lines[whole_jobs.PERIOD + 2] == lines[2] == f"{10 + 2 / 7:.6f}"


@pytest.mark.slow
def test_the_pandas_way_writes_the_rows_of_the_main_job(tmp_path):
    path = whole_jobs.write_samples(tmp_path / "s.csv", 1_500)
    ours = whole_jobs.main_job(path, tmp_path / "job")
    theirs = whole_jobs.pandas_way(path, tmp_path / "pandas")
    assert ours["peak_bytes"] > 0 and theirs["peak_bytes"] > 0
    with (tmp_path / "job" / "stats.csv").open() as file:
        job_rows = [(float(r["mean"]), float(r["standard_error"])) for r in csv.DictReader(file)]
    with (tmp_path / "pandas" / "stats.csv").open() as file:
        pandas_rows = [(float(r["mean"]), float(r["se"])) for r in csv.DictReader(file)]
    assert len(job_rows) == len(pandas_rows) == 6
    for job_row, pandas_row in zip(job_rows, pandas_rows, strict=True):
        assert all(map(math.isclose, job_row, pandas_row))


@pytest.mark.slow
def test_m3_reports_each_job_and_its_verdicts():
    m3 = m3_peaks((500, 1_000), (500,))
    measured = [(job["job"], job["samples"]) for job in m3["jobs"]]
    assert measured == [("main job", 500), ("main job", 1_000), ("pandas way", 500)]
    assert m3["growth"]["samples"] == [500, 1_000]
    assert m3["against_pandas"]["samples"] == [1_000, 500]
    lines = m3_section(m3).lines
    assert [line.met for line in lines[-2:]] == [m3["growth"]["met"], m3["against_pandas"]["met"]]
