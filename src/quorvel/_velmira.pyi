"""Quorvel algorithms (FIFO, average, vector sum)"""

from collections.abc import Sequence
from typing import final

def vector_sum(arg0: Sequence[float], /) -> float:
    """Sum of a vector of doubles"""

def fifo_window_buffer(
    new_samples: Sequence[float], window_size: int, fifo_id: str = "default"
) -> list[float]:
    """Update FIFO window and return current buffer"""

@final
class AverageResult:
    @property
    def mean(self) -> float: ...
    @property
    def standard_error(self) -> float: ...

def average(
    values: Sequence[float], method: str = "arithmetic", weights: Sequence[float] | None = None
) -> AverageResult:
    """Compute mean and standard error for a vector of values"""

def reset_fifo(fifo_id: str) -> None:
    """Reset a single FIFO buffer"""

def reset_all_fifos() -> None:
    """Reset all FIFO buffers"""
