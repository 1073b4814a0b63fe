"""One stream through the ops on the reference host: per chunk the window, the
average and the CSV row, at the stream's interval the checkpoint of the chunks since
the last; after the last chunk, the two summaries."""

import functools
import time
from array import array
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Protocol

from quorvel._database import CHECKPOINT_OP, SQL_OP

from ..errors import DemoError, FileHeld, Interrupted, RunFailed
from ..report.outcome import Outcome
from ..sources import Chunk
from ..text import plural
from .database_waits import (
    LOCK_CONFLICT,
    PAUSE,
    Wait,
    holder,
    pause_while_held,
    show,
    stopped,
    when_free,
)
from .memory import PENDING_SAMPLES
from .plan import Stream
from .run_record import (
    CHUNK_MEANS_KEY,
    PLANS_TABLE,
    POSITION_KEY,
    SETTINGS_KEY,
    chunk_position,
    plan_sql,
    run_settings,
)
from .run_tables import STEP, samples_table
from .sample_places import summary_ranges, summary_steps
from .stored import connect
from .written import Written, row_to_write

CSV_COLUMNS = ("run_id", "chunk", "samples", "window_samples", "method", "mean", "standard_error")

# What of a chunk is on disk when its op fails: the ops run in this order.
WRITTEN_BEFORE = {
    "fifo_window_buffer": "nothing of this chunk was written",
    "average": "nothing of this chunk was written",
    "csv_sink": "nothing of this chunk was written",
    CHECKPOINT_OP: "the CSV row of this chunk was written, its checkpoint was not",
}
# ... and of the chunks of a checkpoint that covers several.
CHECKPOINT_OF_SEVERAL = "the CSV rows of these chunks were written, their checkpoint was not"


def output_paths(out: Path) -> tuple[Path, Path]:
    """The CSV file and the database file of a run into `out`."""
    return out / "stats.csv", out / "quorvel.duckdb"


def plot_path(out: Path) -> Path:
    """The plot of the runs into `out`."""
    return out / "stats.png"


@functools.cache
def host() -> ModuleType:
    """The reference host, once quorvel's ops are registered with it: importing them
    registers them, and a run that only summarises runs no chunk before. Imported once,
    not at each of a run's many op calls."""
    import keldrin

    from quorvel import _corbelan, _sarnovy  # noqa: F401

    return keldrin


def run_op(op: str, payload: dict, where: str, written: str) -> None:
    """Runs one op; its failure stops the run with one line, in the op's own words."""
    keldrin = host()
    try:
        keldrin.run_op(op, payload)
    except keldrin.OpError as error:
        message = str(error).removeprefix(f"{op} failed: ")
        # Another process holds the database: its caller waits and tries again.
        failure = FileHeld if LOCK_CONFLICT in message else RunFailed
        raise failure(f"{where}: {op} failed: {message}", written) from None


def run_database_op(op: str, payload: dict, where: str, written: str, go_on: str = "") -> None:
    """A DuckDB op, tried again each time the file is free while another process holds
    it; a stop ends the wait, with a line that says what was written (and `go_on`, how
    to go on)."""
    path = Path(payload["duckdb_path"])
    when_free(lambda: run_op(op, payload, where, written), path, written + go_on)


def store_plan(stream: Stream, db_path: Path) -> None:
    """The run's number of chunks in all, as this invocation sets it."""
    step = {
        "duckdb_path": str(db_path),
        "data_table": PLANS_TABLE,
        "out_table": PLANS_TABLE,
        "sql": plan_sql(stream),
    }
    new = not db_path.exists()
    where, written = f"before chunk {stream.first}", "nothing of it was written"
    try:
        run_database_op(SQL_OP, step, where, written)
    except RunFailed:
        # Another demo into the same folder made the file meanwhile: the op then wrote
        # nothing, and the file is there to write into.
        if not (new and db_path.exists()):
            raise
        run_database_op(SQL_OP, step, where, written)


def continue_window(stream: Stream, fifo_id: str) -> None:
    """The window of a run that goes on starts with the run's stored samples."""
    if stream.tail:
        payload = {"fifoId": fifo_id, "windowSize": stream.window, "sampleChunk": stream.tail}
        run_op("fifo_window_buffer", payload, f"before chunk {stream.first}", "nothing was written")


def never() -> bool:
    return False


class Watch(Protocol):
    """Who watches the run as it goes (the live page): told of each chunk once its row
    is written, and of each checkpoint once it has landed. Each call must be quick."""

    def chunk(self, number: int, values: list[float], mean: float, se: float) -> None: ...

    def checkpointed(self, last: int, position: dict) -> None: ...


def run_pipeline(
    stream: Stream,
    chunks: Iterable[Chunk | None],
    out: Path,
    progress: Callable[[int, Chunk], None],
    fifo_id: str,
    stop: Callable[[], bool] = never,
    written: Written | None = None,
    watch: Watch | None = None,
) -> Outcome:
    """The stream's chunks into `out`. `fifo_id` names a window no other run or attempt
    uses; `stop` is asked before each chunk whether to end there; `written`, the rows
    that stats.csv already holds of the chunks to run. The chunks since the last
    checkpoint are checkpointed at the stream's interval, and before the run ends in
    any way that leaves the ops able to: its end, `stop`, a failed op or an input that
    cannot be read on. `watch`, where given, is told of each chunk and checkpoint."""
    csv_path, db_path = output_paths(out)
    paths = (db_path, csv_path)
    store_plan(stream, db_path)
    continue_window(stream, fifo_id)
    outcome = Outcome(0, 0, [], [], [], [], {})
    payload: dict = {}
    settings = run_settings(stream)
    pending = Pending(db_path, watch=watch)
    number = stream.first - 1
    source = iter(chunks)
    try:
        while True:
            if stop():
                pending.close()
                commit_due(pending, stop)
                if pending.due:
                    assert pending.wait is not None
                    raise stopped_waiting(stream, number, pending)(pending.wait)
                raise Interrupted(stopped_line(stream, number - stream.first + 1))
            try:
                chunk = next(source, END)
            except DemoError as error:  # the input cannot be read on: a bad line, say
                raise RunFailed(str(error), unreadable(stream, number)) from None
            if chunk is END:
                break
            if chunk is None:  # the input has nothing new yet
                if stream.checkpoint_every.due(number, time.monotonic() - pending.since):
                    pending.close()
                commit_due(pending, stop)
                continue
            number += 1
            samples = stream.start + outcome.samples + len(chunk.values)
            record = {SETTINGS_KEY: settings, POSITION_KEY: chunk.end}
            run_chunk_ops(stream, chunk.values, number, paths, fifo_id, payload, written)
            pending.add(number, chunk.values, payload, record, samples)
            outcome.chunks += 1
            outcome.samples += len(chunk.values)
            outcome.means[:] = [payload["mean"]]
            outcome.standard_errors[:] = [payload["se"]]
            outcome.skipped = chunk.end.skipped if chunk.end is not None else 0
            elapsed = time.monotonic() - pending.since
            # A short chunk ends its checkpoint: the chunks after it start a new one.
            short = len(chunk.values) < stream.chunk_size
            if stream.checkpoint_every.due(number, elapsed) or pending.full() or short:
                pending.close()
            # Past the bound, no chunk runs before the file is free.
            if pending.at_bound():
                commit_due(pending, stop, block=stopped_waiting(stream, number, pending))
            else:
                commit_due(pending, stop)
            progress(outcome.chunks, chunk)
        pending.close()
        commit_due(pending, stop, block=stopped_waiting(stream, number, pending))
    except RunFailed as failure:
        raise with_pending_checkpointed(failure, pending, stop) from None
    outcome.tables["samples"] = samples_table(stream.run_id)
    summarise(stream, db_path, outcome)
    return outcome


# How a run stopped after its chunks goes on.
GO_ON = ": go on with --append"


# The end of a source, told apart from None, which says that it has nothing new yet.
END = Chunk([])


def unreadable(stream: Stream, number: int) -> str:
    """What of a run was written when its input cannot be read on."""
    if number < stream.first:
        return "no chunk of it was run: --append goes on from there"
    return f"chunk {number} and those before it were written: --append goes on after it"


@dataclass
class Group:
    """Chunks that share a checkpoint, in order: their samples, each one's window mean
    and standard error, and the payload and record of the last, which its state row
    stores."""

    first: int = 0
    last: int = 0
    values: array = field(default_factory=lambda: array("d"))
    means: list[list[float]] = field(default_factory=list)
    state: dict = field(default_factory=dict)
    samples: int = 0

    def add(
        self, number: int, chunk: list[float], payload: dict, record: dict, samples: int
    ) -> None:
        if not self.means:
            self.first = number
        self.last = number
        self.values.fromlist(chunk)  # a list's own way in: twice as fast as extend
        self.means.append([payload["mean"], payload["se"]])
        self.state = payload | record
        self.samples = samples

    def payload(self) -> dict:
        """The checkpoint's payload: the last chunk's results and position, and each
        chunk's window mean and standard error where it covers several."""
        state = self.state
        state["sample_id"] = self.first
        state[POSITION_KEY] = chunk_position(self.samples, state[POSITION_KEY])
        if len(self.means) > 1:
            state[CHUNK_MEANS_KEY] = self.means
        state["values"] = self.values
        return state


@dataclass
class Pending:
    """The chunks run since the last checkpoint: those of the checkpoint being filled,
    and before them, in order, the checkpoints due that wait while another process holds
    the database file. Each commits as the group it was when it fell due, so that a
    wait changes no state row."""

    db_path: Path
    current: Group = field(default_factory=Group)
    due: deque[dict] = field(default_factory=deque)  # payloads, each of a Group
    spans: deque[tuple[int, int, int]] = field(default_factory=deque)  # first, last, samples
    since: float = field(default_factory=time.monotonic)
    wait: Wait | None = None
    looked: float = 0.0  # when a wait last looked whether the file is free
    watch: Watch | None = None

    def add(
        self, number: int, chunk: list[float], payload: dict, record: dict, samples: int
    ) -> None:
        self.current.add(number, chunk, payload, record, samples)
        if self.watch is not None:
            self.watch.chunk(number, chunk, payload["mean"], payload["se"])

    def close(self) -> None:
        """The checkpoint being filled falls due."""
        if self.current.means:
            group = self.current
            self.spans.append((group.first, group.last, len(group.values)))
            self.due.append(group.payload())
            self.current = Group()
        self.since = time.monotonic()

    def full(self) -> bool:
        """Whether the checkpoint being filled holds as many samples as may wait."""
        return len(self.current.values) >= PENDING_SAMPLES

    def at_bound(self) -> bool:
        """Whether the chunks pending hold as many samples as may wait: no more run
        before some are checkpointed."""
        held = sum(samples for _, _, samples in self.spans) + len(self.current.values)
        return held >= PENDING_SAMPLES

    def held(self) -> tuple[int, int] | None:
        """The first and last chunk pending, or None."""
        current = self.current
        spans = [*self.spans, *([(current.first, current.last, 0)] if current.means else [])]
        return (spans[0][0], spans[-1][1]) if spans else None

    def chunks(self) -> int:
        span = self.held()
        return span[1] - span[0] + 1 if span else 0

    def clear(self) -> None:
        self.due.clear()
        self.spans.clear()
        self.current = Group()


def commit_due(
    pending: Pending,
    stop: Callable[[], bool],
    block: Callable[[Wait], Interrupted] | None = None,
) -> None:
    """The checkpoints due, in order, while the database file is free. Where another
    process holds it, they stay due and the run goes on, the wait shown; with `block`
    (the line of a stop) it waits here for the file, running no chunk, until a stop ends
    the wait. A checkpoint that fails otherwise ends the run, and nothing pending after
    it is checkpointed: the run has no gap."""
    while pending.due:
        now = time.monotonic()
        if pending.wait is not None and block is None and now - pending.looked < PAUSE:
            return  # looked a moment ago: a few more chunks run first
        pending.looked = now
        pid = holder(pending.db_path)
        if pid is None:
            try:
                checkpoint(pending)
                continue
            except FileHeld:
                pid = holder(pending.db_path) or 0
        started = pending.wait is None
        if started:
            pending.wait = Wait(pending.db_path, pid)
        wait = pending.wait
        wait.pid, wait.pending = pid, pending.chunks()
        show(wait, started)
        if block is None:
            return
        pause_while_held(wait, block, stop=stop)
    if pending.wait is not None:
        pending.wait = None
        show(None)


def checkpoint(pending: Pending) -> None:
    """The first checkpoint due: its chunks' samples and one state row. Tried once but
    where another process holds the file: a failed checkpoint leaves nothing pending to
    try again."""
    state = pending.due[0]
    first, last, _ = pending.spans[0]
    where = chunks_text(first, last)
    written = WRITTEN_BEFORE[CHECKPOINT_OP] if first == last else CHECKPOINT_OF_SEVERAL
    try:
        run_op(CHECKPOINT_OP, state, where, written)
    except FileHeld:
        raise
    except RunFailed as failure:
        held = pending.held()
        pending.clear()
        if held is not None and held[1] != last:
            written = not_checkpointed((first, held[1]))
        raise RunFailed(failure.reason, written) from None
    pending.due.popleft()
    pending.spans.popleft()
    if pending.watch is not None:
        pending.watch.checkpointed(last, state[POSITION_KEY])


def chunks_text(first: int, last: int) -> str:
    return f"chunk {first}" if first == last else f"chunks {first}-{last}"


def not_checkpointed(held: tuple[int, int] | None) -> str:
    """What of the chunks `held` (the first and last) was written: their CSV rows."""
    assert held is not None
    if held[0] == held[1]:
        return f"the CSV row of chunk {held[0]} was written, its checkpoint was not"
    return f"the CSV rows of {chunks_text(*held)} were written, their checkpoint was not"


def stopped_waiting(stream: Stream, number: int, pending: Pending) -> Callable[[Wait], Interrupted]:
    """The line of a stop while the checkpoints due wait for the file, after chunk
    `number`: what it waited for, and what of the chunks pending was written."""

    def line(wait: Wait) -> Interrupted:
        return stopped(
            wait,
            f"{not_checkpointed(pending.held())}{GO_ON}",
            f"stopped after chunk {number} of run {stream.run_id}",
        )

    return line


def with_pending_checkpointed(
    failure: RunFailed, pending: Pending, stop: Callable[[], bool]
) -> RunFailed:
    """A failed op's line, once the chunks before the failed one are checkpointed; where
    that fails too, the line says so."""
    held = pending.held()
    if held is None:
        return failure
    pending.close()
    before = (
        f"the CSV rows of {chunks_text(*held)} before it were written, their checkpoint was not"
    )

    def ended(wait: Wait) -> Interrupted:
        return stopped(wait, f"{failure.written}; {before}", failure.reason)

    try:
        commit_due(pending, stop, block=ended)
    except RunFailed as also:
        return RunFailed(failure.reason, f"{failure.written}; {before} ({also.reason})")
    return failure


def stopped_line(stream: Stream, done: int) -> str:
    if done == 0 and stream.first == 1:
        return f"stopped before the first chunk of run {stream.run_id}: nothing was written"
    last = stream.first + done - 1
    return f"stopped after chunk {last} of run {stream.run_id}: go on with --append"


def run_chunk_ops(
    stream: Stream,
    chunk: list[float],
    number: int,
    paths: tuple[Path, Path],
    fifo_id: str,
    payload: dict,
    written: Written | None = None,
) -> None:
    """One chunk through the window, the average and the CSV row; `payload` then holds
    what its checkpoint stores of it. A row that `written` holds is not written again."""
    db_path, csv_path = paths
    payload.clear()
    payload.update(
        run_id=stream.run_id,
        step=STEP,
        duckdb_path=str(db_path),
        sample_id=number,
        fifoId=fifo_id,
        windowSize=stream.window,
        averageMethod=stream.method,
        csvPath=str(csv_path),
        sampleChunk=chunk,
    )
    where = f"chunk {number}"
    for op in ("fifo_window_buffer", "average"):
        run_op(op, payload, where, WRITTEN_BEFORE[op])
    # The row csv_sink writes: enough to tell runs and chunks in one file apart.
    row = (
        stream.run_id,
        number,
        len(chunk),
        len(payload["window"]),
        stream.method,
        payload["mean"],
        payload["standardError"],
    )
    payload["data"] = dict(zip(CSV_COLUMNS, row, strict=True))
    if not written or row_to_write(written, number, row, where):
        run_op("csv_sink", payload, where, WRITTEN_BEFORE["csv_sink"])
    # The state row keeps the step's settings and results, not its samples, nor the
    # window's name, which is the attempt's and not the run's, nor what csv_sink says,
    # which a chunk whose row was already there has not run.
    del payload["sampleChunk"], payload["window"], payload["data"], payload["fifoId"]
    payload.pop("status", None)


def summarise(stream: Stream, db_path: Path, outcome: Outcome) -> None:
    data_table = samples_table(stream.run_id)
    step = {"duckdb_path": str(db_path), "data_table": data_table}
    written = f"all {plural(outcome.chunks, 'chunk')} were written, the summary tables were not"
    with connect(db_path, written=written) as connection:
        ranges = summary_ranges(connection, data_table, stream.chunk_size)
    steps = summary_steps(stream.run_id, stream.chunk_size, data_table, ranges)
    for key, (out_table, sql) in zip(("per chunk", "whole run"), steps, strict=True):
        step.update(sql=sql, out_table=out_table)
        run_database_op(SQL_OP, step, f"summary {out_table}", written, GO_ON)
        outcome.tables[key] = step["data_table"]
        written = f"all chunks and {outcome.tables['per chunk']} were written, {out_table} was not"
