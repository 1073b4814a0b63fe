"""Quorvel algorithms (FIFO, average, vector sum)"""

from collections.abc import Buffer, Sequence
from typing import SupportsFloat, SupportsIndex, final

# Numbers in a sequence, or a buffer of them: contiguous float64 buffers (NumPy
# arrays, array.array("d"), memoryview) take the fast path, other buffers that
# are sequences convert item by item. A buffer of bytes is still refused.
_Samples = Sequence[SupportsFloat | SupportsIndex] | Buffer

def vector_sum(arg0: _Samples, /) -> float:
    """Sum of a vector of doubles"""

def fifo_window_buffer(
    new_samples: _Samples, window_size: int, fifo_id: str = "default"
) -> list[float]:
    """Update FIFO window and return current buffer"""

@final
class AverageResult:
    @property
    def mean(self) -> float: ...
    @property
    def standard_error(self) -> float: ...
    def __repr__(self) -> str:
        """AverageResult(mean=2.0, standard_error=0.4714045207910317): the floats as
        Python shows them."""

def average(
    values: _Samples, method: str = "arithmetic", weights: _Samples | None = None
) -> AverageResult:
    """Compute mean and standard error for a vector of values"""

def reset_fifo(fifo_id: str) -> None:
    """Reset a single FIFO buffer"""

def reset_all_fifos() -> None:
    """Reset all FIFO buffers"""
