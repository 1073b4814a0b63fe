"""One stream through the ops on the reference host: per chunk the window, the
average, the CSV row and the checkpoint; after the last, the two summaries."""

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

from quorvel._database import CHECKPOINT_OP, SQL_OP, table_name

from .errors import Interrupted, RunFailed
from .inputs import chunked
from .plan import Stream
from .run_record import (
    PLANS_TABLE,
    POSITION_KEY,
    SETTINGS_KEY,
    chunk_position,
    plan_sql,
    run_settings,
)
from .text import plural
from .written import Written, row_to_write

CSV_COLUMNS = ("run_id", "chunk", "samples", "window_samples", "method", "mean", "standard_error")

# What of a chunk is on disk when its op fails: the ops run in this order.
WRITTEN_BEFORE = {
    "fifo_window_buffer": "nothing of this chunk was written",
    "average": "nothing of this chunk was written",
    "csv_sink": "nothing of this chunk was written",
    CHECKPOINT_OP: "the CSV row of this chunk was written, its checkpoint was not",
}

# The two summaries of a run, chained: per chunk from the samples, then over the run.
# Their sums add in the order of the samples, whichever threads scan them and however
# the file lays them out: a run that stopped and went on sums as one that did not.
SUMMARIES = (
    (
        "chunks",
        "CREATE OR REPLACE TABLE {out_table} AS "
        "SELECT sample_id AS chunk, count(*) AS samples, avg(value ORDER BY idx) AS mean, "
        "min(value) AS min, max(value) AS max "
        "FROM {in_table} GROUP BY sample_id ORDER BY sample_id",
    ),
    (
        "run",
        "CREATE OR REPLACE TABLE {out_table} AS "
        "SELECT count(*) AS chunks, sum(samples) AS samples, "
        "sum(mean * samples ORDER BY chunk) / sum(samples) AS mean, min(min) AS min, "
        "max(max) AS max FROM {in_table}",
    ),
)


@dataclass
class Outcome:
    chunks: int
    samples: int
    means: list[float]
    standard_errors: list[float]
    chunk_ends: list[int]
    raw: Sequence[float]
    tables: dict[str, str]


def output_paths(out: Path) -> tuple[Path, Path]:
    """The CSV file and the database file of a run into `out`."""
    return out / "stats.csv", out / "quorvel.duckdb"


def run_op(op: str, payload: dict, where: str, written: str) -> None:
    """Runs one op; its failure stops the run with one line, in the op's own words."""
    import keldrin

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
    samples: Sequence[float],
    out: Path,
    progress: Callable[[int], None],
    fifo_id: str,
    stop: Callable[[], bool] = never,
    written: Written | None = None,
) -> Outcome:
    """The stream into `out`. `fifo_id` names a window no other run or attempt uses;
    `stop` is asked after each chunk whether to end there; `written`, the rows that
    stats.csv already holds of the chunks to run."""
    from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

    run_id = stream.run_id
    csv_path, db_path = output_paths(out)
    store_plan(stream, db_path)
    continue_window(stream, fifo_id)
    outcome = Outcome(0, 0, [], [], [], samples, {})
    payload: dict = {}
    settings = run_settings(stream)
    for done, chunk in enumerate(chunked(samples, stream.chunk_size), start=1):
        if stop():
            raise Interrupted(stopped_line(stream, done - 1))
        number = stream.first + done - 1
        end = stream.ends[done - 1] if stream.input is not None else None
        record = {
            SETTINGS_KEY: settings,
            POSITION_KEY: chunk_position(stream.start + outcome.samples + len(chunk), end),
        }
        run_chunk(
            stream, list(chunk), number, (db_path, csv_path), fifo_id, payload, record, written
        )
        outcome.chunks = done
        outcome.samples += len(chunk)
        outcome.means.append(payload["mean"])
        outcome.standard_errors.append(payload["se"])
        outcome.chunk_ends.append(outcome.samples)
        progress(done)
    outcome.tables["samples"] = payload["data_table"]
    summarise(run_id, db_path, payload["data_table"], outcome)
    return outcome


def stopped_line(stream: Stream, done: int) -> str:
    if done == 0 and stream.first == 1:
        return f"stopped before the first chunk of run {stream.run_id}: nothing was written"
    last = stream.first + done - 1
    return f"stopped after chunk {last} of run {stream.run_id}: go on with --append"


def run_chunk(
    stream: Stream,
    chunk: list[float],
    number: int,
    paths: tuple[Path, Path],
    fifo_id: str,
    payload: dict,
    record: dict,
    written: Written | None = None,
) -> None:
    """One chunk through the four ops; `payload` holds their results after. `record`
    goes into the checkpoint with them; a row that `written` holds is not written
    again."""
    db_path, csv_path = paths
    payload.clear()
    payload.update(
        run_id=stream.run_id,
        step="samples",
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
    payload.update(record)
    payload["values"] = chunk
    run_op(CHECKPOINT_OP, payload, where, WRITTEN_BEFORE[CHECKPOINT_OP])


def summarise(run_id: str, db_path: Path, data_table: str, outcome: Outcome) -> None:
    step = {"duckdb_path": str(db_path), "data_table": data_table}
    written = f"all {plural(outcome.chunks, 'chunk')} were written, the summary tables were not"
    for key, (prefix, sql) in zip(("per chunk", "whole run"), SUMMARIES, strict=True):
        out_table = table_name(prefix, run_id)
        step.update(sql=sql, out_table=out_table)
        run_op(SQL_OP, step, f"summary {out_table}", written)
        outcome.tables[key] = step["data_table"]
        written = f"all chunks and {outcome.tables['per chunk']} were written, {out_table} was not"
