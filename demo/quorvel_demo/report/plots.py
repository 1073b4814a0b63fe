"""The plots of stats.png. matplotlib is imported here only, with its Agg backend, and
nothing that runs on a Dask worker imports this module."""

import io
import math
import textwrap
from pathlib import Path

from ..run.durable import write_whole
from .outcome import Outcome


def pyplot():  # noqa: ANN201  (matplotlib.pyplot)
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def whole_numbers(axis) -> None:  # noqa: ANN001  (a matplotlib axis)
    """Sample counts with thousands separators, never in scientific notation."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    axis.set_major_locator(MaxNLocator(integer=True))
    axis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))


# A longer signal is drawn as the band between its least and greatest sample in
# each of this many bins, about one per pixel column: the same picture, drawn
# in a fraction of the time (a line through 2,000,000 points takes seconds).
SAMPLE_BINS = 2_000


def bin_edges(samples: int) -> list[int]:
    """Where each bin of a run of `samples` samples begins, and where the last ends: up
    to 2 × SAMPLE_BINS samples, each sample is a bin of its own."""
    if samples <= 2 * SAMPLE_BINS:
        return list(range(samples + 1))
    import numpy as np

    return np.linspace(0, samples, SAMPLE_BINS + 1).astype(int).tolist()


def draw_samples(axis, bins) -> None:  # noqa: ANN001  (a matplotlib axis)
    """`bins`: each bin's stop, least and greatest sample, as stored.sample_bins gives
    them. Bins of one sample each are the samples: a line through them."""
    stops = [stop for stop, _, _ in bins]
    low = [least for _, least, _ in bins]
    if len(bins) == (stops[-1] if bins else 0):
        axis.plot(stops, low, color="0.75", lw=0.6, label="samples")
        return
    high = [greatest for _, _, greatest in bins]
    starts = [0, *stops[:-1]]
    middle = [(start + stop) / 2 + 0.5 for start, stop in zip(starts, stops, strict=True)]
    label = f"samples, least to greatest in each bin of {stops[-1] / len(bins):,.0f}"
    axis.fill_between(middle, low, high, color="0.75", lw=0, label=label)


def settings_text(method: str, window: int | None, chunk_size: int | None) -> str:
    text = f"{method} mean"
    if window:
        text += f" of a window of the latest {window:,} samples"
    if chunk_size:
        text += f", after each chunk of {chunk_size:,}"
    return text


def plot(
    outcome: Outcome,
    path: Path,
    method: str,
    run_id: str,
    window: int | None = None,
    chunk_size: int | None = None,
) -> None:
    plt = pyplot()
    figure, (values, errors) = plt.subplots(
        2, 1, figsize=(10, 6.4), dpi=110, sharex=True, height_ratios=(3, 1.3)
    )
    draw_samples(values, outcome.bins)
    # Markers show where each mean was taken; one chunk would be an invisible
    # line of one point without them. Many chunks would blur them.
    marker = {"marker": "o", "ms": 5, "clip_on": False} if len(outcome.means) <= 100 else {}
    values.plot(
        outcome.chunk_ends,
        outcome.means,
        color="tab:blue",
        lw=1.5,
        label=f"{method} mean of the window",
        **marker,
    )
    values.set_ylabel("value")
    figure.suptitle(f"Run {run_id}: {settings_text(method, window, chunk_size)}")
    # Above the panel, so that it covers no sample.
    values.legend(loc="lower left", bbox_to_anchor=(0, 1), ncols=2, frameon=False)
    errors.plot(outcome.chunk_ends, outcome.standard_errors, color="tab:red", lw=1.2, **marker)
    errors.set_ylabel("standard error of\nthe windowed mean")
    errors.set_xlabel("sample")
    # Room above the highest marker.
    errors.set_ylim(0, max(outcome.standard_errors, default=0) * 1.15 or 1)
    errors.grid(alpha=0.3)
    whole_numbers(errors.xaxis)
    figure.tight_layout()
    save_whole(figure, path)
    plt.close(figure)


def plot_streams(
    outcomes: dict[str, Outcome], path: Path, method: str, window: int, chunk_size: int
) -> None:
    """A panel per stream, on one scale: streams of one signal lie on top of each other
    in a shared panel. Each shows its windowed mean within two standard errors."""
    plt = pyplot()
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    columns = math.ceil(math.sqrt(len(outcomes)))
    rows = math.ceil(len(outcomes) / columns)
    width = 3.6 * columns + 0.8
    figure, axes = plt.subplots(
        rows,
        columns,
        figsize=(width, 2.5 * rows + 1.4),
        dpi=110,
        squeeze=False,
        sharex=True,
        sharey=True,
        layout="constrained",
    )
    # Wide enough to be seen beside the swing of the mean, narrow as it is.
    band = {"color": "tab:orange", "alpha": 0.45, "lw": 0}
    for panel, (run_id, outcome) in zip(axes.flat, outcomes.items(), strict=False):
        low = [m - 2 * e for m, e in zip(outcome.means, outcome.standard_errors, strict=True)]
        high = [m + 2 * e for m, e in zip(outcome.means, outcome.standard_errors, strict=True)]
        panel.fill_between(outcome.chunk_ends, low, high, **band)
        panel.plot(outcome.chunk_ends, outcome.means, color="tab:blue", lw=1.0)
        last = outcome.standard_errors[-1] if outcome.standard_errors else float("nan")
        # Run ids of one run differ at their ends: a long one keeps its end.
        shown = run_id if len(run_id) <= 40 else "…" + run_id[-39:]
        panel.set_title(f"{shown}\nlast standard error {last:.3g}", fontsize=8)
        panel.tick_params(labelsize=7)
        panel.grid(alpha=0.3)
        whole_numbers(panel.xaxis)
    for panel in axes.flat[len(outcomes) :]:
        panel.set_visible(False)
    # The x axis below the lowest panel of each column; the legend goes under them all.
    for column in range(columns):
        lowest = axes[(len(outcomes) - 1 - column) // columns, column]
        lowest.tick_params(labelbottom=True)
        lowest.set_xlabel("sample", fontsize=9)
    figure.supylabel(f"{method} mean of the window", fontsize=9)
    title = f"{len(outcomes)} streams: {settings_text(method, window, chunk_size)}"
    # About 8 points of a 10-point line per character.
    figure.suptitle("\n".join(textwrap.wrap(title, int(width * 72 / 6))), fontsize=10)
    figure.legend(
        handles=[
            Line2D([], [], color="tab:blue", lw=1.0, label=f"{method} mean of the window"),
            Patch(**band, label="within two standard errors of it"),
        ],
        loc="outside lower center",
        ncols=2,
        frameon=False,
        fontsize=8,
    )
    save_whole(figure, path)
    plt.close(figure)


def save_whole(figure, path: Path) -> None:  # noqa: ANN001  (a matplotlib figure)
    """The figure as a PNG at `path`, whole or not at all: drawn into memory, written
    under a name of its own beside it (a demo into the same folder has another), then
    renamed over it."""
    drawn = io.BytesIO()
    figure.savefig(drawn, format="png")
    write_whole(path, drawn.getvalue())
