"""The streams' results into the output folder: each published whole under
<out>/streams/, then merged in stream order into <out>/stats.csv and
<out>/quorvel.duckdb."""

import csv
import errno
import json
import os
import shutil
from collections.abc import Callable
from pathlib import Path

import duckdb

from quorvel._database import PIPELINE_STATE, PIPELINE_STATE_DDL, SQL_OP, sql_literal

from ..errors import DemoError, MergeFailed, RunFailed
from ..run import stored
from ..run.pipeline import output_paths, run_op
from ..run.run_record import PLANS_DDL, PLANS_TABLE, SETTINGS_KEY
from ..run.run_tables import folded, samples_table
from ..run.sample_places import summary_ranges, summary_steps
from ..run.stored import connect
from ..run.written import row_to_write, written_rows
from .stream_task import NOT_MERGED, StreamResult


def publish(streams_dir: Path, folder: str, token: str, result: StreamResult) -> None:
    """A stream's files under streams_dir/folder, which appears whole or not at all."""
    staging = streams_dir / f".{folder}.{token}.tmp"
    staging.mkdir()
    try:
        for name, data in result.files.items():
            with open(staging / name, "xb") as file:
                file.write(data)
                os.fsync(file.fileno())
        os.rename(staging, streams_dir / folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def publisher(streams_dir: Path, token: str):  # noqa: ANN201  (what run_tasks calls)
    def publish_one(stream, result: StreamResult) -> str | None:  # noqa: ANN001
        try:
            publish(streams_dir, stream.folder, token, result)
        except OSError as error:
            reason = error.strerror or str(error)
            if error.errno in (errno.ENOTEMPTY, errno.EEXIST):
                reason = "a folder of that name appeared meanwhile"
            return f"publishing it in {streams_dir / stream.folder} failed: {reason}; {NOT_MERGED}"
        return None

    return publish_one


def merge_database(
    db_path: Path, stream_db: Path, run_id: str, out: Path, rows: Callable[[], None]
) -> None:
    """One stream's tables into the merged database, in one transaction, which commits
    after `rows` has appended the stream's CSV rows: a stop in between leaves rows that
    the next merge of the stream finds there. Its pipeline_state rows then name the
    merged files, as a run into `out` would."""
    data_table = samples_table(run_id)
    with connect(db_path, read_only=False) as connection:
        connection.execute(f"ATTACH {sql_literal(str(stream_db))} AS stream (READ_ONLY)")
        written, state = connection.execute(
            f"SELECT any_value(duckdb_path), any_value(payload_json) FROM stream.{PIPELINE_STATE}"
        ).fetchone()
        chunk_size = json.loads(state)[SETTINGS_KEY]["chunk_size"]
        attempt, merged = str(Path(written).parent), str(out)
        connection.execute("BEGIN TRANSACTION")
        present = connection.execute(
            "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database()"
        ).fetchall()
        if folded(data_table) in {folded(name) for (name,) in present}:
            connection.execute(f'INSERT INTO "{data_table}" SELECT * FROM stream."{data_table}"')
        else:
            connection.execute(
                f'CREATE TABLE "{data_table}" AS SELECT * FROM stream."{data_table}"'
            )
        connection.execute(PIPELINE_STATE_DDL)
        connection.execute(
            f"INSERT INTO {PIPELINE_STATE} SELECT run_id, step, "
            f"replace(duckdb_path, {sql_literal(attempt)}, {sql_literal(merged)}), data_table, "
            f"replace(payload_json, {sql_literal(json.dumps(attempt)[1:-1])}, "
            f"{sql_literal(json.dumps(merged)[1:-1])}) FROM stream.{PIPELINE_STATE} ORDER BY rowid"
        )
        connection.execute(PLANS_DDL)
        connection.execute(
            f"INSERT OR REPLACE INTO {PLANS_TABLE} BY NAME SELECT * FROM stream.{PLANS_TABLE}"
        )
        # Summarised over all its chunks (a run that goes on too), as a run into one
        # file is, with the view of its samples.
        in_table = data_table
        ranges = summary_ranges(connection, data_table, chunk_size)
        for out_table, sql in summary_steps(run_id, chunk_size, data_table, ranges):
            named = sql.replace("{in_table}", in_table).replace("{out_table}", out_table)
            connection.execute(named)
            in_table = out_table
        rows()
        connection.execute("COMMIT")
        connection.execute("DETACH stream")


def append_rows(csv_path: Path, stream_csv: Path, run_id: str, first: int) -> None:
    """A stream's rows into the merged CSV file, each through csv_sink, which appends
    under the lock of every appender of the file; a row already there is not
    appended again."""
    from quorvel import _corbelan  # noqa: F401  (importing registers the op)

    where = f"appending the rows of {stream_csv} to {csv_path}"
    written = written_rows(csv_path, run_id, first)
    with stream_csv.open(newline="", encoding="utf-8") as file:
        rows = csv.reader(file)
        header = next(rows)
        for count, row in enumerate(rows):
            chunk = f"{where}: chunk {row[1]}"
            if not row_to_write(written, int(row[1]), tuple(row), chunk):
                continue
            payload = {"csvPath": str(csv_path), "data": dict(zip(header, row, strict=True))}
            run_op("csv_sink", payload, where, f"{count:,} of its rows were appended")


def merge_stream(
    db_path: Path, csv_path: Path, folder: Path, run_id: str, out: Path, first: int = 1
) -> None:
    stream_csv, stream_db = output_paths(folder)
    appended = []

    def rows() -> None:
        append_rows(csv_path, stream_csv, run_id, first)
        appended.append(True)

    try:
        merge_database(db_path, stream_db, run_id, out, rows)
    except (RunFailed, OSError, csv.Error) as error:
        raise MergeFailed(
            f"{error}; its tables were not merged, its folder stays: go on with --append"
        ) from None
    except (DemoError, duckdb.Error) as error:
        done = "its rows were appended to" if appended else "nothing of this stream was merged"
        raise MergeFailed(
            f"merging {stream_db} into {db_path} failed: {error}; {done}, its folder stays"
        ) from None


def fold_wal(db_path: Path) -> str | None:
    """The merged commits folded from the WAL into the file, so that the file alone
    holds every table: by the SQL op, whose folds a kill cannot spoil, since the demo's
    own connections never fold (stored.leave_folds_to_the_ops). Its CHECKPOINT adds no
    state row. Returns why it failed, or None."""
    wal = db_path.with_name(f"{db_path.name}.wal")
    try:
        if not wal.stat().st_size:
            return None
    except FileNotFoundError:
        return None
    step = {
        "duckdb_path": str(db_path),
        "data_table": PIPELINE_STATE,
        "out_table": PIPELINE_STATE,
        "sql": "CHECKPOINT",
        "duckdb_timeout": stored.WAIT_SECONDS,
    }
    written = "every stream merged is in its WAL, which the next merge folds"
    try:
        run_op(SQL_OP, step, f"folding {wal} into {db_path.name}", written)
    except RunFailed as failure:
        return str(failure)
    return None
