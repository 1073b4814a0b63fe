"""The streams of a run: each one's run id, seed or input file, and settings."""

import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from quorvel._rules import DEFAULT_METHOD, POSITIVE_ONLY_METHODS

from .errors import DemoError
from .inputs import (
    GENERATED_CHUNKS,
    SEED,
    check_memory,
    generated_signal,
    input_files,
    read_on,
)
from .intervals import PER_CHUNK, Interval
from .positions import FilePosition
from .run_tables import tables_key
from .settings import DEFAULT_CHUNK_SIZE, DEFAULT_WINDOW, Settings
from .text import plural

# The settings of a run that a command line may give, as Settings names them.
GIVEN = ("chunks", "chunk_size", "window", "method", "column", "seed")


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
    ends: Sequence[FilePosition] = ()  # ... after each chunk to run
    seed_offset: int = 0  # stream i of --streams: its seed is --seed + i
    given: frozenset[str] = frozenset()  # the settings that the command line gave
    checkpoint_every: Interval = PER_CHUNK  # this invocation's: the run does not keep it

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
        "checkpoint_every": settings.checkpoint_every,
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


def stream_samples(stream: Stream) -> Sequence[float]:
    """The samples the stream has still to run, every one checked before the first
    chunk; for an input file, `stream.ends` then says where its reading stands after
    each of their chunks. None of them when the run is complete."""
    done = stream.first - 1
    if stream.input is None:
        count = max((stream.chunks or GENERATED_CHUNKS) - done, 0) * stream.chunk_size
        check_memory(count, stream.chunk_size)
        return generated_signal(count, stream.seed, stream.start)
    samples, ends = read_on(
        stream.input,
        stream.column,
        stream.method in POSITIVE_ONLY_METHODS,
        stream.chunk_size,
        stream.position,
    )
    if stream.chunks:
        wanted = stream.chunks - done
        if wanted > len(ends):
            held = f"{plural(len(samples), 'sample')}, {plural(len(ends), 'chunk')}"
            if done:
                held = f"{plural(len(samples), 'more sample')}, {plural(len(ends), 'chunk')}"
                held += f" after the {plural(done, 'chunk')} of run {stream.run_id}"
            raise DemoError(
                f"--chunks {stream.chunks}: {stream.input} holds {held} of "
                f"{stream.chunk_size:,}: ask for at most {done + len(ends)}, or leave --chunks out"
            )
        samples, ends = samples[: wanted * stream.chunk_size], ends[:wanted]
    check_memory(len(samples), stream.chunk_size)
    stream.ends = ends
    return samples
