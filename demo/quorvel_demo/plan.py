"""The streams of a run: each one's run id, seed or input file, and settings."""

import math
import time
from dataclasses import dataclass, field
from pathlib import Path

from quorvel._database import table_name

from .errors import DemoError
from .inputs import GENERATED_CHUNKS, check_memory, generated_signal, input_files, read_samples
from .settings import Settings
from .text import plural


@dataclass
class Stream:
    """One stream: where its samples come from, how they are averaged, and where
    the run it adds to stands."""

    run_id: str
    seed: int
    input: Path | None
    column: str | None
    chunks: int | None
    chunk_size: int
    window: int
    method: str
    first: int = 1  # the number of its first chunk
    start: int = 0  # samples the run already holds: where the generated signal goes on
    tail: list[float] = field(default_factory=list)  # the run's last window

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
    common = {
        "column": settings.column,
        "chunks": settings.chunks,
        "chunk_size": settings.chunk_size,
        "window": settings.window,
        "method": settings.method,
    }
    if count == 1 and not settings.on_dask:
        return [Stream(base, settings.seed, files[0] if files else None, **common)]
    if files:
        run_id = settings.run_id
        run_ids = [f"{run_id}-{file.stem}" if run_id else file.stem for file in files]
    else:
        run_ids = [f"{base}-{i}" for i in range(1, count + 1)]
    check_tables_apart(run_ids)
    return [
        Stream(run_id, settings.seed + i, files[i - 1] if files else None, **common)
        for i, run_id in enumerate(run_ids, start=1)
    ]


def check_tables_apart(run_ids: list[str]) -> None:
    tables: dict[str, str] = {}
    for run_id in run_ids:
        taken = tables.setdefault(table_name(run_id).lower(), run_id)
        if taken != run_id or run_ids.count(run_id) > 1:
            raise DemoError(
                f"streams {taken!r} and {run_id!r} would share tables: give their files other names"
            )


def stream_samples(stream: Stream) -> list[float]:
    """The stream's samples, every one checked before the first chunk."""
    if stream.input is None:
        count = (stream.chunks or GENERATED_CHUNKS) * stream.chunk_size
        check_memory(count, stream.chunk_size)
        return generated_signal(count, stream.seed, stream.start)
    samples = read_samples(stream.input, stream.column, positive=stream.method == "geometric")
    if stream.chunks:
        held = math.ceil(len(samples) / stream.chunk_size)
        if stream.chunks > held:
            raise DemoError(
                f"--chunks {stream.chunks}: {stream.input} holds {plural(len(samples), 'sample')}, "
                f"{plural(held, 'chunk')} of {stream.chunk_size:,}: ask for at most {held}, "
                "or leave --chunks out"
            )
        samples = samples[: stream.chunks * stream.chunk_size]
    check_memory(len(samples), stream.chunk_size)
    return samples
