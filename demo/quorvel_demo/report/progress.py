"""The progress bar, and the tally of chunks that the streams' attempts report."""

import sys
import threading
import time
from dataclasses import dataclass, field

from ..run.database_waits import Wait, shown_by
from ..text import plural, seconds


class Progress:
    """A bar redrawn in place on a terminal, a line otherwise; at least every second
    while running, with the time left as the chunks so far went. Its count never
    goes back, and it says "done" only when every stream has ended. While the run
    waits for its database file, it says for what instead of the time left."""

    def __init__(self, chunks: int | None, streams: int = 1, before: int = 0) -> None:
        # None: not known until the input ends (a pipe, a followed file).
        self.chunks_total: int | None = chunks
        self.streams_total = streams
        # A run that goes on counts its chunks from where it stands; the time left
        # comes from this invocation's pace.
        self.before = self.chunks = before
        self.streams = 0
        self.ended = False
        self.live = sys.stdout.isatty()
        self.started = time.monotonic()
        self.shown = 0.0
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.ticker = threading.Thread(target=self.tick, daemon=True)
        self.wait: Wait | None = None
        self.watching = shown_by(self.waiting)

    def __enter__(self) -> "Progress":
        self.started = time.monotonic()
        self.ticker.start()
        self.watching.__enter__()
        return self

    def __exit__(self, kind: type | None, *exception: object) -> None:
        self.watching.__exit__(None, None, None)
        self.wait = None
        self.stopped.set()
        self.ticker.join()
        self.ended = kind is None and self.chunks_total is None
        self.draw()
        if self.live:
            print(flush=True)

    def tick(self) -> None:
        # The line that says "done" is drawn once, at the end.
        while not self.stopped.wait(1.0):
            if not self.finished():
                self.draw()

    def update(self, chunks: int, streams: int | None = None, total: int | None = None) -> None:
        with self.lock:
            self.chunks = max(self.chunks, chunks)
            if streams is not None:
                self.streams = max(self.streams, streams)
            if total is not None:
                self.chunks_total = total
        if self.live and time.monotonic() - self.shown >= 0.1:
            self.draw()

    def waiting(self, wait: Wait | None) -> None:
        """What the run waits for now, or None: shown in place of the time left."""
        started = (wait is None) != (self.wait is None)
        self.wait = wait
        if started and self.live:
            self.draw()

    def note(self, line: str) -> None:
        """A line of its own above the bar."""
        with self.lock:
            print(f"\r\033[K{line}" if self.live else line, flush=True)

    def finished(self) -> bool:
        if self.wait is not None:
            return False
        if self.streams_total > 1:
            return self.streams >= self.streams_total
        if self.chunks_total is None:
            return self.ended
        return self.chunks >= self.chunks_total

    def text(self) -> str:
        elapsed = time.monotonic() - self.started
        if self.chunks_total is None:
            state = "done" if self.finished() else "reading on"
            if self.wait is not None:
                state = self.wait.text()
            return f"{self.chunks:,} chunks, {seconds(elapsed)} elapsed, {state}"
        total = max(self.chunks_total, self.chunks, 1)
        parts = [f"{self.chunks:,}/{total:,} chunks"]
        if self.streams_total > 1:
            parts.append(f"{self.streams}/{self.streams_total} streams")
        parts.append(f"{seconds(elapsed)} elapsed")
        if self.wait is not None:
            parts.append(self.wait.text())
        elif self.finished():
            parts.append("done")
        elif self.chunks > self.before:
            left = seconds(elapsed * max(total - self.chunks, 0) / (self.chunks - self.before))
            parts.append(f"{left} left" if left.startswith("under") else f"about {left} left")
        else:
            parts.append("estimating the time left")
        # Full only when done, and then full.
        filled = 30 if self.finished() else min(30 * self.chunks // total, 29)
        return f"[{'#' * filled}{'.' * (30 - filled)}] " + ", ".join(parts)

    def draw(self) -> None:
        with self.lock:
            self.shown = time.monotonic()
            line = self.text()
            if self.live:
                print(f"\r{line}\033[K", end="", flush=True)
            else:
                print(line, flush=True)


@dataclass
class Tally:
    """Chunks done by every attempt of every stream. An attempt that starts after
    another of its stream has reported ran again because a worker died: its chunks
    count on top, and so do the ones it does over."""

    streams: int
    totals: dict[str, int] = field(default_factory=dict)  # known chunks per stream
    done: dict[tuple[str, str], int] = field(default_factory=dict)  # per attempt
    workers: dict[tuple[str, str], str] = field(default_factory=dict)
    redone: int = 0

    def record(self, run_id: str, attempt: str, worker: str, done: int, total: int) -> str | None:
        """Takes an attempt's report; returns the line to show when it is a rerun."""
        self.totals[run_id] = total
        key = (run_id, attempt)
        rerun = None
        if key not in self.done:
            earlier = [k for k in self.done if k[0] == run_id]
            if earlier:
                lost = max(self.done[k] for k in earlier)
                self.redone += lost
                rerun = (
                    f"stream {run_id} runs again on {worker}: its worker "
                    f"{self.workers[earlier[-1]]} stopped after {plural(lost, 'chunk')} of it"
                )
            self.workers[key] = worker
        self.done[key] = max(self.done.get(key, 0), done)
        return rerun

    def chunks(self) -> int:
        return sum(self.done.values())

    def total(self, planned: dict[str, int]) -> int:
        """Every stream's chunks, guessed from the others' where not yet known, plus
        the chunks done over."""
        known = planned | self.totals
        guessed = sum(known.values()) / len(known) * (self.streams - len(known)) if known else 0
        return round(sum(known.values()) + guessed) + self.redone
