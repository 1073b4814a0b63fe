"""The tables of a run in its database, each named from the run id as the ops name
theirs (quorvel._database): its samples (the checkpoint op's data table of the step
"samples"), the view of each sample's chunk and place, and the two summaries. DuckDB
matches names in any case, so two run ids whose names fold to one share them."""

from quorvel._database import data_table_name, table_name

STEP = "samples"


def samples_table(run_id: str) -> str:
    return data_table_name(run_id, STEP)


def places_view(run_id: str) -> str:
    return table_name("samples", run_id)


def chunks_table(run_id: str) -> str:
    return table_name("chunks", run_id)


def summary_table(run_id: str) -> str:
    return table_name("run", run_id)


def folded(name: str) -> str:
    """The form in which DuckDB compares names."""
    return name.lower()


def tables_key(run_id: str) -> str:
    """What two run ids that share their tables have in common."""
    return folded(table_name(run_id))
