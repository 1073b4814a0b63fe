"""Jobs as a user runs them, each a fresh interpreter: its wall time and peak resident
memory. The demo's main job on an input file, and the pandas way beside it, the
yardstick of M3 and B10.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request
from pathlib import Path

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

# At exec, Linux keeps the larger of the old memory's peak and the new one's, and a
# child spawned straight from this process (vfork) has ours as its old memory: its
# ru_maxrss would be this process's peak whenever that is the larger. The job is
# forked instead by this small launcher, which times it and writes its figures.
LAUNCHER = """\
import json, os, sys, time

started = time.perf_counter()
pid = os.fork()
if pid == 0:
    try:
        os.execv(sys.argv[2], sys.argv[2:])
    except OSError as error:
        print(error, file=sys.stderr, flush=True)
    os._exit(127)
_, status, usage = os.wait4(pid, 0)
seconds = time.perf_counter() - started
code = os.waitstatus_to_exitcode(status)
with open(sys.argv[1], "w") as figures:
    json.dump({"seconds": seconds, "peak_bytes": usage.ru_maxrss * 1024, "code": code}, figures)
"""

# The samples of an input file: a pattern of this many lines, repeated, so that even
# 20,000,000 samples are written at the disk's speed.
PERIOD = 1499


def run(command):
    """`command` run to its end as a grandchild: {"seconds": its wall time, "peak_bytes":
    its greatest resident size}. wait4 gives this job's own peak, where getrusage's
    RUSAGE_CHILDREN is the greatest of every child so far."""
    with tempfile.TemporaryDirectory(prefix="quorvel-job-") as work:
        figures, output = Path(work) / "figures.json", Path(work) / "output.txt"
        launcher = [sys.executable, "-I", "-S", "-c", LAUNCHER, figures]
        with output.open("wb") as printed:
            subprocess.run(
                [*map(str, launcher + command)], stdout=printed, stderr=subprocess.STDOUT, env=ENV
            )
        said = output.read_text(errors="replace")[-500:]
        if not figures.exists():
            raise RuntimeError(f"the launcher of {command[1:4]} failed: {said}")
        measured = json.loads(figures.read_text())
    if (code := measured.pop("code")) != 0:
        raise RuntimeError(f"{command[1:4]} ended with {code}: {said}")
    return measured


def main_job(path, out, every="1s", run_id="whole"):
    """The demo's main job on the input file `path`, into the new folder `out`."""
    args = ["--input", path, "--out", out, "--run-id", run_id, "--checkpoint-every", every]
    return run([sys.executable, "-m", "quorvel_demo", *args])


def main_job_took(path, out, every="1s", run_id="whole", serve=False):
    """The demo's main job on `path`, a process of its own: {"seconds": what it says it
    took (its "took" line), "cpu_seconds": the CPU time of the whole process, which a
    loaded machine changes less}. With `serve`, its live page is served on a free port
    and open all along: its files fetched and its events read as a browser's page does;
    the page stays after the run until Ctrl-C, which is sent at once."""
    args = ["--input", path, "--out", out, "--run-id", run_id, "--checkpoint-every", every]
    args += ["--serve", "0"] if serve else []
    process = subprocess.Popen(
        [sys.executable, "-m", "quorvel_demo", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=ENV,
    )
    took = None
    for line in process.stdout:
        if line.startswith("live page: "):
            url = line.removeprefix("live page: ").strip()
            threading.Thread(target=open_page, args=(url,), daemon=True).start()
        elif line.startswith("took "):
            took = float(line.split()[1])
        elif line.startswith("the live page stays at"):
            process.send_signal(signal.SIGINT)
    process.stdout.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0 or took is None:
        raise RuntimeError(f"the main job ended with {process.returncode}")
    return {"seconds": took, "cpu_seconds": usage.ru_utime + usage.ru_stime}


def open_page(url):
    """What a browser's page asks of the demo: its files, then its events as they come."""
    for path in ("", "live.js", "live.css", "uPlot.iife.min.js", "uPlot.min.css"):
        with urllib.request.urlopen(url + path) as answer:
            answer.read()
    try:
        with urllib.request.urlopen(url + "events") as events:
            while events.read1(1 << 16):
                pass
    except OSError:
        pass  # the demo ended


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
