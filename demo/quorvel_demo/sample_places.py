"""Where each stored sample stands in its run, whatever the checkpoint interval. A
checkpoint stores the samples of one or more whole chunks: the op gives each of its
rows `sample_id`, the number of the call's first chunk, and `idx`, the row's place
among the call's samples. Only a call's last chunk may be short (the end of an input
file), so a sample's chunk is sample_id + idx // chunk_size, and its place in the
chunk idx % chunk_size: the view samples_<run> gives both, the same for one
checkpoint per chunk and for one per minute. The summaries are made from it."""

from .run_tables import chunks_table, places_view, summary_table

# The two summaries of a run, chained: per chunk from the samples, then over the run.
# Their sums add in the order of the samples, whichever threads scan them and however
# the file lays them out: a run that stopped and went on sums as one that did not.
PER_CHUNK_SQL = (
    "CREATE OR REPLACE TABLE {out_table} AS "
    "SELECT chunk, count(*) AS samples, avg(value ORDER BY place) AS mean, "
    'min(value) AS min, max(value) AS max FROM "{view}" GROUP BY chunk ORDER BY chunk'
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


def summary_steps(run_id: str, chunk_size: int, data_table: str) -> list[tuple[str, str]]:
    """The summary tables of a run, each with the SQL that makes it from the one
    before ({in_table}, the data table first); the first makes the view too."""
    per_chunk = PER_CHUNK_SQL.replace("{view}", places_view(run_id))
    return [
        (chunks_table(run_id), f"{view_sql(run_id, chunk_size, data_table)}; {per_chunk}"),
        (summary_table(run_id), WHOLE_RUN_SQL),
    ]
