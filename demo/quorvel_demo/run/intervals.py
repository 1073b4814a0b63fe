"""How often the main job checkpoints: after a number of chunks, or once a time has
passed since the last checkpoint. A chunk's samples and CSV row never wait; only the
checkpoint, which costs milliseconds, is taken once for all the chunks since the last."""

import re
from dataclasses import dataclass

# A duration as --checkpoint-every takes it: 2s, 500ms, 1.5s, 2m.
DURATION = re.compile(r"(\d+(?:\.\d*)?|\.\d+)(ms|s|m)")
UNIT_SECONDS = {"ms": 0.001, "s": 1.0, "m": 60.0}


@dataclass(frozen=True)
class Interval:
    """Either `chunks` (a checkpoint after each chunk whose number they divide, so that
    where they fall does not depend on where a run stopped) or `seconds`."""

    chunks: int | None = 1
    seconds: float | None = None
    text: str = "1"

    def due(self, number: int, waited: float) -> bool:
        """Whether to checkpoint after chunk `number`, `waited` seconds after the last
        checkpoint."""
        if self.seconds is not None:
            return waited >= self.seconds
        return number % self.chunks == 0


# Stream processors commit their offsets at an interval: a second costs little, and a
# kill then costs at most a second of work, which --append does again.
DEFAULT_INTERVAL = Interval(None, 1.0, "1s")


def parse_interval(text: str) -> Interval:
    """`10`: every 10 chunks; `2s`, `500ms`, `1m`: once that long has passed."""
    spelled = text.strip().lower()
    if spelled.isdigit():
        if int(spelled) < 1:
            raise ValueError(f"must be at least 1 chunk: {text}")
        return Interval(int(spelled), None, spelled)
    matched = DURATION.fullmatch(spelled)
    if matched is None:
        raise ValueError(f"neither a number of chunks (10) nor a duration (2s, 500ms): {text!r}")
    seconds = float(matched[1]) * UNIT_SECONDS[matched[2]]
    if seconds <= 0:
        raise ValueError(f"must be longer than 0: {text}")
    return Interval(None, seconds, spelled)
