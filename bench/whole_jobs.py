"""Jobs as a user runs them, each a fresh interpreter: its wall time and peak resident
memory. The demo's main job on an input file, and the pandas way beside it, the
yardstick of M3 and B10.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KiB = 1 << 10
DEMO = Path(__file__).resolve().parents[1] / "demo"
# The children import the demo by name, wherever the bench runs from.
ENV = os.environ | {
    "PYTHONPATH": os.pathsep.join(filter(None, [str(DEMO), os.environ.get("PYTHONPATH")]))
}

# What a user writes without the demo: the window's mean and standard error per chunk
# of 250 into a CSV, and the rows into DuckDB. Its input has no header line.
PANDAS_WAY = """\
import sys

import duckdb
import pandas as pd

src, out_csv, out_db = sys.argv[1:4]
df = pd.read_csv(src, header=None, names=["value"])
m = df["value"].rolling(1000, min_periods=1)
res = pd.DataFrame({"mean": m.mean(), "se": m.std(ddof=0) / m.count() ** 0.5}).iloc[249::250]
res.to_csv(out_csv)  # one row per chunk of 250, as stats.csv
con = duckdb.connect(out_db); con.execute("CREATE TABLE s AS SELECT * FROM df"); con.close()
"""

# The samples of an input file: a pattern of this many lines, repeated, so that even
# 20,000,000 samples are written at the disk's speed.
PERIOD = 1499


def run(command):
    """`command` run to its end as a child: {"seconds": wall time, "peak_bytes": its
    greatest resident size}. wait4 gives this child's own peak, where getrusage's
    RUSAGE_CHILDREN is the greatest of every child so far."""
    with tempfile.TemporaryFile() as output:
        started = time.perf_counter()
        child = subprocess.Popen(
            [*map(str, command)], stdout=output, stderr=subprocess.STDOUT, env=ENV
        )
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - started
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            output.seek(0)
            said = output.read().decode(errors="replace")[-500:]
            raise RuntimeError(f"{command[1:4]} ended with {child.returncode}: {said}")
    return {"seconds": seconds, "peak_bytes": usage.ru_maxrss * KiB}


def main_job(path, out, every="1s", run_id="whole"):
    """The demo's main job on the input file `path`, into the new folder `out`."""
    args = ["--input", path, "--out", out, "--run-id", run_id, "--checkpoint-every", every]
    return run([sys.executable, "-m", "quorvel_demo", *args])


def pandas_way(path, out):
    """The pandas way on the header-less file `path`, its CSV and database into `out`."""
    out.mkdir(parents=True)
    return run([sys.executable, "-c", PANDAS_WAY, path, out / "stats.csv", out / "s.duckdb"])


def write_samples(path, samples):
    """One number per line, no header."""
    pattern = "".join(f"{10 + i / 7:.6f}\n" for i in range(PERIOD))
    whole, rest = divmod(samples, PERIOD)
    with path.open("w") as file:
        for _ in range(whole):
            file.write(pattern)
        file.write("".join(pattern.splitlines(keepends=True)[:rest]))
    return path


def without_header(path, into):
    """The samples of `path` with its first line left out, as the pandas way reads them."""
    with path.open("rb") as source, into.open("wb") as file:
        source.readline()
        while block := source.read(1 << 20):
            file.write(block)
    return into
