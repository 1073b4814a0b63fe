"""The streams' results into the output folder: each published whole under
<out>/streams/, then merged in stream order into <out>/stats.csv and
<out>/quorvel.duckdb, and its folder removed; at the end, the merge's commits folded
into the database file."""

import csv
import errno
import json
import os
import re
import shutil
import uuid
from collections.abc import Callable
from pathlib import Path

import duckdb

from quorvel._database import PIPELINE_STATE, PIPELINE_STATE_DDL, SQL_OP, sql_literal

from ..errors import DemoError, Interrupted, MergeFailed, RunFailed
from ..run.durable import sync_file
from ..run.pipeline import output_paths, run_database_op, run_op
from ..run.plan import Stream
from ..run.resume import read_stored_run
from ..run.run_record import PLANS_DDL, PLANS_TABLE, SETTINGS_KEY
from ..run.run_tables import folded, samples_table, tables_key
from ..run.sample_places import summary_ranges, summary_steps
from ..run.stored import connect
from ..run.written import row_to_write, written_rows
from .stream_task import NOT_MERGED, StreamResult


def publish(streams_dir: Path, stream: Stream, token: str, result: StreamResult) -> None:
    """A stream's files under streams_dir/<its folder>, which appears whole or not at
    all."""
    staging = hidden_folder(streams_dir, stream.run_id, token)
    make_folder(staging)
    try:
        for name, data in result.files.items():
            with open(staging / name, "xb") as file:
                file.write(data)
                os.fsync(file.fileno())
        os.rename(staging, streams_dir / stream.folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def make_folder(staging: Path) -> None:
    """Makes the staging folder, and streams_dir again where another run removed it,
    empty, meanwhile."""
    while True:
        staging.parent.mkdir(exist_ok=True)
        try:
            staging.mkdir()
            return
        except FileNotFoundError:
            continue


def publisher(streams_dir: Path, token: str):  # noqa: ANN201  (what run_tasks calls)
    def publish_one(stream, result: StreamResult) -> str | None:  # noqa: ANN001
        try:
            publish(streams_dir, stream, token, result)
        except OSError as error:
            reason = error.strerror or str(error)
            if error.errno in (errno.ENOTEMPTY, errno.EEXIST):
                reason = "a folder of that name appeared meanwhile"
            return f"publishing it in {streams_dir / stream.folder} failed: {reason}; {NOT_MERGED}"
        return None

    return publish_one


# A stream's folder while it is made or removed: named by the run's tables, whose lock
# the run holds, so that the next run of it can tell a killed run's leftover by its name
# (a key has no dot).
HIDDEN = re.compile(r"\.([a-z0-9_]+)\.[0-9a-f]{12}\.tmp")


def hidden_folder(streams_dir: Path, run_id: str, token: str) -> Path:
    return streams_dir / f".{tables_key(run_id)}.{token}.tmp"


def remove_folder(folder: Path, run_id: str) -> None:
    """A merged stream's folder, which no run needs any more: moved to a hidden name,
    then removed. A kill leaves it whole under its own name, or a hidden leftover; the
    next run of the stream removes either (remove_leftovers)."""
    hidden = hidden_folder(folder.parent, run_id, uuid.uuid4().hex[:12])
    try:
        os.rename(folder, hidden)
    except OSError:
        return  # it stays, merged, for the next run to remove
    shutil.rmtree(hidden, ignore_errors=True)


def remove_leftovers(streams_dir: Path, streams: list[Stream]) -> None:
    """What killed runs of these streams left under streams_dir: hidden folders, and the
    folders of streams that the database already holds, a kill having come after their
    merge's commit. `streams` start where the database stands, and their locks are held:
    no other process makes or merges their folders."""
    try:
        names = os.listdir(streams_dir)
    except FileNotFoundError:
        return
    keys = {tables_key(stream.run_id) for stream in streams}
    for name in names:
        hidden = HIDDEN.fullmatch(name)
        if hidden and hidden[1] in keys:
            shutil.rmtree(streams_dir / name, ignore_errors=True)
    for stream in streams:
        for name in names:
            first = folder_first(name, stream.run_id)
            if first is not None and first < stream.first and holds_run(streams_dir / name, stream):
                remove_folder(streams_dir / name, stream.run_id)


def folder_first(name: str, run_id: str) -> int | None:
    """The first chunk of the folder `name` of `run_id` (Stream.folder), or None."""
    if name == run_id:
        return 1
    rest = name.removeprefix(f"{run_id}+")
    return int(rest) if rest != name and rest.isascii() and rest.isdigit() else None


def holds_run(folder: Path, stream: Stream) -> bool:
    """Whether the folder holds the stream's run: the folder of a run "a+5" has the
    name of run a's from chunk 5 on."""
    _, stream_db = output_paths(folder)
    try:
        return read_stored_run(stream_db, stream.run_id, stream.window) is not None
    except DemoError:
        return False  # it cannot be read: left as it is


def merge_database(
    db_path: Path, stream_db: Path, run_id: str, out: Path, rows: Callable[[], None]
) -> None:
    """One stream's tables into the merged database, in one transaction, which commits
    after `rows` has appended the stream's CSV rows: a stop in between leaves rows that
    the next merge of the stream finds there. Its pipeline_state rows then name the
    merged files, as a run into `out` would."""
    data_table = samples_table(run_id)
    waited = "nothing of this stream was merged"
    with connect(db_path, read_only=False, waited=waited) as connection:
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
    """One published stream merged, then its folder removed: once its transaction has
    committed, the database holds it, and nothing needs the folder."""
    stream_csv, stream_db = output_paths(folder)
    appended = []

    def rows() -> None:
        append_rows(csv_path, stream_csv, run_id, first)
        # On disk before the commit: once the database holds the stream, no later run
        # writes its rows, and its folder goes.
        sync_file(csv_path)
        appended.append(True)

    try:
        merge_database(db_path, stream_db, run_id, out, rows)
    except Interrupted:
        raise
    except (RunFailed, OSError, csv.Error) as error:
        raise MergeFailed(
            f"{error}; its tables were not merged, its folder stays: go on with --append"
        ) from None
    except (DemoError, duckdb.Error) as error:
        done = "its rows were appended to" if appended else "nothing of this stream was merged"
        raise MergeFailed(
            f"merging {stream_db} into {db_path} failed: {error}; {done}, its folder stays"
        ) from None
    remove_folder(folder, run_id)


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
    }
    written = "every stream merged is in its WAL, which the next merge folds"
    try:
        run_database_op(SQL_OP, step, f"folding {wal} into {db_path.name}", written)
    except RunFailed as failure:
        return str(failure)
    return None
