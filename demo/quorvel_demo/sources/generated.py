"""The generated signal: a slow drift, a periodic component and noise, seeded, so that
every run of a seed gives the same samples, and a run that goes on continues it."""

import math
import random
from collections.abc import Iterator

from .positions import Chunk

SEED = 20261215
GENERATED_CHUNKS = 40


def signal(seed: int = SEED, start: int = 0) -> Iterator[float]:
    """The samples of `seed` from sample `start` on, without end; always positive."""
    rng = random.Random(seed)
    i = 0
    while True:
        noise = rng.gauss(0, 0.6)
        if i >= start:
            yield max(0.05, 10.0 + 0.0004 * i + 2.0 * math.sin(2 * math.pi * i / 1500) + noise)
        i += 1


def generated_chunks(seed: int, start: int, chunk_size: int) -> Iterator[Chunk]:
    """The signal in chunks, from sample `start` on, without end."""
    samples = signal(seed, start)
    while True:
        yield Chunk([next(samples) for _ in range(chunk_size)])
