"""The demo on a Dask cluster of real processes: a `dask scheduler` and two `dask worker`s
that live across runs. One worker runs in a mount namespace of its own, where the output
and input folders are empty file systems, as on a cluster whose workers share no disk
with the client. The workers do not have the demo's package: the demo uploads it."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
from demo_support import (
    csv_rows,
    database,
    demo_in_child,
    demo_process,
    one_stream_runs,
    progress_counts,
)
from quorvel_demo.sources.generated import SEED

# Real processes, killed and interrupted: the long tier.
pytestmark = [pytest.mark.stress, pytest.mark.dask]

DASK = str(Path(sys.executable).parent / "dask")
STARTUP = 60  # seconds a process may take to come up on a loaded machine


def isolation_refused(folder):
    """Why a worker cannot get a mount namespace of its own here, or None."""
    if shutil.which("unshare") is None:
        return "unshare(1) is not installed"
    result = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$0"', str(folder)],
        capture_output=True,
        text=True,
    )
    if result.returncode == 0:
        return None
    return result.stderr.strip() or f"unshare -m exited with {result.returncode}"


@dataclass
class Cluster:
    address: str
    client_side: Path  # the folders of inputs and outputs, which the isolated worker lacks
    isolated: str | None  # the isolated worker's name, None where unshare is refused
    refused: str | None


def wait_for(condition, what):
    deadline = time.monotonic() + STARTUP
    while not (found := condition()):
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not come up")
        time.sleep(0.1)
    return found


def worker_command(address, name, scratch):
    return [DASK, "worker", address, "--name", name, "--nthreads", "1", "--no-dashboard"] + [
        "--local-directory",
        str(scratch),
    ]


def worker_pids(address):
    """Each worker's name and the pid of its worker process (the nanny restarts it)."""
    from distributed import Client

    with Client(address, timeout="20s") as client:
        pids = client.run(os.getpid)
        names = {addr: info["name"] for addr, info in client.scheduler_info()["workers"].items()}
        executed = client.run(lambda dask_worker: dask_worker.state.executed_count)
    return {names[addr]: (pid, executed[addr]) for addr, pid in pids.items()}


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    base = tmp_path_factory.mktemp("cluster")
    client_side = base / "client"
    client_side.mkdir()
    refused = isolation_refused(client_side)
    log = (base / "cluster.log").open("w")
    processes = [
        subprocess.Popen(
            [DASK, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"]
            + ["--scheduler-file", str(base / "scheduler.json")],
            stdout=log,
            stderr=subprocess.STDOUT,
        )
    ]
    try:
        scheduler = base / "scheduler.json"
        wait_for(lambda: scheduler.exists() and scheduler.stat().st_size, "the scheduler")
        address = json.loads(scheduler.read_text())["address"]
        processes.append(
            subprocess.Popen(
                worker_command(address, "plain", base / "plain"), stdout=log, stderr=log
            )
        )
        names = ["plain"]
        if refused is None:
            # Its own empty file system over the client's folders, before it starts.
            mount = 'mount -t tmpfs tmpfs "$0" && exec "$@"'
            isolated = worker_command(address, "isolated", base / "isolated")
            processes.append(
                subprocess.Popen(
                    ["unshare", "-m", "sh", "-c", mount, str(client_side), *isolated],
                    stdout=log,
                    stderr=log,
                )
            )
            names.append("isolated")
        wait_for(lambda: sorted(worker_pids(address)) == sorted(names), "the workers")
        yield Cluster(address, client_side, "isolated" if refused is None else None, refused)
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()


def folder(cluster, name):
    """A fresh folder on the client's side, which the isolated worker does not see."""
    path = cluster.client_side / name
    path.mkdir()
    return path


# A checkpoint per chunk: the streams' tables then equal one-stream runs' row for row.
ARGS = ["--chunks", 6, "--chunk-size", 40, "--window", 100, "--checkpoint-every", 1]


def input_files(cluster):
    inputs = folder(cluster, "inputs")
    for number in range(1, 5):
        values = [f"{(i * 7 + number * 13) % 97 + 1}.5" for i in range(200 + 10 * number)]
        (inputs / f"sensor{number}.csv").write_text("value\n" + "\n".join(values) + "\n")
    return inputs


@pytest.mark.parametrize("source", ["generated", "files"])
def test_streams_on_workers_without_the_client_s_disk_equal_one_stream_runs(
    cluster, tmp_path, source
):
    if cluster.isolated is None:
        pytest.skip(f"no worker without the client's disk: unshare -m: {cluster.refused}")
    before = worker_pids(cluster.address)["isolated"][1]
    out = folder(cluster, f"out-{source}")
    if source == "generated":
        streams = ["--streams", 4, "--run-id", "n"]
        run_ids = [f"n-{i}" for i in range(1, 5)]
        own = [["--seed", SEED + i] for i in range(1, 5)]
        args = ARGS
    else:
        inputs = input_files(cluster)
        streams = ["--input", inputs / "*.csv"]
        run_ids = [f"sensor{i}" for i in range(1, 5)]
        own = [["--input", inputs / f"sensor{i}.csv"] for i in range(1, 5)]
        args = ["--chunk-size", 40, "--window", 100, "--checkpoint-every", 1]
    result = demo_in_child(*args, *streams, "--scheduler", cluster.address, "--out", out)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    # Streams ran where neither the inputs nor the output folder are.
    assert worker_pids(cluster.address)["isolated"][1] > before
    rows, tables = one_stream_runs(tmp_path / "alone", run_ids, own, *args)
    assert csv_rows(out) == rows
    assert database(out) == tables
    assert not (out / "streams").exists()


def test_append_twice_on_the_same_workers_merges_every_stream(cluster, tmp_path):
    """Workers that ran a run keep nothing that stops it going on, on any of them."""
    out = folder(cluster, "out-append")
    common = [*ARGS[2:], "--streams", 3, "--run-id", "a"]
    # --chunks counts a run's chunks in all: each invocation takes them on to it.
    for extra in (["--chunks", 2], ["--chunks", 4, "--append"], ["--chunks", 6, "--append"]):
        result = demo_in_child(*common, "--scheduler", cluster.address, "--out", out, *extra)
        assert result.returncode == 0, result.stderr
        assert "3 streams merged" in result.stdout
    own = [["--seed", SEED + i] for i in (1, 2, 3)]
    rows, tables = one_stream_runs(
        tmp_path / "alone", ["a-1", "a-2", "a-3"], own, "--chunks", 6, *ARGS[2:]
    )
    # Every stream is six chunks long, as one run of six would be.
    assert sorted(csv_rows(out)[1:], key=lambda row: row[0]) == rows[1:]
    assert {name: sorted(table) for name, table in database(out).items()} == {
        name: sorted(table) for name, table in tables.items()
    }


def read_progress(process, until):
    """Output lines until one meets `until`; all of them."""
    lines = []
    for line in process.stdout:
        lines.append(line)
        if until(line):
            return lines
    pytest.fail("the run ended first:\n" + "".join(lines) + process.stderr.read())


def chunks_shown(line):
    return progress_counts(line)[0] if line.startswith("[") else 0


def test_the_package_goes_again_to_workers_whose_archive_cache_was_emptied(cluster):
    """Python 3.13.0 loses a second upload of an archive of the same name where the
    worker's zipimport cache of the first was emptied meanwhile."""
    from distributed import Client
    from quorvel_demo.cluster.dask_cluster import send_package

    def empty_caches():  # defined here: sent by value
        for entry in sys.path:
            if entry.endswith("quorvel_demo.zip") and entry in sys.path_importer_cache:
                sys.path_importer_cache[entry].invalidate_caches()

    with Client(cluster.address, timeout="10s") as client:
        send_package(client)
        client.run(empty_caches)
        send_package(client)
        assert all(client.run(lambda: "quorvel_demo" in sys.modules).values())


def test_a_killed_worker_is_reported_and_its_stream_runs_again(cluster, tmp_path):
    out = folder(cluster, "out-killed")
    args = ["--chunks", 300, "--chunk-size", 20, "--window", 50, "--checkpoint-every", 1]
    args += ["--streams", 2]
    process = demo_process(*args, "--run-id", "k", "--scheduler", cluster.address, "--out", out)
    lines = read_progress(process, lambda line: chunks_shown(line) >= 20)
    # Both streams are under way, one on each worker: the plain one's process dies.
    os.kill(worker_pids(cluster.address)["plain"][0], signal.SIGKILL)
    stdout, stderr = process.communicate()
    stdout = "".join(lines) + stdout
    assert process.returncode == 0, stderr
    ran_again = re.findall(r"^stream (k-\d) runs again on .*: its worker .* stopped", stdout, re.M)
    assert len(ran_again) == 1, stdout
    counts = progress_counts(stdout)
    assert counts == sorted(counts)
    bars = [line for line in stdout.splitlines() if line.startswith("[")]
    assert [bar.endswith(" done") for bar in bars] == [False] * (len(bars) - 1) + [True]
    # The merged files hold each stream once, whole.
    own = [["--seed", SEED + i] for i in (1, 2)]
    rows, tables = one_stream_runs(tmp_path / "alone", ["k-1", "k-2"], own, *args[:8])
    assert csv_rows(out) == rows
    assert database(out) == tables


def test_ctrl_c_merges_what_ended_and_append_goes_on_with_every_stream(cluster):
    out = folder(cluster, "out-ctrl-c")
    # A checkpoint per chunk: streams long enough to be stopped in the middle.
    args = ["--chunks", 150, "--chunk-size", 20, "--window", 50, "--checkpoint-every", 1]
    args += ["--streams", 3, "--run-id", "i"]
    process = demo_process(*args, "--scheduler", cluster.address, "--out", out)
    read_progress(process, lambda line: re.search(r", [12]/3 streams", line))
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate()
    assert process.returncode == 130, stderr
    (line,) = stderr.splitlines()
    stopped = re.fullmatch(
        r"demo: stopped with (\d) streams? merged; (.*) did not end: go on with --append", line
    )
    assert stopped, stderr
    unfinished = stopped[2].split(", ")
    merged = {"i-1", "i-2", "i-3"} - set(unfinished)
    assert len(merged) == int(stopped[1]) >= 1

    result = demo_in_child(*args, "--scheduler", cluster.address, "--out", out, "--append")
    assert result.returncode == 0, result.stderr
    # Each stream went on from where it stopped, to its --chunks; those merged before
    # ran no more.
    chunks = {}
    for row in csv_rows(out)[1:]:
        chunks.setdefault(row[0], []).append(int(row[1]))
    for run_id, numbers in chunks.items():
        assert numbers == list(range(1, 150 + 1)), run_id
