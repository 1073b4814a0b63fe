"""The CSV rows of checkpointed chunks that a power loss took from stats.csv, written
again from what the checkpoints stored. A chunk's row is written before its
checkpoint but not synced (a sync per checkpoint would add a disk round trip to
each checkpoint, which a slow disk makes dear; this costs only the --append after
a loss): after a power loss the file may end before the rows of
chunks that the database holds, and --append, going on after those chunks, would
never write them. The system keeps a file's appended bytes in order, so the rows
lost are those after the run's last row in the file: each is what its chunk's
checkpoint says (its samples, its window mean and standard error, the run's
settings)."""

import json
from collections.abc import Iterator
from pathlib import Path

from quorvel._database import PIPELINE_STATE, sql_literal

from .pipeline import CSV_COLUMNS, run_op
from .plan import Stream
from .resume import StoredRun
from .run_record import CHUNK_MEANS_KEY
from .run_tables import STEP
from .sample_places import chunk_of
from .stored import connect
from .written import last_written


def write_lost_rows(
    csv_path: Path, db_path: Path, stream: Stream, stored: StoredRun | None
) -> None:
    """Appends the rows of the stored run's checkpointed chunks after its last row in
    `csv_path`, as the chunks wrote them. Only a run whose rows end before its last
    checkpointed chunk reads its checkpoints; it holds one row at a time."""
    if stored is None or stored.settings is None:
        return
    last = last_written(csv_path, stream.run_id)
    if last >= stored.last:
        return
    for row in lost_rows(db_path, stored, last):
        payload = {"data": dict(zip(CSV_COLUMNS, row, strict=True)), "csvPath": str(csv_path)}
        run_op("csv_sink", payload, f"chunk {row[1]}", "nothing of this run was written")


def lost_rows(db_path: Path, stored: StoredRun, last: int) -> Iterator[tuple]:
    """The rows of the chunks after `last`, in order, from their checkpoints: the
    state rows from the one that covers chunk last + 1 (found from the newest back),
    beside each chunk's samples."""
    settings = stored.settings
    chunk = chunk_of(settings["chunk_size"])
    run = f"run_id = {sql_literal(stored.run_id)} AND step = {sql_literal(STEP)}"
    with connect(db_path) as connection, connection.cursor() as sizes:
        newest_first = connection.execute(
            f"SELECT rowid, payload_json FROM {PIPELINE_STATE} WHERE {run} ORDER BY rowid DESC"
        )
        first = None
        while (row := newest_first.fetchone()) is not None:
            first = row[0]
            if json.loads(row[1])["sample_id"] <= last + 1:
                break
        (samples,) = connection.execute(
            f'SELECT count(*) FROM "{stored.data_table}" WHERE {chunk} <= {int(last)}'
        ).fetchone()
        sizes.execute(
            f'SELECT {chunk} AS chunk, count(*) FROM "{stored.data_table}" '
            f"WHERE {chunk} > {int(last)} GROUP BY ALL ORDER BY chunk"
        )
        states = connection.execute(
            f"SELECT payload_json FROM {PIPELINE_STATE} WHERE {run} AND rowid >= {int(first)} "
            "ORDER BY rowid"
        )
        while (row := states.fetchone()) is not None:
            state = json.loads(row[0])
            covered = state.get(CHUNK_MEANS_KEY) or [[state["mean"], state["se"]]]
            for number, (mean, se) in enumerate(covered, start=state["sample_id"]):
                if number <= last:
                    continue
                size_of, size = sizes.fetchone()
                assert size_of == number, "each checkpointed chunk has its samples"
                samples += size
                window = min(settings["window"], samples)
                yield stored.run_id, number, size, window, settings["method"], mean, se
