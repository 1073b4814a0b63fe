"""What the live page shows, as the run goes: each chunk's windowed mean and standard
error with the band of its samples, where the last checkpoint stands, the streams'
states, and the figures a run ended with. The run thread writes here under a lock
held for a few assignments; the page's threads copy what they send under it.

Memory stays bounded whatever the input's length: past MOST_POINTS points, every two
neighbours become one (the later one's mean, both their samples' band), and from then
on one point stands for twice as many chunks."""

import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from ..errors import DemoError
from ..report.progress import Progress
from ..run.database_waits import Wait
from ..run.written import written_rows

MOST_POINTS = 2000
# A stream in one of these states has ended: a late report of its chunks changes only
# their count.
ENDED_STATES = {"ended", "merged", "failed", "complete", "stopped"}
CSV_FIGURES = ("samples", "window_samples", "method", "mean", "standard_error")


@dataclass
class Board:
    lock: threading.Lock = field(default_factory=threading.Lock)
    # Each point: chunk, windowed mean, its standard error, least and greatest sample.
    points: list[tuple[int, float, float, float, float]] = field(default_factory=list)
    # Chunks per point; `generation` counts the thinnings, which renumber the points.
    stride: int = 1
    generation: int = 0
    binned: int = 0
    low: float = float("inf")
    high: float = float("-inf")
    run_id: str | None = None
    last_chunk: dict[str, int] = field(default_factory=dict)
    samples: int = 0
    chunk_size: int = 0
    checkpoint: dict | None = None
    waiting: str | None = None
    streams: dict[str, dict] = field(default_factory=dict)
    bar: Progress | None = None
    started: float = field(default_factory=time.monotonic)
    ended: dict | None = None
    # Where the page is served, and the CSV file whose rows it ends with.
    url: str | None = None
    csv_path: Path = Path("stats.csv")

    # ---- the run's side ---------------------------------------------------------

    def begin(self, run_ids: list[str], chunk_size: int) -> None:
        """One stream's run id, or every stream queued."""
        with self.lock:
            self.chunk_size = chunk_size
            if len(run_ids) == 1:
                self.run_id = run_ids[0]
            else:
                self.streams = {run_id: {"state": "queued"} for run_id in run_ids}

    def follow(self, bar: Progress) -> None:
        """The progress bar whose counts and line the page shows."""
        self.bar = bar

    def chunk(self, number: int, values: list[float], mean: float, se: float) -> None:
        """A chunk of the one stream, once its row is written."""
        low, high = min(values), max(values)
        with self.lock:
            self.samples += len(values)
            self.last_chunk[self.run_id or ""] = number
            self.low, self.high = min(self.low, low), max(self.high, high)
            self.binned += 1
            if self.binned >= self.stride:
                self.points.append((number, mean, se, self.low, self.high))
                self.binned, self.low, self.high = 0, float("inf"), float("-inf")
                if len(self.points) >= MOST_POINTS:
                    self.points = thinned(self.points)
                    self.stride *= 2
                    self.generation += 1

    def checkpointed(self, last: int, position: dict) -> None:
        """The chunks up to `last` are durable; `position` says where the input stands."""
        self.checkpoint = {"chunk": last, "position": position, "at": time.time()}

    def waits(self, wait: Wait | None) -> None:
        """What the run waits for, shown while set (None: nothing)."""
        self.waiting = None if wait is None else wait.text()

    def stream(self, run_id: str, state: str, **detail: object) -> None:
        """A stream's state (queued, running, ended, merged, failed, complete, stopped)
        and what goes with it: where it runs, its chunks, why it failed."""
        with self.lock:
            kept = self.streams.setdefault(run_id, {})
            if kept.get("state") == "failed" and state != "failed":
                return  # a failure stays what the stream ended with
            if kept.get("state") in ENDED_STATES and state == "running":
                state = kept["state"]
            kept.update(detail, state=state)

    def ran(self, run_id: str, last: int) -> None:
        """The last chunk of a run, whose row in stats.csv gives its final figures."""
        with self.lock:
            self.last_chunk[run_id] = last

    def end(self, code: int, line: str | None, csv_path: Path) -> None:
        """The run's exit code, its last line, and each run's figures in stats.csv."""
        figures = {}
        for run_id, last in sorted(self.last_chunk.items()):
            try:
                rows = written_rows(csv_path, run_id, last).get(last)
            except DemoError:
                rows = None  # the file cannot be read: the run's line says enough
            if rows:
                shown = dict(zip(CSV_FIGURES, rows[-1][2:], strict=False))
                figures[run_id] = {"chunk": last} | shown
        self.ended = {"code": code, "line": line, "figures": figures}

    # ---- the page's side --------------------------------------------------------

    def points_since(self, generation: int, index: int) -> tuple[int, int, list | None]:
        """The points after `index` of `generation`, or every point (None first) when the
        points were thinned since; and the cursor to ask from next."""
        with self.lock:
            if generation != self.generation:
                return self.generation, len(self.points), [None, *self.points]
            return generation, len(self.points), self.points[index:]

    def state(self) -> dict:
        """Everything but the points, as the page shows it."""
        with self.lock:
            streams = {run_id: dict(kept) for run_id, kept in self.streams.items()}
            samples, run_id = self.samples, self.run_id
        bar = self.bar
        # Since the chunks started: the checks and a cluster's start are not the run's pace.
        elapsed = time.monotonic() - (bar.started if bar is not None else self.started)
        state: dict = {
            "run_id": run_id,
            "streams": streams,
            "checkpoint": self.checkpoint,
            "waiting": self.waiting,
            "ended": self.ended,
            "stride": self.stride,
        }
        if bar is not None:
            state |= {"chunks": bar.chunks, "total": bar.chunks_total, "line": bar.text()}
            if samples == 0 and self.chunk_size:  # many streams: their chunks' samples
                samples = (bar.chunks - bar.before) * self.chunk_size
        state["samples_per_second"] = samples / elapsed if elapsed > 0 else 0.0
        return state


def thinned(points: list[tuple[int, float, float, float, float]]) -> list:
    """Every two neighbours as one: the later one's chunk and mean, both their bands."""
    merged = [
        (b[0], b[1], b[2], min(a[3], b[3]), max(a[4], b[4]))
        for a, b in zip(points[::2], points[1::2], strict=False)
    ]
    if len(points) % 2:
        merged.append(points[-1])
    return merged
