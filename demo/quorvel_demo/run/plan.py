"""The streams of a run: each one's run id, seed or input file, and settings."""

import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

from quorvel._rules import DEFAULT_METHOD, POSITIVE_ONLY_METHODS

from ..errors import DemoError
from ..settings import DEFAULT_CHUNK_SIZE, DEFAULT_WINDOW, Settings
from ..sources import Chunk, FilePosition, Follow, Rules, input_files, limited, source_chunks
from ..sources.generated import GENERATED_CHUNKS, SEED
from ..text import plural
from .intervals import DEFAULT_INTERVAL, Interval
from .run_tables import tables_key

# The settings of a run that a command line may give, as Settings names them.
GIVEN = (
    "chunks",
    "chunk_size",
    "window",
    "method",
    "column",
    "seed",
    "missing",
    "checkpoint_every",
)
# What a cell that marks a gap does: stops the run, as any cell that is no number, or is
# skipped and counted.
MISSING = ("stop", "skip")


@dataclass
class Stream:
    """One stream: where its samples come from, how they are averaged, and where
    the run it adds to stands. The settings that the command line did not give
    (not in `given`) are the defaults until resume.start_where_stored takes the stored run's."""

    run_id: str
    seed: int
    input: Path | None
    column: str | None
    chunks: int | None  # the run's chunks in all; None with an input file: all of it
    chunk_size: int
    window: int
    method: str
    first: int = 1  # the number of its first chunk
    start: int = 0  # samples the run already holds: where the generated signal goes on
    tail: list[float] = field(default_factory=list)  # the run's last window
    position: FilePosition = FilePosition()  # where the reading of its input stands
    missing: str = "stop"  # what a cell that marks a gap does
    follow: Follow | None = None  # this invocation's way of reading: the run does not keep it
    seed_offset: int = 0  # stream i of --streams: its seed is --seed + i
    given: frozenset[str] = frozenset()  # the settings that the command line gave
    checkpoint_every: Interval = DEFAULT_INTERVAL

    @property
    def folder(self) -> str:
        """Its folder under <out>/streams/: the run id, or for a run that goes on, the
        run id and its first chunk."""
        return self.run_id if self.first == 1 else f"{self.run_id}+{self.first}"


def plan_streams(settings: Settings) -> list[Stream]:
    files = input_files(settings.inputs)
    if settings.streams and files and settings.streams != len(files):
        raise DemoError(f"--streams {settings.streams} but {plural(len(files), 'input file')}")
    count = len(files) or settings.streams or 1
    base = settings.run_id or time.strftime("demo-%Y%m%d-%H%M%S")
    given = {key for key in GIVEN if getattr(settings, key) is not None}
    common = {
        "column": settings.column,
        "chunks": settings.chunks or (None if files else GENERATED_CHUNKS),
        "chunk_size": settings.chunk_size or DEFAULT_CHUNK_SIZE,
        "window": settings.window or DEFAULT_WINDOW,
        "method": settings.method or DEFAULT_METHOD,
        "given": frozenset(given | ({"input"} if files else set())),
        "checkpoint_every": settings.checkpoint_every or DEFAULT_INTERVAL,
        "missing": settings.missing or "stop",
        "follow": settings.follow,
    }
    seed = SEED if settings.seed is None else settings.seed
    if count == 1 and not settings.on_dask:
        return [Stream(base, seed, files[0] if files else None, **common)]
    if files:
        run_id = settings.run_id
        run_ids = [f"{run_id}-{file.stem}" if run_id else file.stem for file in files]
    else:
        run_ids = [f"{base}-{i}" for i in range(1, count + 1)]
    check_tables_apart(run_ids)
    return [
        Stream(run_id, seed + i, files[i - 1] if files else None, **common, seed_offset=i)
        for i, run_id in enumerate(run_ids, start=1)
    ]


def check_tables_apart(run_ids: list[str]) -> None:
    tables: dict[str, str] = {}
    for run_id in run_ids:
        taken = tables.setdefault(tables_key(run_id), run_id)
        if taken != run_id or run_ids.count(run_id) > 1:
            raise DemoError(
                f"streams {taken!r} and {run_id!r} would share tables: give their files other names"
            )


def stream_chunks(stream: Stream, first_size: int | None = None) -> Iterator[Chunk | None]:
    """The chunks the stream has still to run, from where its run stands, up to its
    --chunks; the first of `first_size` samples where given. Nothing is read before
    the first is asked for."""
    rules = Rules(stream.column, stream.method in POSITIVE_ONLY_METHODS, stream.missing == "skip")
    chunks = source_chunks(
        stream.seed,
        stream.input,
        rules,
        stream.chunk_size,
        stream.start,
        stream.position,
        stream.follow,
        first_size,
    )
    wanted = None if stream.chunks is None else max(stream.chunks - (stream.first - 1), 0)
    return limited(chunks, wanted)
