"""One stream through the ops on the reference host: per chunk the window, the
average and the CSV row, at the stream's interval the checkpoint of the chunks since
the last; after the last chunk, the two summaries."""

import functools
import time
from array import array
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType

from quorvel._database import CHECKPOINT_OP, SQL_OP

from ..errors import DemoError, Interrupted, RunFailed
from ..report.outcome import Outcome
from ..sources import Chunk
from ..text import plural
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
        raise RunFailed(f"{where}: {op} failed: {message}", written) from None


def store_plan(stream: Stream, db_path: Path) -> None:
    """The run's number of chunks in all, as this invocation sets it."""
    step = {
        "duckdb_path": str(db_path),
        "data_table": PLANS_TABLE,
        "out_table": PLANS_TABLE,
        "sql": plan_sql(stream),
    }
    new = not db_path.exists()
    try:
        run_op(SQL_OP, step, f"before chunk {stream.first}", "nothing of it was written")
    except RunFailed:
        # Another demo into the same folder made the file meanwhile: the op then wrote
        # nothing, and the file is there to write into.
        if not (new and db_path.exists()):
            raise
        run_op(SQL_OP, step, f"before chunk {stream.first}", "nothing of it was written")


def continue_window(stream: Stream, fifo_id: str) -> None:
    """The window of a run that goes on starts with the run's stored samples."""
    if stream.tail:
        payload = {"fifoId": fifo_id, "windowSize": stream.window, "sampleChunk": stream.tail}
        run_op("fifo_window_buffer", payload, f"before chunk {stream.first}", "nothing was written")


def never() -> bool:
    return False


def run_pipeline(
    stream: Stream,
    chunks: Iterable[Chunk | None],
    out: Path,
    progress: Callable[[int, Chunk], None],
    fifo_id: str,
    stop: Callable[[], bool] = never,
    written: Written | None = None,
) -> Outcome:
    """The stream's chunks into `out`. `fifo_id` names a window no other run or attempt
    uses; `stop` is asked before each chunk whether to end there; `written`, the rows
    that stats.csv already holds of the chunks to run. The chunks since the last
    checkpoint are checkpointed at the stream's interval, and before the run ends in
    any way that leaves the ops able to: its end, `stop`, a failed op or an input that
    cannot be read on."""
    csv_path, db_path = output_paths(out)
    paths = (db_path, csv_path)
    store_plan(stream, db_path)
    continue_window(stream, fifo_id)
    outcome = Outcome(0, 0, [], [], [], [], {})
    payload: dict = {}
    settings = run_settings(stream)
    pending = Pending()
    number = stream.first - 1
    source = iter(chunks)
    try:
        while True:
            if stop():
                checkpoint(pending)
                raise Interrupted(stopped_line(stream, number - stream.first + 1))
            try:
                chunk = next(source, END)
            except DemoError as error:  # the input cannot be read on: a bad line, say
                raise RunFailed(str(error), unreadable(stream, number)) from None
            if chunk is END:
                break
            if chunk is None:  # the input has nothing new yet
                if stream.checkpoint_every.due(number, time.monotonic() - pending.since):
                    checkpoint(pending)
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
                checkpoint(pending)
            progress(outcome.chunks, chunk)
        checkpoint(pending)
    except RunFailed as failure:
        raise with_pending_checkpointed(failure, pending) from None
    outcome.tables["samples"] = samples_table(stream.run_id)
    summarise(stream, db_path, outcome)
    return outcome


# The end of a source, told apart from None, which says that it has nothing new yet.
END = Chunk([])


def unreadable(stream: Stream, number: int) -> str:
    """What of a run was written when its input cannot be read on."""
    if number < stream.first:
        return "no chunk of it was run: --append goes on from there"
    return f"chunk {number} and those before it were written: --append goes on after it"


@dataclass
class Pending:
    """The chunks run since the last checkpoint, in order: their samples, each one's
    window mean and standard error, and the payload and record of the last."""

    first: int = 0
    last: int = 0
    values: array = field(default_factory=lambda: array("d"))
    means: list[list[float]] = field(default_factory=list)
    state: dict = field(default_factory=dict)
    since: float = field(default_factory=time.monotonic)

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

    def full(self) -> bool:
        """Whether the chunks pending hold as many samples as may wait."""
        return len(self.values) >= PENDING_SAMPLES


def checkpoint(pending: Pending) -> None:
    """The pending chunks in one checkpoint: their samples, and one state row with the
    last chunk's results and position, and each chunk's window mean and standard
    error where it covers several."""
    if not pending.means:
        return
    state = pending.state
    state["sample_id"] = pending.first
    state[POSITION_KEY] = chunk_position(pending.samples, state[POSITION_KEY])
    if len(pending.means) > 1:
        state[CHUNK_MEANS_KEY] = pending.means
    state["values"] = pending.values
    where = chunks_text(pending.first, pending.last)
    written = WRITTEN_BEFORE[CHECKPOINT_OP]
    if pending.first != pending.last:
        written = CHECKPOINT_OF_SEVERAL
    # Tried once: a failed checkpoint leaves nothing pending to try again.
    pending.means, pending.values = [], array("d")
    run_op(CHECKPOINT_OP, state, where, written)
    pending.since = time.monotonic()


def chunks_text(first: int, last: int) -> str:
    return f"chunk {first}" if first == last else f"chunks {first}-{last}"


def with_pending_checkpointed(failure: RunFailed, pending: Pending) -> RunFailed:
    """A failed op's line, once the chunks before the failed one are checkpointed; where
    that fails too, the line says so."""
    if not pending.means:
        return failure
    held = chunks_text(pending.first, pending.last)
    try:
        checkpoint(pending)
    except RunFailed as also:
        return RunFailed(
            failure.reason,
            f"{failure.written}; the CSV rows of {held} before it were written, their "
            f"checkpoint was not ({also.reason})",
        )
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
        run_op(SQL_OP, step, f"summary {out_table}", written)
        outcome.tables[key] = step["data_table"]
        written = f"all chunks and {outcome.tables['per chunk']} were written, {out_table} was not"
