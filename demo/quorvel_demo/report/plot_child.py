"""stats.png drawn by a child process. matplotlib's import takes half a second of one
core: the child, started before the first chunk, imports it on another core while the
chunks run, and draws once it is given the run's aggregates. It sends back the PNG's
bytes and writes nothing itself; the run writes them under a name of its own beside
stats.png and renames that over it, so that stats.png is the old plot or the new one,
never part of one.

The child goes with its run: a run that ends without its plot ends it, and on Linux the
kernel kills it when the process that started it dies, whatever kills it. A run that
saved its plot leaves the child to the next run of the same process, which so imports
matplotlib once, as an import in the process would."""

import atexit
import contextlib
import io
import os
import pickle
import queue
import signal
import subprocess
import sys
import threading
import uuid
from collections.abc import Iterator
from pathlib import Path

from .outcome import Outcome

# The child imports this module from the folder that the run has it from, whatever
# the child's path.
CHILD = (
    "import sys; sys.path.insert(0, sys.argv[1]); "
    "from quorvel_demo.report.plot_child import serve; serve(int(sys.argv[2]))"
)
PR_SET_PDEATHSIG = 1

# This process's children that wait for a run; a forked process starts its own.
idle: list[subprocess.Popen] = []
os.register_at_fork(after_in_child=idle.clear)


@contextlib.contextmanager
def plotter() -> Iterator[subprocess.Popen]:
    """A child that imports matplotlib, if not done already, and draws the plot that
    plot_apart gives it; ended when the caller leaves in any other way than with its
    plot saved, which may be under way."""
    child = waiting() or start()
    try:
        yield child
    except BaseException:
        end(child)
        raise
    idle.append(child)


def waiting() -> subprocess.Popen | None:
    """An idle child of this process that is still there."""
    while idle:
        child = idle.pop()
        if child.poll() is None:
            return child
        end(child)
    return None


def start() -> subprocess.Popen:
    return subprocess.Popen(
        # -P: modules of the working folder shadow none of the child's.
        [sys.executable, "-P", "-c", CHILD, str(Path(__file__).parents[2]), str(os.getpid())],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        # Ctrl-C at the terminal is the run's to handle: the child is in a group of its own.
        process_group=0,
        # The plot needs no threads of numpy's BLAS, which spin a tenth of a second of
        # a core once it is imported.
        env={"OPENBLAS_NUM_THREADS": "1"} | os.environ,
    )


def end(child: subprocess.Popen) -> None:
    # Its pipes closed, and the child waited for; a plot it was given may be unread.
    with contextlib.suppress(BrokenPipeError), child:
        child.kill()


@atexit.register
def end_idle() -> None:
    while idle:
        end(idle.pop())


def plot_apart(
    child: subprocess.Popen,
    outcome: Outcome,
    method: str,
    run_id: str,
    window: int | None = None,
    chunk_size: int | None = None,
) -> None:
    """Gives `child` the plot to draw, as plots.plot takes it: it draws while the caller
    goes on, and save_plot waits for it."""
    with contextlib.suppress(BrokenPipeError):  # a child gone says so in save_plot
        child.stdin.write(pickle.dumps((outcome, method, run_id, window, chunk_size)))
        child.stdin.flush()


def save_plot(child: subprocess.Popen, path: Path) -> None:
    """The PNG of `child`, once drawn, written whole as `path`."""
    try:
        png = pickle.load(child.stdout)
    except EOFError:
        raise RuntimeError(f"the plot was not drawn: its process ended ({child.wait()})") from None
    write_whole(path, png)


def write_whole(path: Path, data: bytes) -> None:
    """`data` as the file `path`, whole or not at all: written under a name of its own
    beside it (a demo into the same folder has another), then renamed over it."""
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex[:12]}")
    try:
        with temporary.open("xb") as file:
            file.write(data)
        temporary.replace(path)
    except BaseException:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise


def serve(run: int) -> None:
    """The child: matplotlib imported while the run goes on, then each plot given on
    standard input drawn, and its PNG's bytes sent back on standard output, until the
    input ends."""
    end_with(run)
    # The PNGs go to the run on standard output as it came; anything printed, to
    # standard error.
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    plots_given: queue.SimpleQueue = queue.SimpleQueue()
    # Read meanwhile: a long run's aggregates fill the pipe before the import is done.
    threading.Thread(target=read_plots, args=(plots_given,), daemon=True).start()
    from . import plots

    plots.pyplot()
    while (given := plots_given.get()) is not None:
        outcome, *settings = given
        png = io.BytesIO()
        plots.plot(outcome, png, *settings)
        try:
            pickle.dump(png.getvalue(), replies)
            replies.flush()
        except BrokenPipeError:  # the run is gone, and this child with it
            os._exit(0)


def read_plots(plots_given: queue.SimpleQueue) -> None:
    """Each plot that plot_apart gives, then None once the input ends."""
    with contextlib.suppress(EOFError, pickle.UnpicklingError):
        while True:
            plots_given.put(pickle.load(sys.stdin.buffer))
    plots_given.put(None)


def end_with(run: int) -> None:
    """Asks the kernel to kill this child when the process that started it dies
    (Linux); elsewhere the child ends once its input does. A run already gone ends it
    now."""
    with contextlib.suppress(OSError, AttributeError):
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != run:
        sys.exit()
