"""What a run's tables hold whatever its checkpoint interval."""

import json

from database_reads import quoted, reading
from demo_support import csv_rows, database

from quorvel._database import data_table_name


def with_views(out):
    """database(out), and every view of the file with its rows, in its own order."""
    tables = database(out)
    with reading(out / "quorvel.duckdb") as connection:
        names = connection.execute(
            "SELECT view_name FROM duckdb_views() WHERE NOT internal ORDER BY 1"
        ).fetchall()
        for (name,) in names:
            tables[name] = connection.execute(f"SELECT * FROM {quoted(name)}").fetchall()
    return tables


def checkpoint_free(tables):
    """The tables (database() gives them) as they are the same whatever the checkpoint
    interval: per run, each chunk's state (a state row holds the results of each chunk
    it covers), every chunk covered by exactly one state row whose sample_id starts its
    samples, and the samples as their view gives them; apart, the positions stored, by
    run and the chunk they follow."""
    tables = dict(tables)
    # A run's plan keeps its interval, which is all that differs.
    tables["demo_runs"] = [row[:2] for row in tables.get("demo_runs", [])]
    runs = {}
    for row in tables.pop("pipeline_state"):
        runs.setdefault(row[0], []).append(json.loads(row[4]))
    positions = {}
    for run_id, states in runs.items():
        data = tables.pop(data_table_name(run_id, "samples"))
        assert sorted({row[2] for row in data}) == [state["sample_id"] for state in states]
        chunks = {}
        for state in states:
            means = state.pop("chunk_means", None) or [[state["mean"], state["se"]]]
            for chunk, (mean, se) in enumerate(means, start=state["sample_id"]):
                assert chunk not in chunks
                chunks[chunk] = (mean, se)
            assert [state["mean"], state["se"]] == means[-1]
            positions[run_id, chunk] = state.pop("position")
            del state["sample_id"], state["mean"], state["se"], state["standardError"]
            del state["stats"]
        assert list(chunks) == list(range(1, len(chunks) + 1))
        assert all(state == states[-1] for state in states)
        tables[f"chunk states of {run_id}"] = chunks
        tables[f"state of {run_id}"] = states[-1]
    return tables, positions


def assert_equal_runs(out, whole, rows=None):
    """The runs in `out` and `whole` are equal, whatever their checkpoint intervals and
    stops: the rows of stats.csv (`rows`: those of `out`, where a kill left lines cut
    short beside them), the samples views, the summaries and each chunk's window mean
    and standard error, bit for bit, and every position that both stored."""
    assert (rows if rows is not None else csv_rows(out)) == csv_rows(whole)
    (tables, positions), (whole_tables, whole_positions) = (
        checkpoint_free(with_views(folder)) for folder in (out, whole)
    )
    assert tables == whole_tables
    both = positions.keys() & whole_positions.keys()
    assert {key: positions[key] for key in both} == {key: whole_positions[key] for key in both}
