"""What a run gives the report and the plot: counts, and the windowed means and the
samples as few points as draw them."""

from dataclasses import dataclass


@dataclass
class Outcome:
    chunks: int
    samples: int
    means: list[float]
    standard_errors: list[float]
    chunk_ends: list[int]
    bins: list[tuple[int, float, float]]  # the samples as the plot draws them
    tables: dict[str, str]
    skipped: int = 0  # cells of the input skipped as missing, up to its last chunk
