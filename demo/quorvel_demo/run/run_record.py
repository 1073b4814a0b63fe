"""What the database keeps of a run beside its samples. A chunk's checkpoint stores,
beside the op's own keys in its pipeline_state row, the run's settings ("run") and
where the run stands after the chunk ("position"): they commit with the chunk's
samples, in one transaction. A checkpoint of several chunks (--checkpoint-every) stores
the last one's results and position, and each one's mean and standard error
("chunk_means"). The run's plan, its number of chunks in all, is a row
of the table demo_runs, stored before the chunks of each invocation that sets it."""

from pathlib import Path

from quorvel._database import sql_literal

from ..sources.positions import FilePosition, Reached, finished
from ..sources.text_input import PIPE
from .plan import Stream

SETTINGS_KEY = "run"
POSITION_KEY = "position"
# A checkpoint of several chunks: each one's window mean and standard error, in order.
CHUNK_MEANS_KEY = "chunk_means"
PLANS_TABLE = "demo_runs"

# The plan of a run: its chunks in all (NULL: all of an input, as it grows), and its
# checkpoint interval (NULL in a file stored before runs kept theirs).
PLANS_DDL = (
    f"CREATE TABLE IF NOT EXISTS {PLANS_TABLE} (run_id TEXT PRIMARY KEY, chunks BIGINT); "
    f"ALTER TABLE {PLANS_TABLE} ADD COLUMN IF NOT EXISTS checkpoint_every TEXT"
)
PLAN_SQL = (
    PLANS_DDL + f"; INSERT OR REPLACE INTO {PLANS_TABLE} (run_id, chunks, checkpoint_every) "
    "VALUES ({run_id}, {chunks}, {checkpoint_every})"
)


def run_settings(stream: Stream) -> dict:
    """What a chunk's checkpoint stores of the run's settings."""
    return {
        "input": input_setting(stream.input),
        "column": stream.column,
        "seed": stream.seed if stream.input is None else None,
        "chunk_size": stream.chunk_size,
        "window": stream.window,
        "method": stream.method,
        "missing": stream.missing,
    }


def input_setting(path: Path | None) -> str | None:
    """The input as a run stores it: a file by its absolute path, a pipe as `-`."""
    if path is None or str(path) == PIPE:
        return None if path is None else PIPE
    return str(path.resolve())


def plan_sql(stream: Stream) -> str:
    chunks = "NULL" if stream.chunks is None else str(int(stream.chunks))
    return (
        PLAN_SQL.replace("{run_id}", sql_literal(stream.run_id))
        .replace("{chunks}", chunks)
        .replace("{checkpoint_every}", sql_literal(stream.checkpoint_every.text))
    )


def chunk_position(samples: int, end: Reached | FilePosition | None) -> dict:
    """What a chunk's checkpoint stores of where the run stands after it: the run's
    samples, and the bytes, lines and SHA-256 of its input read so far, with the cells
    skipped as missing where there were any."""
    position: dict = {"samples": samples}
    if end is not None:
        reached = finished(end)
        position |= {f"input_{key}": value for key, value in reached._asdict().items()}
        if not reached.skipped:
            del position["input_skipped"]
    return position


def file_position(position: dict) -> FilePosition:
    return FilePosition(
        position["input_bytes"],
        position["input_lines"],
        position["input_sha256"],
        position.get("input_skipped", 0),
    )
