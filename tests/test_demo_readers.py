"""A reader of the demo's database never stops a run: while another process holds the
file, the run keeps its chunks pending (within the bound on pending samples) and says
what it waits for; once the file is free it checkpoints them as they fell due, and it
ends equal to a run that nobody read. A stop during the wait says what was written."""

import contextlib
import queue
import re
import signal
import subprocess
import threading

import pytest
from checkpoint_intervals import assert_equal_runs
from demo_support import database, demo, demo_process, pipe
from holders import Holder
from quorvel_demo.run import database_waits, pipeline

# 23 chunks, a checkpoint after every 4th: the hold starts after the first.
ARGS = ["--chunks", 23, "--chunk-size", 50, "--window", 120, "--checkpoint-every", 4]
ALL_BUT_THE_FIRST_CHECKPOINT = 23 - 4

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def unread(tmp_path_factory):
    out = tmp_path_factory.mktemp("unread")
    result = demo(*ARGS, "--run-id", "r", "--out", out)
    assert result.returncode == 0, result.stderr
    return out


def test_a_run_waits_for_its_readers_and_ends_equal_to_one_unread(tmp_path, monkeypatch, unread):
    """A reader takes the file after the first checkpoint and keeps it while every
    later checkpoint falls due; another takes it as the summaries start. Each lets go
    only once the run shows that it waits for it with nothing else to do."""
    out = tmp_path / "out"
    db_path = out / "quorvel.duckdb"
    seen, holders = [], []
    checkpoint, summarise = pipeline.checkpoint, pipeline.summarise

    def checkpoint_then_held(pending):
        checkpoint(pending)
        if not holders:
            holders.append(stack.enter_context(Holder(db_path, read_only=True)))

    def summarise_held(*args):
        holders.append(stack.enter_context(Holder(db_path, read_only=True)))
        summarise(*args)

    def watch(wait):
        if wait is None:
            return
        seen.append((wait.pid, wait.pending))
        holder = holders[-1]
        done = ALL_BUT_THE_FIRST_CHECKPOINT if len(holders) == 1 else 0
        if wait.pid == holder.process.pid and wait.pending == done and not holder.asked:
            holder.asked = True
            assert holder.let_go()

    monkeypatch.setattr(pipeline, "checkpoint", checkpoint_then_held)
    monkeypatch.setattr(pipeline, "summarise", summarise_held)
    monkeypatch.setattr(Holder, "asked", False, raising=False)
    with contextlib.ExitStack() as stack, database_waits.shown_by(watch):
        result = demo(*ARGS, "--run-id", "r", "--out", out)
    assert result.returncode == 0, result.stderr
    first, summaries = (holder.process.pid for holder in holders)
    # The run went on while the first reader held the file (a checkpoint of 4 chunks
    # fell due), and waited for it only once every chunk had run.
    assert (first, 4) in seen and (first, ALL_BUT_THE_FIRST_CHECKPOINT) in seen
    assert (summaries, 0) in seen
    assert_equal_runs(out, unread)
    # At an interval in chunks, each checkpoint covers what it would have.
    assert database(out) == database(unread)


# The input of the runs that read a pipe: five chunks of 10, the first two written first.
PIPED = "".join(f"{i % 7 + 0.5}\n" for i in range(50))
PIPE_ARGS = ["--input", "-", "--chunk-size", 10, "--window", 25, "--checkpoint-every", 2]


@pytest.fixture(scope="module")
def unread_pipe(tmp_path_factory):
    out = tmp_path_factory.mktemp("unread")
    result = pipe([*PIPE_ARGS, "--run-id", "p", "--out", out], PIPED.encode())
    assert result.returncode == 0, result.stderr
    return out


def lines_of(stream):
    """The lines of a child's output, as they come, from a queue (an empty one at its
    end); and the thread that reads them."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put("")

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return lines, reader


def line_matching(lines, pattern):
    while not re.search(pattern, line := lines.get(timeout=120)):
        assert line, f"no line matching {pattern!r}"
    return line


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_a_stop_while_a_reader_holds_the_file_says_what_was_written(tmp_path, unread_pipe, stop):
    """The run reads a pipe: two chunks and their checkpoint, then a reader takes the
    file, then three more chunks come and the pipe ends. The progress line names the
    reader and the chunks pending; a stop then ends the run with one line, and
    --append goes on to a run equal to one that nobody read."""
    out = tmp_path / "out"
    db_path = out / "quorvel.duckdb"
    first = "".join(PIPED.splitlines(keepends=True)[:20])  # two chunks
    args = [*PIPE_ARGS, "--run-id", "p"]
    child = demo_process(*args, "--out", out, stdin=subprocess.PIPE)
    lines, reader = lines_of(child.stdout)
    try:
        child.stdin.write(first)
        child.stdin.flush()
        line_matching(lines, r"^2 chunks, ")
        with Holder(db_path, read_only=True) as holder:
            child.stdin.write(PIPED[len(first) :])
            child.stdin.close()
            waiting = f"waiting for pid {holder.process.pid} to release {db_path}"
            pending = r", (under 1|\d+) s, 3 chunks pending$"
            line_matching(lines, f"^5 chunks, .*, {re.escape(waiting)}{pending}")
            child.send_signal(stop)
            assert child.wait(timeout=60) == 128 + stop
            said = child.stderr.read()
    finally:
        child.kill()
        child.wait()
        reader.join()
        for stream in (child.stdin, child.stdout, child.stderr):
            stream.close()
    assert said.startswith(f"demo: stopped after chunk 5 of run p while {waiting}, "), said
    assert said.endswith(
        ", 3 chunks pending: the CSV rows of chunks 3-5 were written, their checkpoint "
        "was not: go on with --append\n"
    ), said
    result = pipe([*args, "--append", "--out", out], PIPED.encode())
    assert result.returncode == 0, result.stderr
    assert_equal_runs(out, unread_pipe)
