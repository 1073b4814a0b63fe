"""What the command line asks for, once parsed: everything else takes this, never argv."""

from dataclasses import dataclass
from pathlib import Path

from .run.intervals import Interval
from .sources import Follow

# What a run takes when neither the command line nor a stored run says otherwise (the
# method: quorvel._rules.DEFAULT_METHOD, the core's).
DEFAULT_CHUNK_SIZE = 250
DEFAULT_WINDOW = 1000


@dataclass(frozen=True)
class Settings:
    """None: not given, so taken from the stored run that goes on, else the default."""

    chunks: int | None
    chunk_size: int | None
    window: int | None
    method: str | None
    inputs: tuple[str, ...]
    column: str | None
    out: Path
    run_id: str | None
    append: bool
    seed: int | None
    streams: int | None
    workers: int | None
    scheduler: str | None
    dashboard: bool
    checkpoint_every: Interval | None = None
    missing: str | None = None
    follow: Follow | None = None  # a way of reading, not a setting of the run
    serve: tuple[str, int] | None = None  # the live page's address, not a setting of the run

    @property
    def on_dask(self) -> bool:
        """A cluster asked for: the streams run as Dask tasks, even one."""
        return bool(self.workers or self.scheduler)
