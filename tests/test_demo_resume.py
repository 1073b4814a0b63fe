"""A run of the demo stopped in any way (Ctrl-C, SIGKILL at any moment, a full disk)
and taken up again with --append ends as one uninterrupted run: every CSV row once,
and the samples, state rows, summaries and plot to the last bit, at every checkpoint
interval. What a run refuses to go on with leaves every file as it was; two demos share
one output folder."""

import contextlib
import os
import random
import resource
import shutil
import signal
import subprocess
import threading
import time

import pytest
from checkpoint_intervals import checkpoint_free, with_views
from database_reads import contents
from demo_support import (
    DEMO_COMMAND,
    DEMO_ENV,
    csv_rows,
    database,
    demo,
    demo_process,
    write_in_pieces,
)
from quorvel_demo.run import written
from quorvel_demo.run.written import cut_short

STRESS = bool(os.environ.get("QUORVEL_STRESS"))
ARGS = ["--checkpoint-every", 1, "--chunk-size", 10, "--window", 35, "--run-id", "r"]
# The checkpoint intervals that every stopped run is tried at: one per chunk, one that
# does not divide the run's chunks, and a duration of a few chunks' work.
INTERVALS = {"per chunk": [1], "every 7 chunks": [7], "every 20 ms": ["20ms"]}


def interval_args(interval):
    return [arg for every in INTERVALS[interval] for arg in ("--checkpoint-every", every)]


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    """An input file of 2,000 samples, with a header and blank lines."""
    path = tmp_path_factory.mktemp("input") / "samples.csv"
    rng = random.Random(7)
    lines = ["value"] + ["" if i % 97 == 0 else repr(rng.uniform(1, 100)) for i in range(2_000)]
    path.write_text("\n".join(lines) + "\n")
    return path


def run_args(source, samples):
    return [*ARGS, "--input", samples] if source == "input" else [*ARGS, "--chunks", 200]


def whole_run(out, args):
    """One uninterrupted run, and how long it took (the span in which stops land)."""
    started = time.monotonic()
    result = subprocess.run(
        [*DEMO_COMMAND, *map(str, args), "--out", str(out)],
        capture_output=True,
        text=True,
        env=DEMO_ENV,
    )
    assert result.returncode == 0, result.stderr
    return time.monotonic() - started


def files_of(out):
    """What a run leaves that must match: the CSV lines, every table, the plot."""
    return (
        (out / "stats.csv").read_text().splitlines(),
        with_views(out),
        (out / "stats.png").read_bytes(),
    )


def assert_same_run(split, whole, interval="per chunk"):
    """`split` holds what `whole`, a run of a checkpoint per chunk, holds. Its stats.csv
    may keep lines that a kill cut short (a file's bytes are never taken back), each the
    start of a row of its own. At another interval, the data table and the state rows
    are compared chunk by chunk, as checkpoint_free gives them."""
    lines, tables, plot = files_of(split)
    whole_lines, whole_tables, whole_plot = files_of(whole)
    rows = [line for line in lines if line in whole_lines]
    assert rows == whole_lines
    for line in lines:
        if line not in whole_lines:
            assert any(row.startswith(line) for row in whole_lines), line
    if interval == "per chunk":
        assert tables == whole_tables
    else:
        (tables, positions), (whole_tables, whole_positions) = map(
            checkpoint_free, (tables, whole_tables)
        )
        assert tables == whole_tables
        assert positions.items() <= whole_positions.items()
    assert plot == whole_plot


def stop_at_random(out, args, rng, span, stop, limit=None):
    """The run taken up with --append, stopped by `stop` after a random time of up to
    `span` seconds (start-up, any chunk, the summaries, the plot, or after its end)."""

    def limited():
        if limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    wait = rng.uniform(0, span)
    # A stop before anything of the run was stored leaves nothing to go on with: the
    # same command without --append starts it, as a user would give it.
    for append in (["--append"], []):
        child = demo_process(
            *args, "--out", out, *append, stdout=subprocess.DEVNULL, preexec_fn=limited
        )
        try:
            child.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            if stop is not None:
                child.send_signal(stop)
        _, err = child.communicate()
        if child.returncode != 2 or "nothing of it was stored" not in err:
            break
    # Done, failed (a full disk), stopped; Ctrl-C before Python is up ends it as
    # SIGINT does any program, and while Python itself starts, with its traceback.
    assert child.returncode in (0, 1, 130, -signal.SIGKILL, -signal.SIGINT), err
    if "Traceback" in err:
        assert stop == signal.SIGINT and err.endswith("KeyboardInterrupt\n"), err
    return child.returncode


def stopped_and_taken_up(tmp_path, samples, source, stop, rounds, limit=None, interval="per chunk"):
    """The run, stopped `rounds` times and then run to its end, against one run of a
    checkpoint per chunk. Each stop lands in the start-up or up to about two rounds'
    share of the chunks after it (at the interval's speed), so that the stops spread
    over the whole run."""
    whole, split, paced = tmp_path / "whole", tmp_path / "split", tmp_path / "paced"
    args = run_args(source, samples)
    span = whole_run(whole, args)
    if interval != "per chunk":
        args = [*args, *interval_args(interval)]
        span = whole_run(paced, args)
    # A run with nothing to add: the start-up and the end, without chunks.
    start_up = whole_run(whole, [*run_args(source, samples), "--append"])
    span = start_up + 2 * max(span - start_up, 0) / rounds
    rng = random.Random(f"{source}-{stop}-{rounds}")
    endings = []
    for _ in range(rounds):
        size = limit and sum(path.stat().st_size for path in split.glob("*") if path.is_file())
        room = None if limit is None else size // 3 + rng.randrange(limit)
        endings.append(stop_at_random(split, args, rng, span, stop, room))
    # Then to its end, as the user would.
    assert stop_at_random(split, args, rng, float("inf"), None) == 0
    assert_same_run(split, whole, interval)
    # The lock that a killed run left goes with the run that ends.
    assert not list(split.glob(".*"))
    return endings


@pytest.mark.slow
@pytest.mark.parametrize("interval", INTERVALS)
@pytest.mark.parametrize("source", ["input", "generated"])
def test_killed_at_random_moments_ends_as_one_run(tmp_path, samples, source, interval):
    rounds = 40 if STRESS else 8
    endings = stopped_and_taken_up(
        tmp_path, samples, source, signal.SIGKILL, rounds, interval=interval
    )
    assert -signal.SIGKILL in endings


@pytest.mark.slow
@pytest.mark.parametrize("interval", INTERVALS)
def test_ctrl_c_at_random_moments_ends_as_one_run(tmp_path, samples, interval):
    rounds = 20 if STRESS else 5
    stopped_and_taken_up(tmp_path, samples, "input", signal.SIGINT, rounds, interval=interval)


@pytest.mark.slow
@pytest.mark.parametrize("interval", INTERVALS)
def test_full_disks_end_as_one_run(tmp_path, samples, interval):
    """Every file limited to a little more than the run's files hold by then: a write
    past it fails as on a full disk (EFBIG)."""
    rounds = 12 if STRESS else 5
    endings = stopped_and_taken_up(
        tmp_path, samples, "input", None, rounds, limit=400_000, interval=interval
    )
    assert 1 in endings


@pytest.mark.stress
@pytest.mark.slow
@pytest.mark.parametrize("interval", INTERVALS)
@pytest.mark.parametrize("source", ["input", "generated"])
def test_killed_many_times_ends_as_one_run(tmp_path, samples, source, interval):
    rounds = 200 if STRESS else 20
    stopped_and_taken_up(tmp_path, samples, source, signal.SIGKILL, rounds, interval=interval)


@pytest.mark.slow
@pytest.mark.parametrize("interval", ["per chunk", "every 20 ms"])
def test_a_followed_log_killed_at_random_moments_ends_as_one_run_over_it(tmp_path, interval):
    """Another process writes the log while runs that follow it are killed and taken up
    with --append --follow: at the end, what one run over the whole log stores."""
    log, split, whole = tmp_path / "log.csv", tmp_path / "split", tmp_path / "whole"
    rng = random.Random(f"follow-{interval}")
    values = [repr(rng.uniform(1, 100)) for _ in range(3_000)]
    text = "value\n" + "".join(f"{value}\n" for value in values)
    args = [*ARGS, "--input", log, *interval_args(interval)]
    rounds = 40 if STRESS else 6
    log.touch()
    writer = threading.Thread(target=write_in_pieces, args=(log, text, rng, rounds * 0.6))
    writer.start()
    try:
        endings = [
            stop_at_random(split, [*args, "--follow"], rng, 1.2, signal.SIGKILL)
            for _ in range(rounds)
        ]
    finally:
        writer.join()
    assert stop_at_random(split, [*args, "--follow", "--idle", "1s"], rng, 60, None) == 0
    assert demo(*ARGS, "--input", log, "--out", whole).returncode == 0  # a checkpoint per chunk
    assert_same_run(split, whole, interval)
    assert -signal.SIGKILL in endings


# ---- a quick check of the same promise ----------------------------------------------


def test_a_killed_chunk_runs_again_and_its_row_is_written_once(tmp_path, samples):
    """The state a kill leaves between a chunk's CSV row and its checkpoint: the
    row of chunk 4 written (and a line cut short after it), chunk 4 not stored."""
    whole, split = tmp_path / "whole", tmp_path / "split"
    args = [*ARGS, "--input", samples]
    assert demo(*args, "--chunks", 6, "--out", whole).returncode == 0
    assert demo(*args, "--chunks", 3, "--out", split).returncode == 0
    row_4 = (whole / "stats.csv").read_text().splitlines()[4]
    with (split / "stats.csv").open("a") as file:
        file.write(f"{row_4}\n{row_4[:12]}")
    result = demo(*args, "--chunks", 6, "--out", split, "--append")
    assert result.returncode == 0, result.stderr
    lines = (split / "stats.csv").read_text().splitlines()
    assert lines == [*csv_rows_text(whole)[:5], row_4[:12], *csv_rows_text(whole)[5:]]
    assert with_views(split) == with_views(whole)


def csv_rows_text(out):
    return (out / "stats.csv").read_text().splitlines()


def test_a_row_cut_inside_a_character_leaves_the_folder_usable(tmp_path):
    """A kill cut the first row of run "café" inside its "é": the runs after it append
    below that line, and go on."""
    whole, split = tmp_path / "whole", tmp_path / "split"
    args = [*ARGS[:-2], "--run-id", "café"]
    assert demo(*args, "--chunks", 4, "--out", whole).returncode == 0
    split.mkdir()
    header, first = (whole / "stats.csv").read_bytes().split(b"\n")[:2]
    cut = first[: first.index("é".encode()) + 1]
    (split / "stats.csv").write_bytes(header + b"\n" + cut)
    for extra in (["--chunks", 2], ["--chunks", 4, "--append"]):
        result = demo(*args, *extra, "--out", split)
        assert result.returncode == 0, result.stderr
    lines = (split / "stats.csv").read_bytes().split(b"\n")
    assert lines.pop(1) == cut
    assert lines == (whole / "stats.csv").read_bytes().split(b"\n")
    assert with_views(split) == with_views(whole)


@pytest.mark.parametrize("block", [1, 7, written.BLOCK])
def test_the_rows_written_are_read_back_from_the_end_of_the_file(monkeypatch, tmp_path, block):
    monkeypatch.setattr(written, "BLOCK", block)
    path = tmp_path / "stats.csv"
    # Two runs, a cut row of r, and r's rows after its last checkpoint (chunk 2).
    path.write_bytes(
        b"run_id,chunk,samples\nr,1,10\nq,1,10\nr,2,10\nr,3,1\nq,2,10\nr,3,10\nr,4,\xe2\nr,4"
    )
    assert written.written_rows(path, "r", 3) == {3: [["r", "3", "1"], ["r", "3", "10"]]}
    assert written.written_rows(path, "q", 3) == {}


def test_a_row_cut_short_is_the_start_of_its_row():
    row = ["r", "5", "10", "35", "arithmetic", "12.5", "0.25"]
    assert cut_short(["r", "5", "10", "3"], row)
    assert cut_short(["r", "5", "10", "35", "arithmetic", "12."], row)
    assert not cut_short(["r", "5", "10", "35", "harmonic"], row)
    assert not cut_short([*row, "x"], row)


# ---- refused before anything is written ---------------------------------------------


@pytest.fixture(scope="module")
def stored(tmp_path_factory, samples):
    """An output folder with a generated run "g" and a run "f" of the input file,
    each of 4 chunks, and a run "a-b--x"."""
    out = tmp_path_factory.mktemp("stored") / "out"
    own = out.parent / "f.csv"
    own.write_bytes(samples.read_bytes())
    for args in (["--run-id", "g"], ["--run-id", "f", "--input", own], ["--run-id", "a-b--x"]):
        result = demo("--chunks", 4, "--chunk-size", 10, "--window", 35, *args, "--out", out)
        assert result.returncode == 0, result.stderr
    return out


def changed_input(stored, samples):
    """Run f's own input, one byte of what the run read changed."""
    own = stored.parent / "f.csv"
    own.write_bytes(samples.read_bytes().replace(b"\n", b"\n\n", 1))
    return own


def other_input(stored, samples):
    other = stored.parent / "other.csv"
    other.write_bytes(samples.read_bytes())
    return other


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--run-id", "g", "--method", "geometric"], "stored with --method arithmetic: give"),
        (["--run-id", "g", "--window", 99], "stored with --window 35: give that"),
        (["--run-id", "g", "--chunk-size", 7], "stored with --chunk-size 10: give that"),
        (["--run-id", "g", "--seed", 5], "run 'g' was stored with --seed 20261215: give"),
        (["--run-id", "g", "--chunks", 3], "--chunks 3: run 'g' already holds 4 chunks"),
        (["--run-id", "g", "--input", "{samples}"], "run 'g' was stored without --input"),
        (["--run-id", "f", "--input", other_input], "run 'f' was stored with --input /"),
        (["--run-id", "f", "--input", changed_input], "is not the input that was read"),
        (["--run-id", "f", "--column", "2"], "--column names a column of --input"),
        (["--run-id", 'a b/"x'], "as run 'a-b--x': both give the tables data_a_b__x_samples"),
        (["--run-id", "nope"], "run 'nope' is not in"),
    ],
    ids=[
        "method",
        "window",
        "chunk size",
        "seed",
        "fewer chunks",
        "input for a generated run",
        "another input file",
        "a changed input file",
        "column without input",
        "another spelling",
        "a run not stored",
    ],
)
def test_a_setting_that_differs_from_the_stored_run_is_refused(
    tmp_path, stored, samples, args, message
):
    out = tmp_path / "out"
    out.mkdir()
    for path in stored.iterdir():
        (out / path.name).write_bytes(path.read_bytes())
    args = [
        arg(stored, samples) if callable(arg) else str(arg).format(samples=samples) for arg in args
    ]
    before = {path.name: path.read_bytes() for path in out.iterdir()}
    try:
        result = demo(*args, "--out", out, "--append")
    finally:
        (stored.parent / "f.csv").write_bytes(samples.read_bytes())
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr
    assert {path.name: path.read_bytes() for path in out.iterdir()} == before


def test_a_finished_run_says_so_and_stores_nothing(tmp_path, stored):
    out = tmp_path / "out"
    out.mkdir()
    for path in stored.iterdir():
        (out / path.name).write_bytes(path.read_bytes())
    kept = {name: (out / name).read_bytes() for name in ("stats.csv", "quorvel.duckdb")}
    result = demo("--run-id", "g", "--out", out, "--append")
    assert result.returncode == 0, result.stderr
    assert (
        result.stdout == "run g is complete: 4 chunks, 40 samples; nothing to add "
        "(a larger --chunks extends it)\n"
    )
    assert {name: (out / name).read_bytes() for name in kept} == kept


def test_one_run_in_two_processes_at_once_is_refused_in_the_second(tmp_path, stored):
    """The second, refused up front with the pid of the first and nothing written."""
    out = tmp_path / "out"
    out.mkdir()
    for path in stored.iterdir():
        (out / path.name).write_bytes(path.read_bytes())
    before = {path.name: path.read_bytes() for path in out.iterdir()}
    with lock_held_elsewhere(out, "g") as pid:
        result = demo("--run-id", "g", "--chunks", 8, "--out", out, "--append")
        held = {path.name: path.read_bytes() for path in out.iterdir()}
    assert result.returncode == 2
    assert result.stderr.startswith(f"demo: error: run 'g' is being run by process {pid} ")
    assert result.stderr.count("\n") == 1
    assert held == before | {".run-g.lock": f"{pid}\n".encode()}
    # The holder's file goes with it.
    assert {path.name: path.read_bytes() for path in out.iterdir()} == before


def test_a_killed_holder_s_lock_is_taken_over_and_goes_with_the_run(tmp_path, stored):
    out = tmp_path / "out"
    shutil.copytree(stored, out)
    with lock_held_elsewhere(out, "g") as pid:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        assert (out / ".run-g.lock").read_text() == f"{pid}\n"
    result = demo("--run-id", "g", "--chunks", 8, "--out", out, "--append")
    assert result.returncode == 0, result.stderr
    assert not list(out.glob(".run-*"))


@contextlib.contextmanager
def lock_held_elsewhere(out, run_id):
    """The run's lock, held by another process for the length of the block."""
    child = subprocess.Popen(
        [
            DEMO_COMMAND[0],
            "-c",
            "import sys; from pathlib import Path\n"
            "from quorvel_demo.run.run_locks import run_lock\n"
            "with run_lock(Path(sys.argv[1]), sys.argv[2]):\n"
            "    print('held', flush=True); sys.stdin.read()",
            str(out),
            run_id,
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=DEMO_ENV,
    )
    try:
        assert child.stdout.readline() == "held\n"
        yield child.pid
    finally:
        child.communicate()


# Takes run r's lock `rounds` times, or is refused; prints how often it held it. A
# second holder at once would find "inside" there and fail.
LOCK_TAKER = """
import os, sys
from pathlib import Path
from quorvel_demo.errors import DemoError
from quorvel_demo.run.run_locks import run_lock
out, rounds, mark = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "mark"
held = 0
for _ in range(rounds):
    try:
        with run_lock(out, "r"):
            if mark:
                os.close(os.open(out / "inside", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                os.unlink(out / "inside")
            held += 1
    except DemoError:
        pass
print(held, flush=True)
"""


def lock_taker(out, rounds, mark=True):
    return subprocess.Popen(
        [DEMO_COMMAND[0], "-c", LOCK_TAKER, str(out), str(rounds), "mark" if mark else "-"],
        stdout=subprocess.PIPE,
        text=True,
        env=DEMO_ENV,
    )


def held_times(taker):
    out, _ = taker.communicate()
    assert taker.returncode == 0
    return int(out)


def test_processes_racing_for_one_run_s_lock_never_both_hold_it(tmp_path):
    """Each holder removes the file while it holds it; one that opened the file before
    then locks a file that no longer has the name, and must try again."""
    rounds = 5_000 if STRESS else 500
    takers = [lock_taker(tmp_path, rounds) for _ in range(4)]
    assert sum(map(held_times, takers)) > 0
    assert list(tmp_path.iterdir()) == []


@pytest.mark.slow
def test_takers_of_a_run_s_lock_killed_at_random_moments_leave_it_to_the_next(tmp_path):
    """A kill at any moment (opening, locking, writing the pid, removing) leaves the file
    or not, and never a lock that the next taker cannot take; what stays names a
    killed taker."""
    rng = random.Random(5)
    killed = set()
    for _ in range(60 if STRESS else 12):
        takers = [lock_taker(tmp_path, 100_000, mark=False) for _ in range(2)]
        time.sleep(rng.uniform(0.05, 0.4))
        for taker in takers:
            taker.kill()
            taker.communicate()
            killed.add(f"{taker.pid}\n")
        left = tmp_path / ".run-r.lock"
        assert not left.exists() or left.read_text() in killed | {""}
    assert held_times(lock_taker(tmp_path, 10)) == 10
    assert list(tmp_path.iterdir()) == []


# ---- two demos into one folder -------------------------------------------------------


@pytest.mark.slow
def test_two_demos_into_one_folder_at_once_both_end(tmp_path):
    shared, alone = tmp_path / "shared", tmp_path / "alone"
    args = ["--chunks", 150, "--chunk-size", 10, "--window", 35]
    children = [demo_process(*args, "--run-id", run_id, "--out", shared) for run_id in "xy"]
    for child in children:
        out, err = child.communicate()
        assert child.returncode == 0, err
        assert err == ""
    for run_id in "xy":
        assert demo(*args, "--run-id", run_id, "--out", alone).returncode == 0
    # Each run's rows and tables as a lone run's; the rows of the two interleave.
    rows, lone = csv_rows(shared), csv_rows(alone)
    for run_id in "xy":
        assert [row for row in rows if row[0] == run_id] == [r for r in lone if r[0] == run_id]
    tables, lone_tables = with_views(shared), with_views(alone)
    assert tables.keys() == lone_tables.keys()
    for name in tables:
        assert sorted(tables[name], key=repr) == sorted(lone_tables[name], key=repr)


# ---- many streams --------------------------------------------------------------------


@pytest.mark.dask
@pytest.mark.parametrize("interval", INTERVALS)
def test_streams_killed_and_taken_up_end_as_one_stream_runs(tmp_path, interval):
    """Killed at random moments (while tasks run, publish or merge), then taken up
    with --append: every stream merged once, as one-stream runs of a checkpoint per
    chunk give it."""
    out, alone = tmp_path / "out", tmp_path / "alone"
    args = ["--chunks", 300, "--chunk-size", 10, "--window", 35, "--streams", 2, "--run-id", "m"]
    args += ["--workers", 1, "--out", out, "--append", *interval_args(interval)]
    command = [*DEMO_COMMAND, *map(str, args)]
    rng = random.Random(3)
    for _ in range(6 if STRESS else 3):
        child = demo_process(*args, stdout=subprocess.DEVNULL, start_new_session=True)
        try:
            child.wait(timeout=rng.uniform(2, 12))
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)  # the demo and its cluster's workers
        _, err = child.communicate()
        assert child.returncode in (0, -signal.SIGKILL), err
    result = subprocess.run(command, capture_output=True, text=True, env=DEMO_ENV)
    assert result.returncode == 0, result.stderr
    # No stream folder, hidden leftover or lock stays, whatever the kills cut short.
    assert sorted(path.name for path in out.iterdir()) == [
        "quorvel.duckdb",
        "stats.csv",
        "stats.png",
    ]
    seeds = [["--seed", 20261215 + i] for i in (1, 2)]
    for run_id, seed in zip(["m-1", "m-2"], seeds, strict=True):
        own = [*map(str, args[:6]), "--checkpoint-every", "1", *map(str, seed)]
        own += ["--run-id", run_id, "--out", str(alone)]
        assert demo(*own).returncode == 0
    lines = (out / "stats.csv").read_text().splitlines()
    whole = (alone / "stats.csv").read_text().splitlines()
    assert sorted(line for line in lines if line in whole) == sorted(whole)
    assert all(any(row.startswith(line) for row in whole) for line in lines)
    tables, lone = with_views(out), with_views(alone)
    if interval != "per chunk":
        (tables, positions), (lone, lone_positions) = map(checkpoint_free, (tables, lone))
        assert positions.items() <= lone_positions.items()
    assert in_any_order(tables) == in_any_order(lone)


def in_any_order(tables):
    return {
        name: sorted(rows, key=repr) if isinstance(rows, list) else rows
        for name, rows in tables.items()
    }


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """Streams m-1 and m-2 as a --streams 2 --run-id m run that stopped before merging
    them leaves them, under streams/, and what the two give as one-stream runs."""
    base = tmp_path_factory.mktemp("published")
    args = ["--chunks", 4, "--chunk-size", 50, "--window", 120, "--checkpoint-every", 1]
    for i in (1, 2):
        folder = base / "streams" / f"m-{i}"
        result = demo(*args, "--seed", 20261215 + i, "--run-id", f"m-{i}", "--out", folder)
        assert result.returncode == 0, result.stderr
        (folder / "stats.png").unlink()  # a task gives back only these two
        result = demo(*args, "--seed", 20261215 + i, "--run-id", f"m-{i}", "--out", base / "alone")
        assert result.returncode == 0, result.stderr
    files = {path: path.read_bytes() for path in (base / "streams").glob("*/*")}
    return base, [*args, "--streams", 2, "--workers", 1, "--run-id", "m", "--append"], files


def merged_chunks(out, run_id):
    """The chunks of the run that the merged database holds."""
    tables = contents(out / "quorvel.duckdb") or {}
    return len({row[2] for row in tables.get(f"data_{run_id.replace('-', '_')}_samples", [])})


def merge_killed_at(published, out, wait):
    """The merge of the published streams into `out`, killed `wait` seconds after it
    began, unless it ended first: each stream is merged whole, or not at all and its
    folder is there whole. Returns the seconds from its start to its end."""
    _, args, files = published
    child = demo_process(*args, "--out", out)
    assert child.stdout.readline().startswith("merging 2 streams into ")
    began = time.monotonic()
    try:
        child.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        child.kill()
    child.communicate()
    ended = time.monotonic() - began
    for run_id in ("m-1", "m-2"):
        folder = out / "streams" / run_id
        for path, data in files.items():
            if folder.exists() and path.parent.name == run_id:
                assert (folder / path.name).read_bytes() == data
        assert merged_chunks(out, run_id) in ((0, 4) if folder.exists() else (4,))
    return ended


@pytest.mark.slow
def test_a_merge_killed_at_random_moments_leaves_each_stream_whole_or_merged(tmp_path, published):
    """Killed while it merges the streams (their transactions, CSV rows, folder removals),
    the fold or the summary: --append then merges each stream not merged, once, and
    leaves no stream folder."""
    base, args, _ = published
    whole = tmp_path / "whole"
    shutil.copytree(base / "streams", whole / "streams")
    span = merge_killed_at(published, whole, 600)
    rng = random.Random(9)
    lines = (base / "alone" / "stats.csv").read_text().splitlines()
    for round_ in range(60 if STRESS else 10):
        out = tmp_path / f"out-{round_}"
        shutil.copytree(base / "streams", out / "streams")
        # Most kills land in the merges, at the start; the others in the fold, the summary
        # and the plot, or after the end.
        merge_killed_at(published, out, span * rng.random() ** 2)
        result = demo(*args, "--out", out)
        assert result.returncode == 0, result.stderr
        assert sorted(path.name for path in out.iterdir()) == [
            "quorvel.duckdb",
            "stats.csv",
            "stats.png",
        ]
        kept = (out / "stats.csv").read_text().splitlines()
        assert [line for line in kept if line in lines] == lines
        assert all(any(row.startswith(line) for row in lines) for line in kept)
        assert database(out) == database(base / "alone")


def test_what_a_killed_merge_leaves_goes_with_the_next_run(tmp_path, published):
    """A folder merged but not yet removed, and a hidden one half removed, go; a
    folder of another run whose name looks like one of these runs' stays, as does a
    hidden folder of another run."""
    base, args, files = published
    out = tmp_path / "out"
    shutil.copytree(base / "streams", out / "streams")
    assert demo(*args, "--out", out).returncode == 0
    merged = database(out)
    shutil.copytree(base / "streams" / "m-1", out / "streams" / "m-1")
    half = out / "streams" / ".m_2.0123456789ab.tmp"
    half.mkdir()
    (half / "stats.csv").write_bytes(files[base / "streams" / "m-2" / "stats.csv"])
    (out / "streams" / ".other.0123456789ab.tmp").mkdir()
    other = ["--chunks", 2, "--chunk-size", 50, "--run-id", "m-1+3"]
    assert demo(*other, "--out", out / "streams" / "m-1+3").returncode == 0
    result = demo(*args, "--out", out)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(out / "streams")) == [".other.0123456789ab.tmp", "m-1+3"]
    assert database(out) == merged
