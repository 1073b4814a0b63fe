"""The database as the demo reads and writes it itself: its own connections, which wait
their turn while another process holds the file, as the ops do, and what the file holds
of a run."""

import bisect
import contextlib
import json
import operator
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import NoReturn

import duckdb

from quorvel._database import PIPELINE_STATE, sql_literal

from ..errors import DemoError, FileHeld, RunFailed
from ..report import plots
from ..report.outcome import Outcome
from .database_waits import LOCK_CONFLICT, when_free
from .run_record import CHUNK_MEANS_KEY, SETTINGS_KEY
from .run_tables import STEP, chunks_table, samples_table
from .sample_places import chunk_of

# DuckDB's buffer takes up to 80% of the machine's memory by default; the demo's own
# reads are of a few aggregates and rows, and spill to disk beyond this.
CONFIG = {"memory_limit": "256MB"}


def locked_by_another(error: duckdb.Error) -> bool:
    return isinstance(error, duckdb.IOException) and LOCK_CONFLICT in str(error)


@contextlib.contextmanager
def connect(
    db_path: Path, read_only: bool = True, written: str | None = None, waited: str | None = None
) -> Iterator[duckdb.DuckDBPyConnection]:
    """A connection to the database file, once no other process holds it against this
    one (a writer, or to write, a reader too), however long that takes: a stop ends the
    wait, with a line that says what was written (`waited`, else `written`). Its
    failures are DemoErrors; after a run has written (`written` says what), RunFailed."""

    def attempt() -> duckdb.DuckDBPyConnection:
        try:
            return duckdb.connect(str(db_path), read_only=read_only, config=CONFIG)
        except duckdb.Error as error:
            if locked_by_another(error):
                raise FileHeld(str(error), "") from None
            failed(f"cannot open {db_path}: {error}", written)
        except RuntimeError as error:
            raise_interrupt(error)

    said = waited or written or "nothing was written"
    connection = when_free(attempt, db_path, said, write=not read_only)
    with connection:
        try:
            if not read_only:
                leave_folds_to_the_ops(connection)
            yield connection
        except duckdb.Error as error:
            failed(f"cannot read {db_path}: {error}", written)
        except RuntimeError as error:
            raise_interrupt(error)


def leave_folds_to_the_ops(connection: duckdb.DuckDBPyConnection) -> None:
    """A fold by the duckdb package rewrites in place a block that the file's newest
    header needs, and a kill in the middle loses the whole file; the ops' folds never
    do. So this connection folds neither when it closes nor at a commit that takes the
    WAL past DuckDB's threshold: its commits stay in the WAL, which every reader
    replays, until an op folds them."""
    connection.execute("PRAGMA disable_checkpoint_on_shutdown")
    connection.execute("SET checkpoint_threshold = '1000 TB'")


def raise_interrupt(error: RuntimeError) -> NoReturn:
    """Ctrl-C during a query: DuckDB ends the query and raises a RuntimeError instead."""
    if isinstance(error.__cause__ or error.__context__, KeyboardInterrupt):
        raise KeyboardInterrupt from None
    raise error


def failed(reason: str, written: str | None) -> NoReturn:
    if written is None:
        raise DemoError(reason) from None
    raise RunFailed(reason, written) from None


# What the plot and the summaries take of a state row, which DuckDB parses: a
# checkpoint of several chunks holds each one's mean and standard error, one of a
# single chunk only its own.
STATE_SHAPE = json.dumps(
    {
        "sample_id": "BIGINT",
        "mean": "DOUBLE",
        "se": "DOUBLE",
        CHUNK_MEANS_KEY: "DOUBLE[][]",
        SETTINGS_KEY: {"chunk_size": "BIGINT"},
    }
)


def states_sql(run_id: str) -> str:
    """SQL: the run's state rows as DuckDB parses them. Values are written into the SQL
    as literals: a query with parameters makes DuckDB import pandas, which the demo
    needs nowhere else (a second and 100 MiB)."""
    return (
        f"SELECT unnest(from_json(payload_json, '{STATE_SHAPE}')) FROM {PIPELINE_STATE} "
        f"WHERE run_id = {sql_literal(run_id)} AND step = {sql_literal(STEP)}"
    )


def whole_numbers(values: Sequence[int]) -> str:
    """SQL: a list literal of whole numbers."""
    return "[" + ", ".join(str(int(value)) for value in values) + "]::BIGINT[]"


def stops_sql(connection: duckdb.DuckDBPyConnection, run_id: str) -> str:
    """SQL: each chunk of the run with the number of samples up to its end, and its
    least and greatest sample. From the summary per chunk, a row per chunk, where it
    covers the run (the summaries are made before anything reads it back); else from
    the samples, for a run stored before the view and summaries were."""
    summary, data_table = chunks_table(run_id), samples_table(run_id)
    stored = connection.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database() "
        f"AND lower(table_name) = lower({sql_literal(summary)})"
    ).fetchone() != (0,)
    if stored and connection.execute(
        f'SELECT (SELECT sum(samples) FROM "{summary}") = (SELECT count(*) FROM "{data_table}")'
    ).fetchone() == (True,):
        rows = f'SELECT chunk, samples, min AS low, max AS high FROM "{summary}"'
    else:
        chunk = chunk_of(stored_chunk_size(connection, run_id))
        rows = (
            f"SELECT {chunk} AS chunk, count(*) AS samples, min(value) AS low, "
            f'max(value) AS high FROM "{data_table}" GROUP BY {chunk}'
        )
    return (
        "SELECT chunk, (sum(samples) OVER (ORDER BY chunk))::BIGINT AS stop, low, high "
        f"FROM ({rows})"
    )


# Of a run of more chunks than this many per bin of the samples (about half a pixel
# column each), the lines of the means and of the standard errors go through, in each
# bin, its first and last chunk and those of its least and greatest of each, which draw
# the same lines. Of equal ones the first is kept: the plot is the same each time.
THINNED_PER_BIN = 6
# Rows asked of DuckDB at a time, and a state row's chunks parsed at a time: what the
# report holds does not grow with the run.
BATCH = 10_000


def chunk_points(
    connection: duckdb.DuckDBPyConnection, run_id: str
) -> Iterator[tuple[int, int, float, float]]:
    """Each chunk of the run in order: its number, the samples up to its end, and the
    window mean and standard error after it, from the state rows, each holding the
    means of the chunks it covers."""
    stops = connection.cursor()
    stops.execute(f"SELECT chunk, stop FROM ({stops_sql(connection, run_id)}) ORDER BY chunk")
    states = stored_states(connection, run_id)
    means: dict[int, list[float]] = {}
    while batch := stops.fetchmany(BATCH):
        for chunk, stop in batch:
            while chunk not in means:
                state = next(states, None)
                if state is None:
                    return
                pairs = state.get(CHUNK_MEANS_KEY) or [[state["mean"], state["se"]]]
                if not state["sample_id"] <= chunk < state["sample_id"] + len(pairs):
                    raise DemoError(f"the state rows of run {run_id} are not in chunk order")
                means = dict(enumerate(pairs, start=state["sample_id"]))
            mean, standard_error = means[chunk]
            yield chunk, stop, mean, standard_error


# The state rows read at once: about this many bytes of their JSON.
STATE_BYTES = 1 << 22


def stored_states(connection: duckdb.DuckDBPyConnection, run_id: str) -> Iterator[dict]:
    """The run's state rows, parsed, a few at a time, in the order its checkpoints
    stored them, which is the order of their chunks (a merge copies them in it): a sort
    by their sample ids would parse every one of them at once, a long run's in more
    memory than the run took."""
    of_run = f"run_id = {sql_literal(run_id)} AND step = {sql_literal(STEP)}"
    places = connection.cursor()
    places.execute(
        f"SELECT rowid, strlen(payload_json) FROM {PIPELINE_STATE} WHERE {of_run} ORDER BY rowid"
    )
    rowids, held = [], 0
    while batch := places.fetchmany(BATCH):
        for rowid, size in batch:
            rowids.append(rowid)
            held += size
            if held >= STATE_BYTES:
                yield from states_of(connection, of_run, rowids)
                rowids, held = [], 0
    yield from states_of(connection, of_run, rowids)


def states_of(
    connection: duckdb.DuckDBPyConnection, of_run: str, rowids: list[int]
) -> Iterator[dict]:
    """The state rows of these row ids, parsed, in their order. They are read as a range
    of row ids, which a run's rows, stored in the order of their chunks, fill."""
    if not rowids:
        return
    wanted = set(rowids)
    rows = connection.execute(
        f"SELECT rowid, payload_json FROM {PIPELINE_STATE} "
        f"WHERE rowid BETWEEN {min(rowids)} AND {max(rowids)} AND {of_run}"
    )
    payloads = {}
    while batch := rows.fetchmany(BATCH):
        payloads.update((rowid, payload) for rowid, payload in batch if rowid in wanted)
    for rowid in rowids:
        yield json.loads(payloads[rowid])


# What a bin keeps besides its first and last chunk: the least and greatest mean
# (the third field of a point) and standard error (the fourth), each where first seen.
EXTREMES = ((2, operator.lt), (2, operator.gt), (3, operator.lt), (3, operator.gt))


def kept_points(
    points: Iterator[tuple[int, int, float, float]], samples: int, thinned: bool
) -> list[tuple[int, int, float, float]]:
    """`points` in order, or where `thinned` only those that draw the same lines: in
    each bin of the samples, the first and last chunk and those of the least and
    greatest mean and standard error."""
    if not thinned:
        return list(points)
    edges = plots.bin_edges(samples)
    bins: dict[int, list] = {}
    for point in points:
        held = bins.setdefault(bisect.bisect_right(edges, point[1] - 1) - 1, [point] * 6)
        held[1] = point
        for slot, (field, better) in enumerate(EXTREMES, start=2):
            if better(point[field], held[slot][field]):
                held[slot] = point
    return sorted({point for held in bins.values() for point in held})


def in_bins(rows: str, samples: int, edges: list[int]) -> str:
    """SQL: the rows of `rows`, each at a `place` of the run from 0, with the `bin` of
    that place among the bins between `edges`. The bin of the exact
    edges i * samples // bins is off by one at most, where numpy rounded an edge down."""
    starts = whole_numbers(edges[:-1])
    return (
        "SELECT guess + (place >= bin_stop)::BIGINT - (place < bin_start)::BIGINT AS bin, * "
        f"FROM (SELECT *, place * {len(edges) - 1} // {int(samples)} AS guess FROM ({rows})) "
        f"JOIN (SELECT generate_subscripts({starts}, 1) - 1 AS guess, "
        f"unnest({starts}) AS bin_start, unnest({whole_numbers(edges[1:])}) AS bin_stop) "
        "USING (guess)"
    )


def stored_chunk_size(connection: duckdb.DuckDBPyConnection, run_id: str) -> int | None:
    """The chunk size that the run's last checkpoint stored; None for a run stored before
    it was, or with no state rows."""
    row = connection.execute(
        f"SELECT {SETTINGS_KEY}['chunk_size'] FROM ({states_sql(run_id)}) "
        "ORDER BY sample_id DESC LIMIT 1"
    ).fetchone()
    return row[0] if row else None


def stored_means(connection: duckdb.DuckDBPyConnection, run_id: str) -> Outcome:
    """A run's windowed means as the database holds them, earlier invocations
    included, without its samples: what a plot of many streams needs. Of a run of many
    chunks, only those that draw the same lines at the plot's resolution."""
    count, samples = connection.execute(
        f"SELECT count(*), coalesce(max(stop), 0) FROM ({stops_sql(connection, run_id)})"
    ).fetchone()
    points = kept_points(
        chunk_points(connection, run_id), samples, count > THINNED_PER_BIN * plots.SAMPLE_BINS
    )
    return Outcome(
        count,
        samples,
        [mean for _, _, mean, _ in points],
        [standard_error for _, _, _, standard_error in points],
        [stop for _, stop, _, _ in points],
        [],
        {"samples": samples_table(run_id)},
    )


def sample_bins(
    connection: duckdb.DuckDBPyConnection, run_id: str, samples: int, chunks: int
) -> list[tuple[int, float, float]]:
    """The run's samples in the bins of the plot, in order: each bin's stop (the number
    of its last sample), least and greatest sample. A run of more chunks than bins has
    its bins made of whole chunks, from each chunk's least and greatest, which the
    summary per chunk holds: nothing then reads the samples, however many. Else a
    sample's place in the run is its place in its checkpoint after the samples of the
    checkpoints before."""
    if chunks >= plots.SAMPLE_BINS and samples > 2 * plots.SAMPLE_BINS:
        places = f"SELECT stop - 1 AS place, low, high FROM ({stops_sql(connection, run_id)})"
    else:
        data_table = samples_table(run_id)
        places = (
            f"WITH calls AS (SELECT sample_id, (sum(count(*)) OVER (ORDER BY sample_id) "
            f'- count(*))::BIGINT AS first FROM "{data_table}" GROUP BY sample_id) '
            "SELECT first + idx AS place, value AS low, value AS high "
            f'FROM "{data_table}" JOIN calls USING (sample_id)'
        )
    return connection.execute(
        "SELECT max(place) + 1, min(low), max(high) "
        f"FROM ({in_bins(places, samples, plots.bin_edges(samples))}) GROUP BY bin ORDER BY bin"
    ).fetchall()


def stored_outcome(connection: duckdb.DuckDBPyConnection, run_id: str) -> Outcome:
    """A run's windowed means, and its samples in the bins of the plot, as the database
    holds them: DuckDB's aggregates, never the samples themselves where they are many."""
    outcome = stored_means(connection, run_id)
    outcome.bins = sample_bins(connection, run_id, outcome.samples, outcome.chunks)
    return outcome


def row_counts(connection: duckdb.DuckDBPyConnection, tables: Sequence[str]) -> dict[str, int]:
    names = [*tables, PIPELINE_STATE]
    return {
        name: connection.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0] for name in names
    }


def state_rows(connection: duckdb.DuckDBPyConnection, run_ids: Sequence[str]) -> int:
    """pipeline_state rows of these runs: the table holds every run in the file."""
    names = ", ".join(map(sql_literal, run_ids))
    return connection.execute(
        f"SELECT count(*) FROM {PIPELINE_STATE} WHERE list_contains([{names}]::TEXT[], run_id)"
    ).fetchone()[0]
