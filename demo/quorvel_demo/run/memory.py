"""What a run holds in memory at once, checked before it starts: one chunk, the window
and the chunks pending a checkpoint, whatever the input's length."""

from pathlib import Path

from ..errors import DemoError
from ..text import in_units

# Peak bytes per sample held, with a margin: each one is a Python float in its chunk,
# copied by the ops.
BYTES_PER_SAMPLE = 128
# The samples of the chunks pending a checkpoint, at most: past them, a chunk waits
# for the checkpoint, whatever the interval.
PENDING_SAMPLES = 1 << 19


def available_memory() -> int | None:
    """Bytes the demo may still take: the system's available memory, or less
    under a control group's limit; None where neither is known."""
    limits = []
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError):
        pass
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        used = Path("/sys/fs/cgroup/memory.current").read_text().strip()
        if limit != "max":
            limits.append(int(limit) - int(used))
    except (OSError, ValueError):
        pass
    return min(limits) if limits else None


def check_memory(chunk_size: int, window: int, most: int | None = None) -> None:
    """Refuses a run whose chunk, window and pending samples would not fit in memory;
    `most`: the most samples its input can give, where known."""
    available = available_memory()
    chunk = chunk_size if most is None else min(chunk_size, most)
    held = chunk + window + max(PENDING_SAMPLES, chunk)
    needed = held * BYTES_PER_SAMPLE
    if available is not None and needed > available // 2:
        raise DemoError(
            f"chunks of {chunk_size:,} samples and a window of {window:,} need about "
            f"{in_units(needed)} of memory, more than half of the {in_units(available)} "
            "available: use a smaller --chunk-size or --window"
        )
