"""What the command line asks for, once parsed: everything else takes this, never argv."""

from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Settings:
    chunks: int | None
    chunk_size: int
    window: int
    method: str
    inputs: tuple[str, ...]
    column: str | None
    out: Path
    run_id: str | None
    append: bool
    seed: int
    streams: int | None
    workers: int | None
    scheduler: str | None
    dashboard: bool

    @property
    def on_dask(self) -> bool:
        """A cluster asked for: the streams run as Dask tasks, even one."""
        return bool(self.workers or self.scheduler)
