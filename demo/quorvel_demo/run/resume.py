"""A run as the database holds it, and how a command goes on with it. Each checkpoint
of a chunk stores, in its pipeline_state row and so in the transaction of the chunk's
samples, the run's settings ("run") and where the run stands after the chunk
("position"): a run stopped in any way goes on from there, with those settings."""

import json
from dataclasses import dataclass
from pathlib import Path

from quorvel._database import PIPELINE_STATE, sql_literal

from ..errors import DemoError
from ..text import plural
from .intervals import parse_interval
from .plan import Stream
from .run_record import PLANS_TABLE, POSITION_KEY, SETTINGS_KEY, file_position, input_setting
from .run_tables import STEP, folded, places_view, samples_table, summary_table
from .sample_places import chunk_of
from .stored import connect

# A stored setting, and the option that gives it.
OPTIONS = {"chunk_size": "--chunk-size", "window": "--window", "method": "--method"}


@dataclass
class StoredRun:
    """What the database holds of a run: its chunks, and the settings and position
    that its last checkpoint stored (None for a run stored before they were)."""

    run_id: str
    data_table: str
    last: int  # its chunks are 1 to last
    samples: int
    settings: dict | None
    plan: tuple[int | None, str | None] | None  # (its chunks in all, its interval)
    position: dict | None
    tail: list[float]
    summarised: bool  # its summary tables cover every chunk


def read_stored_run(db_path: Path, run_id: str, window: int) -> StoredRun | None:
    """The run whose tables `run_id` names, or None. `window`: how many of its last
    samples to read back, when its stored settings do not say."""
    if not db_path.exists():
        return None
    data_table = samples_table(run_id)
    with connect(db_path) as connection:
        tables = {
            folded(name)
            for (name,) in connection.execute(
                "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
                "UNION ALL SELECT view_name FROM duckdb_views() "
                "WHERE database_name = current_database()"
            ).fetchall()
        }
        if folded(data_table) not in tables:
            return None
        stored_id, state = run_id, None
        if PIPELINE_STATE in tables:
            stored_id = spelling(connection, run_id, data_table)
            row = connection.execute(
                f"SELECT payload_json FROM {PIPELINE_STATE} "
                f"WHERE run_id = {sql_literal(stored_id)} AND step = {sql_literal(STEP)} "
                "ORDER BY rowid DESC LIMIT 1"
            ).fetchone()
            state = json.loads(row[0]) if row else None
        settings = state.get(SETTINGS_KEY) if state else None
        last, samples, tail = stored_end(
            connection,
            data_table,
            settings["chunk_size"] if settings else None,
            settings["window"] if settings else window,
        )
        plan = None
        if PLANS_TABLE in tables:
            row = connection.execute(
                f"SELECT * FROM {PLANS_TABLE} WHERE run_id = {sql_literal(stored_id)}"
            ).fetchone()
            if row is not None:
                # A file stored before runs kept their interval has no column for it.
                columns = dict(zip([d[0] for d in connection.description], row, strict=True))
                plan = (columns["chunks"], columns.get("checkpoint_every"))
        run_table = summary_table(run_id)
        # A run summarised before its samples had a view is summarised again.
        kept = {folded(run_table), folded(places_view(run_id))}
        summarised = kept <= tables and connection.execute(
            f'SELECT count(*) FROM "{run_table}" WHERE chunks = {int(last)} '
            f"AND samples = {int(samples)}"
        ).fetchone() == (1,)
    return StoredRun(
        stored_id,
        data_table,
        last,
        samples,
        settings,
        plan,
        state.get(POSITION_KEY) if state else None,
        [value for (value,) in reversed(tail)],
        summarised,
    )


def stored_end(
    connection,  # noqa: ANN001
    data_table: str,
    chunk_size: int | None,
    window: int,
) -> tuple[int, int, list[tuple[float]]]:
    """The number of the run's last chunk, its samples, and the last `window` of them,
    newest first, read without the rest: DuckDB counts a table's rows from its row
    groups, and the bounds it keeps of each column find the last checkpoints, each step
    back twice as many chunks. A read of every sample would make each --append of a long
    run slower and larger in memory than the run itself."""
    samples, first, newest = connection.execute(
        f'SELECT count(*), min(sample_id), max(sample_id) FROM "{data_table}"'
    ).fetchone()
    if newest is None:
        return 0, samples, []
    (last,) = connection.execute(
        f'SELECT max({chunk_of(chunk_size)}) FROM "{data_table}" WHERE sample_id = {int(newest)}'
    ).fetchone()
    back = 1
    while (
        newest - back > first
        and connection.execute(
            f'SELECT count(*) FROM "{data_table}" WHERE sample_id >= {int(newest - back)}'
        ).fetchone()[0]
        < window
    ):
        back *= 2
    tail = connection.execute(
        f'SELECT value FROM "{data_table}" WHERE sample_id >= {int(newest - back)} '
        f"ORDER BY sample_id DESC, idx DESC LIMIT {int(window)}"
    ).fetchall()
    return last, samples, tail


def planned(db_path: Path, run_id: str) -> bool:
    """Whether the database holds the plan of `run_id`: a run stopped after its plan
    was stored and before its first checkpoint is one that --append goes on with."""
    if not db_path.exists():
        return False
    with connect(db_path) as connection:
        tables = connection.execute(
            "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
            f"AND table_name = {sql_literal(PLANS_TABLE)}"
        ).fetchall()
        return bool(tables) and connection.execute(
            f"SELECT count(*) FROM {PLANS_TABLE} WHERE run_id = {sql_literal(run_id)}"
        ).fetchone() != (0,)


def spelling(connection, run_id: str, data_table: str) -> str:  # noqa: ANN001
    """The run id under which the run's tables are stored: `run_id`, or another
    spelling that gives the same table names."""
    stored = [
        name
        for (name,) in connection.execute(
            f"SELECT DISTINCT run_id FROM {PIPELINE_STATE} WHERE step = {sql_literal(STEP)}"
        ).fetchall()
        if folded(samples_table(name)) == folded(data_table)
    ]
    return run_id if run_id in stored or not stored else stored[0]


def start_where_stored(
    stream: Stream, stored: StoredRun | None, append: bool, db_path: Path
) -> None:
    """Sets where `stream` starts: a new run at its first chunk; a stored run from where
    it stands, with its stored settings, which a setting given must match. Refuses
    before anything is written."""
    if stored is not None and stored.run_id != stream.run_id:
        raise DemoError(
            f"run {stream.run_id!r} is already in {db_path} as run {stored.run_id!r}: both "
            f"give the tables {stored.data_table} (a run id's characters other than letters, "
            "digits and _ become _, in any case): give another --run-id"
        )
    if stored is None:
        return
    if not append:
        raise DemoError(
            f"run {stream.run_id!r} is already in {db_path} ({plural(stored.last, 'chunk')} in "
            f"{stored.data_table}): give --append to add to it, or another --run-id"
        )
    if stored.settings is not None:
        take_stored_settings(stream, stored.settings)
    if stored.plan is not None and "chunks" not in stream.given:
        stream.chunks = stored.plan[0]
    if stored.plan is not None and stored.plan[1] and "checkpoint_every" not in stream.given:
        stream.checkpoint_every = parse_interval(stored.plan[1])
    if stream.chunks is not None and stream.chunks < stored.last:
        raise DemoError(
            f"--chunks {stream.chunks}: run {stream.run_id!r} already holds "
            f"{plural(stored.last, 'chunk')}; --chunks counts them all"
        )
    stream.first = stored.last + 1
    stream.start = stored.position["samples"] if stored.position else stored.samples
    stream.tail = stored.tail
    if stream.input is not None:
        if stored.position is None or "input_bytes" not in stored.position:
            raise DemoError(
                f"run {stream.run_id!r} was stored without where its input's reading stands: "
                "it cannot go on with --input"
            )
        stream.position = file_position(stored.position)


def take_stored_settings(stream: Stream, settings: dict) -> None:
    """Settings not given come from the stored run; one given must be the stored one."""
    for key, option in OPTIONS.items():
        if key in stream.given and getattr(stream, key) != settings[key]:
            refuse_other(stream, option, settings[key])
        setattr(stream, key, settings[key])
    stored_input = settings["input"]
    if "input" not in stream.given:
        stream.input = None if stored_input is None else Path(stored_input)
    elif stored_input is None or input_setting(stream.input) != stored_input:
        refuse_other(stream, "--input", stored_input)
    if "column" in stream.given and stream.column != settings["column"]:
        refuse_other(stream, "--column", settings["column"])
    stream.column = settings["column"]
    stored_missing = settings.get("missing", "stop")
    if "missing" in stream.given and stream.missing != stored_missing:
        refuse_other(stream, "--missing", stored_missing)
    stream.missing = stored_missing
    if stream.input is None:
        if "seed" in stream.given and stream.seed != settings["seed"]:
            refuse_other(stream, "--seed", settings["seed"] - stream.seed_offset)
        stream.seed = settings["seed"]


def refuse_other(stream: Stream, option: str, stored: object) -> None:
    if stored is None:
        said = f"without {option}: leave it out"
    else:
        said = f"with {option} {stored}: give that, or leave {option} out"
    raise DemoError(f"run {stream.run_id!r} was stored {said} (or give another --run-id)")
