"""The command line: argv into Settings, then the run, and every way it ends as one
line and an exit code."""

import argparse
import contextlib
import signal
import sys
import time
from collections.abc import Sequence
from pathlib import Path

from quorvel._rules import AVERAGE_METHODS, DEFAULT_METHOD, WEIGHTED_METHODS

from .errors import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_USAGE, DemoError, Interrupted
from .interrupts import stop_exit_code, stop_name, stopped_by_signal, stopping_on_signals
from .live.board import Board
from .run.database_waits import shown_by
from .run.intervals import parse_interval
from .settings import DEFAULT_CHUNK_SIZE, DEFAULT_WINDOW, Settings
from .sources import PIPE, Follow
from .sources.generated import GENERATED_CHUNKS, SEED

# The core's means but those with weights: the average op passes none, so a weighted
# mean would be the arithmetic one.
METHODS = tuple(method for method in AVERAGE_METHODS if method not in WEIGHTED_METHODS)

DESCRIPTION = """\
Stream a signal through quorvel's ops on the reference pipeline host.

Each chunk of samples goes through "fifo_window_buffer", "average", "csv_sink"
and "duckdb_checkpoint_cpp"; after the stream, two chained "duckdb_sql_cpp"
steps summarise the checkpointed samples per chunk and over the whole run.

With --streams N, or several --input files, the streams run side by side as
Dask tasks, each in scratch space of its worker; the client publishes what
each returns under <out>/streams/ and merges the streams into <out>/stats.csv
and <out>/quorvel.duckdb in stream order, removing each folder once merged.
Workers need no disk shared with the client.
"""

EPILOG = f"""\
exit codes:
  0    done
  {EXIT_USAGE}    bad input or usage: nothing was written
  {EXIT_FAILED}    a run that failed: the line says what was written
  {EXIT_INTERRUPTED}  interrupted by Ctrl-C: go on with --append
  143  stopped by SIGTERM, as by Ctrl-C

A run goes on with --append and the same command: from its first sample not yet
checkpointed, with the settings it was stored with, to its --chunks in all. Each
chunk reaches stats.csv and the database once.

From the repository: .venv/bin/quorvel-demo --chunks 20 --method geometric (or
make demo ARGS="--chunks 20 --method geometric", which exits with 2 on any failure);
.venv/bin/quorvel-demo --streams 8
"""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]  # one line instead of usage + error
        raise DemoError(message)


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def interval(text: str):  # noqa: ANN201  (an Interval)
    try:
        return parse_interval(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def address(text: str) -> tuple[str, int]:
    from .live.server import parse_address

    try:
        return parse_address(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parser() -> Parser:
    parser = Parser(
        prog="quorvel_demo",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--chunks",
        type=positive_int,
        help=f"the run's number of chunks in all, those of earlier invocations included "
        f"(default: {GENERATED_CHUNKS} generated; all of --input, read on as it grows)",
    )
    parser.add_argument(
        "--chunk-size",
        type=positive_int,
        help=f"samples per chunk (default: {DEFAULT_CHUNK_SIZE})",
    )
    parser.add_argument(
        "--window",
        type=positive_int,
        help=f"sliding window over the latest samples (default: {DEFAULT_WINDOW})",
    )
    parser.add_argument(
        "--method",
        choices=METHODS,
        help=f"averaging method (default: {DEFAULT_METHOD})",
    )
    parser.add_argument(
        "--input",
        action="append",
        default=[],
        metavar="FILE",
        help="your own samples: one number per line, or a CSV (see --column); a first line "
        "that does not start like a number is a header, and lines that start with # are "
        "comments. - reads standard input, a pipe. Give it again, or a quoted glob "
        "('data/*.csv'), for one stream per file",
    )
    parser.add_argument(
        "--follow",
        action="store_true",
        help="read --input as it grows, as tail -f does: a line counts once its line end "
        "has come, and the run ends on Ctrl-C or after --idle",
    )
    parser.add_argument(
        "--idle",
        type=interval,
        metavar="DURATION",
        help="with --follow: end the run once DURATION has passed without a new line "
        "(30s, 5m; default: never)",
    )
    parser.add_argument(
        "--missing",
        choices=("stop", "skip"),
        help="an empty cell or a word for a missing value (NA, NaN, null, ...): stop the "
        "run, as any cell that is no number, or skip it and count it (default: stop)",
    )
    parser.add_argument(
        "--column",
        help="the column to read from a CSV with several: its name in the header, or its "
        "number counted from 1",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("out"), help="output folder (default: out)"
    )
    parser.add_argument(
        "--run-id",
        help="name of the run in the database (default: demo-<date>-<time>); stream i of "
        "--streams is <run-id>-<i>, a stream of several --input files its file's name "
        "without suffix (after <run-id>- when given)",
    )
    parser.add_argument(
        "--append",
        action="store_true",
        help="go on with a run id already in the database, from its first sample not yet "
        "checkpointed, with its stored settings (an option given must match them)",
    )
    parser.add_argument(
        "--checkpoint-every",
        type=interval,
        metavar="N|DURATION",
        help="checkpoint after every N chunks (10), or once DURATION has passed (2s, "
        "500ms): one checkpoint stores every chunk since the last, and a kill costs at "
        "most that much work, done again by --append (default: the stored run's, else 1s; "
        "1 makes each chunk durable as soon as its row is written)",
    )
    parser.add_argument(
        "--seed",
        type=int,
        help=f"seed of the generated signal; stream i of --streams uses SEED + i (default: {SEED})",
    )
    parser.add_argument(
        "--streams",
        type=positive_int,
        help="run N independent streams as Dask tasks (default: 1, or one per --input file)",
    )
    parser.add_argument(
        "--workers",
        type=positive_int,
        help="worker processes of the local Dask cluster, one thread each (default: one per core)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the streams on an existing Dask cluster (tcp://host:8786); its workers need "
        "no disk shared with this machine",
    )
    parser.add_argument(
        "--serve",
        type=address,
        metavar="[HOST:]PORT",
        help="serve a live page of the run at http://HOST:PORT/ (HOST: 127.0.0.1 unless "
        "given; PORT 0 picks a free one), which shows the run's end until Ctrl-C",
    )
    parser.add_argument(
        "--dashboard",
        action="store_true",
        help="serve the local Dask cluster's dashboard (http://localhost:8787/status)",
    )
    return parser


def parse_settings(argv: Sequence[str]) -> Settings:
    args = parser().parse_args(argv)
    if args.column is not None and not args.input:
        raise DemoError("--column names a column of --input: give --input too")
    if args.run_id is not None and any(char in args.run_id for char in "\r\n"):
        raise DemoError(f"--run-id {args.run_id!r}: a run id is one line")
    if args.idle is not None and not args.follow:
        raise DemoError("--idle ends a followed run: give --follow too")
    if args.idle is not None and args.idle.seconds is None:
        raise DemoError(f"--idle {args.idle.text}: a duration (30s, 5m), not a number of chunks")
    if args.follow and len(args.input) != 1:
        raise DemoError("--follow reads one growing --input file: give exactly one")
    if PIPE in args.input and (args.follow or len(args.input) > 1 or args.streams):
        raise DemoError(
            "--input - reads one pipe until its writer closes it: without --follow, "
            "--streams or other inputs"
        )
    return Settings(
        chunks=args.chunks,
        chunk_size=args.chunk_size,
        window=args.window,
        method=args.method,
        inputs=tuple(args.input),
        column=args.column,
        out=args.out,
        run_id=args.run_id,
        append=args.append,
        seed=args.seed,
        streams=args.streams,
        workers=args.workers,
        scheduler=args.scheduler,
        dashboard=args.dashboard,
        serve=args.serve,
        checkpoint_every=args.checkpoint_every,
        missing=args.missing,
        follow=Follow(args.idle.seconds if args.idle else None) if args.follow else None,
    )


def run_demo(argv: Sequence[str], page: contextlib.ExitStack, board: Board) -> int:
    """The run or runs that `argv` asks for; each way it fails is an exception. With
    --serve, the live page is entered into `page` and shows `board`."""
    from .one_stream import run_one
    from .run.plan import plan_streams

    started = time.perf_counter()
    settings = parse_settings(argv)
    streams = plan_streams(settings)
    watched = None
    if settings.serve is not None:
        from .live.server import serving

        board.url = page.enter_context(serving(settings.serve, board))
        board.csv_path = settings.out / "stats.csv"
        board.begin([stream.run_id for stream in streams], streams[0].chunk_size)
        page.enter_context(shown_by(board.waits, in_terminal=False))
        print(f"live page: {board.url}", flush=True)
        watched = board
    if len(streams) > 1 or settings.on_dask:
        from .many_streams import run_many  # the Dask side, only where there are many

        return run_many(settings, streams, started, watched)
    return run_one(settings, streams[0], started, watched)


def main(argv: Sequence[str]) -> int:
    """The demo's entry point: run_demo(argv), with every way it ends as one line and an
    exit code. A live page stays, showing how the run ended, until Ctrl-C; the exit
    code is still the run's."""
    try:
        import keldrin  # noqa: F401
    except ImportError:
        print(
            "demo: error: the reference host keldrin is not installed (make build)", file=sys.stderr
        )
        return EXIT_FAILED
    board = Board()
    code = EXIT_INTERRUPTED
    # The handlers stay from the run to the page's end, so that no stop falls between;
    # a stop once the run has ended ends the page, and the exit code stays the run's.
    with (
        contextlib.suppress(KeyboardInterrupt),
        stopping_on_signals(),
        contextlib.ExitStack() as page,
    ):
        code, line = ended(argv, page, board)
        if board.url is not None:
            keep_serving(board, code, line)
    return code


def ended(argv: Sequence[str], page: contextlib.ExitStack, board: Board) -> tuple[int, str | None]:
    """The run's exit code, and the line that said why where it did not end well."""
    try:
        with stopping_on_signals():
            return run_demo(argv, page, board), None
    except Interrupted as stopped:
        line = f"demo: {stopped}"
        code = stop_exit_code()
    except DemoError as error:
        line = f"demo: error: {error}"
        code = error.exit_code
    except OSError as error:
        line = f"demo: error: {error}"
        code = EXIT_FAILED
    except MemoryError:
        # What a run holds is bounded, so only a machine short of memory gets here.
        line = (
            "demo: error: out of memory: --append goes on from the last checkpoint once "
            "memory is free"
        )
        code = EXIT_FAILED
    except (KeyboardInterrupt, ImportError) as error:
        if not stopped_by_signal(error):
            raise
        line = f"demo: stopped by {stop_name()}: go on with --append"
        code = stop_exit_code()
    print(line, file=sys.stderr)
    return code, line


def keep_serving(board: Board, code: int, line: str | None) -> None:
    """The run has ended and its locks are released: the page shows its end until a
    stop signal raises KeyboardInterrupt."""
    board.end(code, line, board.csv_path)
    print(f"the live page stays at {board.url} until Ctrl-C", flush=True)
    while True:
        signal.pause()
