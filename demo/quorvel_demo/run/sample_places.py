"""Where each stored sample stands in its run, whatever the checkpoint interval. A
checkpoint stores the samples of one or more whole chunks: the op gives each of its
rows `sample_id`, the number of the call's first chunk, and `idx`, the row's place
among the call's samples. Only a call's last chunk may be short (the end of an input
file), so a sample's chunk is sample_id + idx // chunk_size, and its place in the
chunk idx % chunk_size: the view samples_<run> gives both, the same for one
checkpoint per chunk and for one per minute. The summaries are made from it."""

from .run_tables import chunks_table, places_view, summary_table

# The two summaries of a run, chained: per chunk from the samples, then over the run.
# Their sums add in the order of the samples: a run that stopped and went on sums as
# one that did not. A scan in one thread reads a table in the order of its rows, which
# is the order of the samples (each checkpoint appends them, in order), and adds each
# chunk's in that order while its table of groups holds them all: so the summaries run
# in one thread, and the chunks are summarised about RANGE_SAMPLES samples at a time,
# whole checkpoints or whole chunks of one, never more groups than fit. The buffer is
# bounded too, so that the summaries take the same memory for a run of any length.
RANGE_SAMPLES = 1 << 20
SUMMARY_SETTINGS = "SET memory_limit = '64MB'; SET threads = 1"
PER_CHUNK_DDL = (
    "CREATE OR REPLACE TABLE {out_table} "
    "(chunk BIGINT, samples BIGINT, mean DOUBLE, min DOUBLE, max DOUBLE)"
)
PER_CHUNK_SQL = (
    "INSERT INTO {out_table} SELECT {chunk} AS chunk, count(*), avg(value), "
    'min(value), max(value) FROM "{data_table}" WHERE {where} GROUP BY chunk ORDER BY chunk'
)
WHOLE_RUN_SQL = (
    "CREATE OR REPLACE TABLE {out_table} AS "
    "SELECT count(*) AS chunks, sum(samples) AS samples, "
    "sum(mean * samples ORDER BY chunk) / sum(samples) AS mean, min(min) AS min, "
    "max(max) AS max FROM {in_table}"
)


def chunk_of(chunk_size: int | None) -> str:
    """SQL: the chunk of a row of a run's data table. None: a run stored before its
    chunk size was, whose checkpoints each held one chunk."""
    if chunk_size is None:
        return "sample_id"
    return f"sample_id + idx // {int(chunk_size)}"


def view_sql(run_id: str, chunk_size: int, data_table: str) -> str:
    size = int(chunk_size)
    return (
        f'CREATE OR REPLACE VIEW "{places_view(run_id)}" AS SELECT '
        f"{chunk_of(size)} AS chunk, idx % {size} AS place, value "
        f'FROM "{data_table}" ORDER BY sample_id, idx'
    )


def summary_ranges(connection, data_table: str, chunk_size: int) -> list[str]:  # noqa: ANN001
    """SQL: the conditions of the ranges of samples that the summary per chunk takes at
    once, in order: checkpoints whose samples add up to about RANGE_SAMPLES, or a part
    of whole chunks of a larger one. Both DuckDB finds by the bounds it keeps of each
    column, without reading the rest."""
    calls = connection.execute(
        f'SELECT sample_id, count(*) FROM "{data_table}" GROUP BY sample_id ORDER BY sample_id'
    )
    step = max(RANGE_SAMPLES // chunk_size, 1) * chunk_size
    ranges, first, last, held = [], None, None, 0
    while batch := calls.fetchmany(10_000):
        for sample_id, samples in batch:
            if first is not None and held + samples > RANGE_SAMPLES:
                ranges.append(f"sample_id BETWEEN {first} AND {last}")
                first, held = None, 0
            if samples > RANGE_SAMPLES:
                ranges += [
                    f"sample_id = {sample_id} AND idx BETWEEN {start} AND {start + step - 1}"
                    for start in range(0, samples, step)
                ]
                continue
            first = sample_id if first is None else first
            last, held = sample_id, held + samples
    if first is not None:
        ranges.append(f"sample_id BETWEEN {first} AND {last}")
    return ranges


def summary_steps(
    run_id: str, chunk_size: int, data_table: str, ranges: list[str]
) -> list[tuple[str, str]]:
    """The summary tables of a run, each with the SQL that makes it from the one
    before ({in_table}, the data table first), the first from the samples a range at a
    time (summary_ranges); the first makes the view too."""
    per_chunk = [SUMMARY_SETTINGS, view_sql(run_id, chunk_size, data_table), PER_CHUNK_DDL]
    for where in ranges:
        per_chunk.append(
            PER_CHUNK_SQL.replace("{chunk}", chunk_of(chunk_size))
            .replace("{data_table}", data_table)
            .replace("{where}", where)
        )
    return [
        (chunks_table(run_id), "; ".join(per_chunk)),
        (summary_table(run_id), WHOLE_RUN_SQL),
    ]
