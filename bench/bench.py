"""quorvel against its peers and its floors: speed (B1-B9) and memory (M1, M2).

Each speed case runs quorvel, its peers and its floors interleaved in this process, for
several rounds, and reports the median time per call of each, with two ratios: peer /
quorvel for a peer (above 1 quorvel is faster), quorvel / floor for a floor (1: quorvel
does nothing but the work its result requires, floors.py). A peer's target that quorvel
could meet only by beating its floor is judged as quorvel ≤ 1.3× the floor instead, and
the report says so. The memory cases run in fresh processes (tests/memory_growth.py, the
leak tests' harness); B6 and B8's database files, WAL and fold costs are
database_bench.py's, B7 is streams_bench.py's, B9 demo_chunk_bench.py's. Every case goes
into one table on stdout (`report`), and as JSON to out/bench.json (--out); --check exits
with status 1 when a target is missed.
"""

import argparse
import array
import gc
import json
import math
import os
import platform
import random
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

# One core for every contender: OpenBLAS's helper threads would otherwise spin
# beside the others (NumPy's dot) on this shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = Path(__file__).resolve().parent
# The memory harness is the leak tests' own.
sys.path.insert(0, str(HERE.parent / "tests"))

import database_bench  # noqa: E402
import demo_chunk_bench  # noqa: E402
import demo_job_bench  # noqa: E402
import floors  # noqa: E402
import memory_growth  # noqa: E402
import numpy as np  # noqa: E402
import peers  # noqa: E402
import streams_bench  # noqa: E402

import quorvel  # noqa: E402
from quorvel import _velmira  # noqa: E402
from quorvel._database import (  # noqa: E402
    CHECKPOINT_OP,
    PIPELINE_STATE_DDL,
    PIPELINE_STATE_INSERT,
    data_table_ddl,
    data_table_name,
)

FLOOR_LIBRARY = HERE.parent / "build" / "cpp" / "bench" / "libbench_floors.so"
N = 1_000_000
SAMPLE_NS = 20_000_000  # each timed sample runs at least this long (many calls if short)
MiB = 1 << 20


class Unavailable(Exception):
    """The case cannot run here (an op that is not registered)."""


@dataclass
class Contender:
    label: str
    call: Callable[[], object]
    times_ns: list[float] = field(default_factory=list)
    calls_per_sample: int = 1

    @property
    def median_ns(self):
        return statistics.median(self.times_ns)


@dataclass(frozen=True)
class PeerTarget:
    """The least ratio peer / quorvel (with `strict`, more than `bound`)."""

    bound: float
    strict: bool = False

    def met(self, ratio):
        return ratio > self.bound if self.strict else ratio >= self.bound

    def text(self):
        return f"{'>' if self.strict else '≥'} {self.bound:g}"


@dataclass(frozen=True)
class FloorTarget:
    """The greatest ratio quorvel / floor."""

    bound: float

    def met(self, ratio):
        return ratio <= self.bound

    def text(self):
        return f"≤ {self.bound:g}"


# Where a peer's target asks for more than the floor allows.
NEAR_THE_FLOOR = FloorTarget(1.3)


@dataclass
class Peer:
    contender: Contender
    target: PeerTarget | None = None


@dataclass
class Lineup:
    """A case's contenders: quorvel's call, its peers each with its own target, and the
    floors, which together bound quorvel's call, with their target."""

    ours: Contender
    peers: list[Peer]
    floors: list[Contender]
    floor_target: FloorTarget | None = None


@dataclass(frozen=True)
class Place:
    """What the cases share in a run: the floors' C++ loops, DuckDB's calls (None without
    the library) and a folder for files."""

    loops: floors.Loops
    duckdb: floors.DuckdbCalls | None
    scratch: str


@dataclass(frozen=True)
class Case:
    case: str
    work: str
    setup: Callable[[Place], Lineup]
    rounds: int | None = None
    sample_ns: int = SAMPLE_NS


# ---- timing ----------------------------------------------------------------------------


def time_calls(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def calibrate(contender, sample_ns):
    """Warm up, then pick the number of calls that makes one sample last `sample_ns`."""
    contender.call()
    once = max(time_calls(contender.call, 1), 1.0)
    contender.calls_per_sample = max(1, math.ceil(sample_ns / once))


def run_rounds(contenders, rounds, sample_ns=SAMPLE_NS):
    """Interleaved: every round times each contender once, in a rotating order."""
    for contender in contenders:
        calibrate(contender, sample_ns)
    gc.collect()
    gc.disable()
    try:
        for round_index in range(rounds):
            shift = round_index % len(contenders)
            for contender in contenders[shift:] + contenders[:shift]:
                contender.times_ns.append(time_calls(contender.call, contender.calls_per_sample))
    finally:
        gc.enable()


# ---- checks that the peers compute what quorvel computes --------------------------------


def same_numbers(ours, theirs, label):
    for a, b in zip(ours, theirs, strict=True):
        if not math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12):
            raise AssertionError(f"{label} computes {theirs}, quorvel {ours}")


def checked(label, ours, call, target=None):
    """`call` as a peer, after checking that it gives `ours`' numbers."""
    same_numbers(ours, call(), label)
    return Peer(Contender(label, call), target)


def checked_floor(label, ours, call):
    """`call` as a floor, after checking that it gives `ours`' numbers to the last bit:
    the same work, with nothing around it."""
    if tuple(call()) != tuple(ours):
        raise AssertionError(f"{label} computes {call()}, quorvel {ours}")
    return Contender(label, call)


def address_of(array):
    return array.ctypes.data


def as_pair(result):
    return result.mean, result.standard_error


# ---- cases -----------------------------------------------------------------------------


def sample_list(seed=1):
    rng = random.Random(seed)
    return [rng.uniform(0.5, 1.5) for _ in range(N)]


def b1_vector_sum_list(place):
    values = sample_list()
    ours = (_velmira.vector_sum(values),)
    return Lineup(
        Contender("_velmira.vector_sum", lambda: _velmira.vector_sum(values)),
        [
            checked("builtin sum", ours, lambda: (sum(values),), PeerTarget(2)),
            checked("math.fsum", ours, lambda: (math.fsum(values),)),
        ],
        [
            checked_floor(
                "the list's floats in index order, C++", ours, place.loops.list_sum(values)
            )
        ],
        NEAR_THE_FLOOR,
    )


def b2_average_list(method):
    def setup(place):
        values = sample_list()
        ours = as_pair(_velmira.average(values, method))
        mean = "statistics.geometric_mean" if method == "geometric" else "statistics.fmean"
        floor = place.loops.list_mean_and_standard_error(values, method)
        passes = "logs" if method == "geometric" else "sum"
        return Lineup(
            Contender(f"_velmira.average({method})", lambda: _velmira.average(values, method)),
            [
                checked(
                    "plain Python loop",
                    ours,
                    lambda: peers.python_average(values, method),
                    PeerTarget(10),
                ),
                checked(f"{mean} + loop", ours, lambda: peers.statistics_average(values, method)),
                checked(
                    "NumPy from list",
                    ours,
                    lambda: peers.numpy_average_of_list(values, method),
                    PeerTarget(1, strict=True),
                ),
            ],
            [checked_floor(f"the list's floats once, {passes}, deviations, C++", ours, floor)],
            # Its logarithms outweigh reading the list twice: it can come near its floor.
            NEAR_THE_FLOOR if method == "geometric" else None,
        )

    return setup


def b3_average_array(place):
    samples = np.array(sample_list())
    ours = as_pair(_velmira.average(samples))
    floor = place.loops.mean_and_standard_error(address_of(samples), samples.size)
    return Lineup(
        Contender("_velmira.average", lambda: _velmira.average(samples)),
        [
            checked(
                "NumPy mean, std / sqrt(n)",
                ours,
                lambda: peers.numpy_mean_std(samples),
                PeerTarget(1),
            ),
            checked(
                "NumPy mean, dot of deviations",
                ours,
                lambda: peers.numpy_average(samples),
                PeerTarget(1),
            ),
        ],
        [checked_floor("two in-order passes, C++ on the same memory", ours, floor)],
        NEAR_THE_FLOOR,
    )


def b3_vector_sum_array(place):
    samples = np.array(sample_list())
    ours = (_velmira.vector_sum(samples),)
    floor = place.loops.in_order_sum(address_of(samples), samples.size)
    return Lineup(
        Contender("_velmira.vector_sum", lambda: _velmira.vector_sum(samples)),
        [checked("NumPy sum", ours, lambda: (peers.numpy_sum(samples),), PeerTarget(1))],
        [checked_floor("in-order sum, C++ on the same memory", ours, floor)],
        NEAR_THE_FLOOR,
    )


def host():
    """The reference host with quorvel's ops registered (as far as they exist)."""
    import keldrin

    try:
        from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)
    except ImportError as error:
        raise Unavailable(f"n/a (ops modules do not import: {error})") from error
    return keldrin


def run_op_or_unavailable(keldrin, name, payload):
    try:
        keldrin.run_op(name, payload)
    except KeyError as error:
        if error.args == (name,):
            raise Unavailable(f"n/a (op not available: {name})") from error
        raise


def b4_pipeline_step(place):
    keldrin = host()
    window_size, chunk_size = 1_000, 100
    rng = random.Random(4)
    chunks = [[rng.uniform(0.5, 1.5) for _ in range(chunk_size)] for _ in range(64)]
    directory = tempfile.mkdtemp(dir=place.scratch)

    def payloads(name):
        path = os.path.join(directory, name, "steps.csv")
        step = 0

        def next_payload():
            nonlocal step
            step += 1
            return {
                "sampleChunk": chunks[step % len(chunks)],
                "windowSize": window_size,
                "fifoId": "bench-b4",
                "csvPath": path,
            }

        return next_payload

    def stepper(name, step_with):
        next_payload = payloads(name)

        def step():
            payload = next_payload()
            step_with(payload)
            return payload

        return step

    def run_ops(payload):
        for name in ("fifo_window_buffer", "average", "csv_sink"):
            keldrin.run_op(name, payload)

    # Payloads that touch neither the window nor a file.
    run_op_or_unavailable(keldrin, "fifo_window_buffer", {"fifoId": "bench-probe"})
    run_op_or_unavailable(keldrin, "average", {})
    run_op_or_unavailable(keldrin, "csv_sink", {})

    python_window = peers.new_window(window_size)
    list_window = peers.NumpyWindow(window_size)
    array_window = peers.NumpyWindow(window_size)
    ours_step = stepper("ours", run_ops)
    # label: (step, target)
    steps = {
        "plain Python (deque, loop, csv.writer)": (
            stepper("python", lambda p: peers.python_pipeline_step(python_window, p)),
            PeerTarget(3),
        ),
        "NumPy ring buffer, publishes a list": (
            stepper(
                "numpy-list",
                lambda p: peers.numpy_pipeline_step(list_window, p, np.ndarray.tolist),
            ),
            PeerTarget(1.2),
        ),
        "NumPy ring buffer, keeps the array": (
            stepper(
                "numpy-array",
                lambda p: peers.numpy_pipeline_step(array_window, p, np.ndarray.copy),
            ),
            None,
        ),
    }
    for _ in range(window_size // chunk_size):  # every window full, all in step
        ours = ours_step()
        theirs = {label: step() for label, (step, _) in steps.items()}
    for label, payload in theirs.items():
        if list(payload["window"]) != ours["window"]:
            raise AssertionError(f"{label} publishes another window than quorvel")
        same_numbers((ours["mean"], ours["se"]), (payload["mean"], payload["se"]), label)

    return Lineup(
        Contender("keldrin: fifo_window_buffer, average, csv_sink", ours_step),
        [Peer(Contender(label, step), target) for label, (step, target) in steps.items()],
        b4_floors(place, ours, directory),
    )


def b4_floors(place, ours, directory):
    """The floors of one step, on the window and the CSV line of `ours`, the payload of a
    step with a full window: the window's floats, the average's passes over them, and
    the bare calls of one locked append of the line."""
    floats = array.array("d", ours["window"])
    address, count = floats.buffer_info()
    passes = place.loops.mean_and_standard_error(address, count)
    line = (",".join(str(value) for value in ours["stats"].values()) + "\n").encode()
    path = os.path.join(directory, "floor.csv")
    with open(path, "wb") as file:
        file.write(b"mean,se,standardError\n")
    return [
        Contender("window's floats: array('d', window).tolist()", floats.tolist),
        checked_floor(
            "the average's two passes over them, C++", (ours["mean"], ours["se"]), passes
        ),
        Contender(
            "one locked CSV append, bare calls from Python",
            lambda: floors.locked_append(path, line),
        ),
    ]


def checkpoint_payload(directory, name, step, values):
    return {
        "run_id": "bench",
        "step": step,
        "duckdb_path": os.path.join(directory, f"{name}.duckdb"),
        "sample_id": 7,
        "values": list(values),
        "mean": 1.0,
    }


def b5_checkpoint(place):
    keldrin = host()
    rng = random.Random(5)
    values = [rng.uniform(0.5, 1.5) for _ in range(1_000)]
    directory = tempfile.mkdtemp(dir=place.scratch)

    def payload(name):
        return checkpoint_payload(directory, name, "B5", values)

    def ours():
        keldrin.run_op(CHECKPOINT_OP, payload("ours"))

    def python():
        peers.duckdb_checkpoint(payload("python"), peers.insert_rows_unnest)

    run_op_or_unavailable(keldrin, CHECKPOINT_OP, payload("ours"))
    python()
    same_numbers(
        peers.checkpoint_totals(payload("ours")),
        peers.checkpoint_totals(payload("python")),
        "the duckdb package's checkpoint",
    )
    lineup = Lineup(
        Contender(CHECKPOINT_OP, ours),
        [Peer(Contender("duckdb package (one INSERT of unnest(list))", python), PeerTarget(1.5))],
        [],
        NEAR_THE_FLOOR,
    )
    if place.duckdb is None:
        return lineup
    every = best_fold_interval(place, payload, payload("ours"))
    lineup.floors.append(
        Contender(
            f"attach, append, commit, detach, folding every {every} calls"
            " (the cheapest interval); C API from C++",
            bare_checkpoint_on_new_file(place, every, payload("kept"), payload("ours")),
        )
    )
    lost = Contender(
        "the same, but the WAL removed before each call (nothing kept to replay or fold)",
        bare_checkpoint_on_new_file(place, None, payload("lost"), payload("ours")),
    )
    folding = Contender(
        "the same, folding at every detach (DuckDB's default)",
        bare_checkpoint_on_new_file(place, 1, payload("folded"), payload("ours")),
    )
    reference = Contender(
        "reference: open per call (the old path), C API",
        bare_checkpoint(place.duckdb.checkpoint, payload("floor"), payload("ours")),
    )
    lineup.peers.extend([Peer(lost), Peer(folding), Peer(reference)])
    return lineup


# Whole cycles of folds per interval tried, on files that grow as quorvel's does.
FOLD_INTERVALS = (1, 2, 3, 4, 6, 8, 12, 16)
FOLD_SWEEP_CALLS = 48


def best_fold_interval(place, payload, ours):
    """The interval between folds at which bare calls that keep every commit cost least
    per call, each interval timed over whole cycles on a file of its own."""
    per_call = {}
    for every in FOLD_INTERVALS:
        call = bare_checkpoint_on_new_file(place, every, payload(f"every-{every}"), ours)
        per_call[every] = time_calls(call, every * math.ceil(FOLD_SWEEP_CALLS / every))
    return min(per_call, key=per_call.get)


def bare_checkpoint_on_new_file(place, fold_every, floor, ours):
    place.duckdb.attach_new(floor["duckdb_path"], database_bench.BLOCK_SIZE)
    return bare_checkpoint(place.duckdb.attached_checkpoint(fold_every), floor, ours)


def bare_checkpoint(make_call, floor, ours):
    """DuckDB's part of one checkpoint like `ours`, into `floor`'s file by the bare calls
    of its C API that `make_call` makes, after checking that it leaves what `ours` does."""
    table = data_table_name(floor["run_id"], floor["step"])
    snapshot = json.dumps({key: value for key, value in floor.items() if key != "values"})
    state_row = [floor["run_id"], floor["step"], floor["duckdb_path"], table, snapshot]
    call = make_call(
        floor["duckdb_path"],
        table,
        floor["values"],
        floor["sample_id"],
        [data_table_ddl(table), PIPELINE_STATE_DDL, PIPELINE_STATE_INSERT],
        state_row,
    )
    call()
    same_numbers(
        peers.checkpoint_totals(ours), peers.checkpoint_totals(floor), "the bare DuckDB calls"
    )
    return call


# At 1,000 tables a checkpoint must cost at most a quarter of opening the file per call.
B8_TARGETS = {1_000: PeerTarget(4)}
B8_VALUES = 250


def b8_checkpoint_into(tables):
    """One checkpoint of 250 values into a file that holds `tables` tables already: ours,
    and for comparison the old path, a fresh DuckDB instance per call (bare C API calls,
    folding at close), each on a copy of the same file."""

    def setup(place):
        keldrin = host()
        if place.duckdb is None:
            raise Unavailable("n/a (no DuckDB library beside quorvel's modules)")
        built = database_bench.table_files(place.scratch, [tables])[tables]
        rng = random.Random(8)
        values = [rng.uniform(0.5, 1.5) for _ in range(B8_VALUES)]
        directory = os.path.dirname(built)

        def payload(name):
            return checkpoint_payload(directory, name, "B8", values)

        ours_payload, opened = payload(f"ours-{tables}"), payload(f"opened-{tables}")
        database_bench.copy_of(built, os.path.basename(ours_payload["duckdb_path"]))
        database_bench.copy_of(built, os.path.basename(opened["duckdb_path"]))

        def ours():
            keldrin.run_op(CHECKPOINT_OP, payload(f"ours-{tables}"))

        ours()
        open_per_call = bare_checkpoint(place.duckdb.checkpoint, opened, ours_payload)
        label = "open per call (the old path), C API"
        return Lineup(
            Contender(CHECKPOINT_OP, ours),
            [Peer(Contender(label, open_per_call), B8_TARGETS.get(tables))],
            [],
        )

    return setup


CASES = (
    Case("B1", "vector_sum, list of 1,000,000 floats", b1_vector_sum_list),
    Case("B2", "average arithmetic, same list", b2_average_list("arithmetic")),
    Case("B2", "average geometric, same list", b2_average_list("geometric")),
    Case("B3", "average, float64 array of 1,000,000", b3_average_array),
    Case("B3", "vector_sum, same array", b3_vector_sum_array),
    Case(
        "B4",
        "pipeline step: window 1,000, chunk 100, then average and csv_sink",
        b4_pipeline_step,
    ),
    # Samples of many calls: a fold every few calls then counts as often as it comes.
    Case("B5", f"{CHECKPOINT_OP}, 1,000 values", b5_checkpoint, rounds=7, sample_ns=400_000_000),
    *(
        Case(
            "B8",
            f"{CHECKPOINT_OP}, 250 values into a file of {tables:,} tables",
            b8_checkpoint_into(tables),
            rounds=5,
        )
        for tables in database_bench.TABLE_COUNTS
    ),
)


def timing(contender):
    return {
        "label": contender.label,
        "median_ns": contender.median_ns,
        "calls_per_sample": contender.calls_per_sample,
    }


def floors_together(floors_of_case):
    """The floors as one: their sum when there are several (the parts of one step)."""
    if len(floors_of_case) == 1:
        return floors_of_case[0].median_ns, floors_of_case[0].label
    return sum(floor.median_ns for floor in floors_of_case), "the floors above together"


def peer_row(peer, ours, floor_ns):
    """peer / quorvel, judged against the peer's target, unless even quorvel at its floor
    would miss that target: then the target is the floor's, and `beyond_floor` says why."""
    ratio = peer.contender.median_ns / ours.median_ns
    row = timing(peer.contender) | {"peer_ratio": ratio}
    target = peer.target
    if target is None:
        return row
    row["target"] = target.text()
    at_the_floor = None if floor_ns is None else peer.contender.median_ns / floor_ns
    if at_the_floor is not None and not target.met(at_the_floor):
        return row | {"met": None, "beyond_floor": at_the_floor, "judged_by": "floor"}
    return row | {"met": target.met(ratio)}


def run_case(case, place, rounds):
    result = {"case": case.case, "work": case.work}
    try:
        lineup = case.setup(place)
    except Unavailable as reason:
        return result | {"status": str(reason)}
    peers_of_case = [peer.contender for peer in lineup.peers]
    run_rounds([lineup.ours, *peers_of_case, *lineup.floors], case.rounds or rounds, case.sample_ns)
    ours = lineup.ours
    floor_ns, floor_label = floors_together(lineup.floors) if lineup.floors else (None, None)
    peer_rows = [peer_row(peer, ours, floor_ns) for peer in lineup.peers]
    floor_rows = [
        timing(floor) | {"floor_ratio": ours.median_ns / floor.median_ns} for floor in lineup.floors
    ]
    floor_target = lineup.floor_target
    if any("beyond_floor" in row for row in peer_rows):
        floor_target = floor_target or NEAR_THE_FLOOR
    judged = None
    if floor_ns is not None:
        judged = {"against": floor_label, "floor_ratio": ours.median_ns / floor_ns}
        if len(lineup.floors) > 1:
            judged["median_ns"] = floor_ns
        if floor_target is not None:
            judged |= {
                "target": floor_target.text(),
                "met": floor_target.met(judged["floor_ratio"]),
            }
    return result | {
        "status": "ok",
        "rounds": case.rounds or rounds,
        "ours": timing(ours),
        "peers": peer_rows,
        "floors": floor_rows,
        "floor": judged,
    }


# ---- memory ----------------------------------------------------------------------------


def m1_fifo_store(samples=10_000_000, chunk=1_000_000):
    measured = memory_growth.measure("fifo", samples, chunk)
    per_sample = max(measured["filled_bytes"], measured["sliding_bytes"]) / samples
    peak = measured["peak_bytes"]
    return {
        "case": "M1",
        "work": f"FIFO store, one window of {samples:,} samples ({chunk:,} per chunk)",
        "bytes_per_sample": per_sample,
        "filled_bytes_per_sample": measured["filled_bytes"] / samples,
        "sliding_bytes_per_sample": measured["sliding_bytes"] / samples,
        "peak_bytes_per_sample": None if peak is None else peak / samples,
        "floor": 8,
        "target": "≤ 16 B/sample",
        "met": per_sample <= 16,
    }


# Less resident growth than this over a target's calls, by the trend of the readings
# (tests/memory_growth.py), the harness of the leak tests.
M2_BOUND = MiB
# The DuckDB ops' targets make at least this many calls in every run: 30 of the
# checkpoint engine's cycles, whose swing then cancels out of the trend.
M2_DUCKDB_CALLS = 30 * memory_growth.ENGINE_CYCLE


def m2_growth(calls, duckdb_calls):
    rows = []
    for target in memory_growth.measure("names"):
        count = duckdb_calls if target.startswith("duckdb") else calls
        with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as work:
            measured = memory_growth.measure("growth", target, count, work)
            rows.append(
                {
                    "case": "M2",
                    "work": target,
                    "calls": count,
                    "growth_bytes": measured["grown"],
                    "allocated_bytes": measured["allocated"],
                    "resident_bytes": measured["resident_bytes"],
                    "target": f"< {M2_BOUND / MiB:g} MiB",
                    "met": measured["grown"] < M2_BOUND,
                }
            )
    return rows


# ---- B8's database files ---------------------------------------------------------------


def b8_wal_and_fold(scratch):
    files = database_bench.table_files(scratch)
    wal = database_bench.wal_costs(files)
    fold = database_bench.fold_costs(files)
    return {
        "wal": wal,
        "fold": fold,
        "bytes_per_table": database_bench.wal_bytes_per_table(wal, fold),
    }


# ---- report ----------------------------------------------------------------------------


@dataclass(frozen=True)
class Line:
    """A row of the report: what was timed or measured, its figure, what else was
    measured beside it, and a target with its verdict (met None: judged otherwise)."""

    label: str
    figure: str = ""
    detail: str = ""
    target: str = ""
    met: bool | None = None


@dataclass(frozen=True)
class Section:
    case: str
    work: str
    lines: list[Line]


def duration(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def verdict(line):
    if not line.target:
        return ""
    return {True: "met", False: "MISSED", None: "see the floor"}[line.met]


def report(header, sections):
    """The one format of every case: a heading, then a row per figure in fixed columns."""
    lines = [*header, "", f"{'':59} {'figure':>10}  {'beside it':<30}  target"]
    for section in sections:
        lines.append(f"{section.case:<4} {section.work}")
        for line in section.lines:
            row = f"{'':5}{line.label:<54} {line.figure:>10}  {line.detail:<30}"
            lines.append(f"{row}  {line.target:<13} {verdict(line)}".rstrip())
    return "\n".join(lines)


def missed(sections):
    return [f"{s.case} {line.label}" for s in sections for line in s.lines if line.met is False]


def targeted(label, figure, detail, row):
    """A line judged by the target and verdict in `row`, if any."""
    return Line(label, figure, detail, row.get("target", ""), row.get("met"))


def speed_section(row):
    if row["status"] != "ok":
        return Section(row["case"], row["work"], [Line(row["status"])])
    ours, judged, floors_of_case = row["ours"], row["floor"] or {}, row["floors"]
    lines = [Line(ours["label"], duration(ours["median_ns"]))]
    for peer in row["peers"]:
        ratio = f"peer/ours {peer['peer_ratio']:.2f}"
        lines.append(targeted(peer["label"], duration(peer["median_ns"]), ratio, peer))
    for floor in floors_of_case:
        ratio = f"ours/floor {floor['floor_ratio']:.2f}"
        alone = judged if len(floors_of_case) == 1 else {}
        lines.append(
            targeted(f"floor: {floor['label']}", duration(floor["median_ns"]), ratio, alone)
        )
    if len(floors_of_case) > 1:
        ratio = f"ours/floor {judged['floor_ratio']:.2f}"
        lines.append(
            targeted(f"floor: {judged['against']}", duration(judged["median_ns"]), ratio, judged)
        )
    for peer in row["peers"]:
        if "beyond_floor" in peer:
            lines.append(
                Line(
                    f"{peer['target']} against {peer['label']} needs quorvel below its floor"
                    f" (peer/floor {peer['beyond_floor']:.2f}): judged by the floor instead"
                )
            )
    return Section(row["case"], row["work"], lines)


def m1_section(m1):
    per_sample = f"{m1['bytes_per_sample']:.2f} B"
    lines = [targeted("resident bytes per stored sample", per_sample, f"floor {m1['floor']} B", m1)]
    if m1["peak_bytes_per_sample"] is not None:
        label = "peak while filling (with each returned list)"
        lines.append(Line(label, f"{m1['peak_bytes_per_sample']:.2f} B"))
    return Section("M1", m1["work"], lines)


def m2_section(m2):
    work = (
        "resident growth over calls of each op and function on good payloads and bad:"
        " the median of the last third of the readings less that of the first"
    )
    growth = [(row, f"{row['growth_bytes'] / 1024:.0f} KiB") for row in m2]
    lines = [targeted(row["work"], kib, f"{row['calls']:,} calls", row) for row, kib in growth]
    return Section("M2", work, lines)


def b6_section(b6):
    work = (
        f"processes × {b6[0]['calls_per_process']:,} checkpoints of"
        f" {database_bench.CONTENTION_VALUES:,} values each"
    )
    lines = [
        Line(
            f"{row['processes']} × {row['file']}",
            f"{row['checkpoints_per_second']:.1f}/s",
            f"{duration(row['mean_call_ns'])}/call, waiting {row['waiting_share']:.0%},"
            f" on CPU {row['running_share']:.0%}, queued {row['queued_share']:.0%},"
            f" failed {row['failed']:,}",
        )
        for row in b6
    ]
    lines.append(
        Line(
            "waiting: 1 - one process's mean call / this mean call; on CPU, queued: shares"
            " of the call's wall time running, and waiting for a core"
        )
    )
    failures = [row for row in b6 if row["failed"]]
    if failures:
        lines.append(Line(f"first failure: {failures[0]['first_failure']}"))
    return Section("B6", work, lines)


def b7_section(b7):
    rates, seconds = b7["streams_per_second"], b7["seconds"]
    lines = []
    for label in ("1 worker", "2 workers", "no Dask"):
        start = seconds.get(f"start {label[0]}")
        started = f", cluster start {start:.2f} s" if start is not None else ""
        rate = f"{rates[label]:.2f} streams/s{started}"
        lines.append(Line(label, f"{seconds[label]:.2f} s", rate))
    lines.append(targeted("speed-up, 2 workers against 1", f"{b7['speed_up']:.2f}", "", b7))
    return Section("B7", f"{b7['work']}; medians of {b7['rounds']} rounds", lines)


def b9_section(b9):
    seconds = b9["seconds_per_chunk"]
    lines = [Line(label, duration(value * 1e9)) for label, value in seconds.items()]
    lines.append(
        Line("check of the CSV rows at the start", f"{b9['csv_rows_check_seconds']:.2f} s")
    )
    lines.append(targeted("bookkeeping, share of a chunk", f"{b9['overhead']:+.1%}", "", b9))
    return Section("B9", f"{b9['work']}; medians of {b9['rounds']} rounds", lines)


def b8_sections(b8):
    wal = Section(
        "B8",
        f"attach and detach of a file of {database_bench.WAL_TABLES:,} tables, WAL left in it",
        [
            Line(f"WAL of {row['wal_bytes'] / 1024:,.0f} KiB", duration(row["median_ns"]))
            for row in b8["wal"]
        ],
    )
    figure = b8["bytes_per_table"]
    fold = Section(
        "B8",
        "CHECKPOINT folding one checkpoint's commit into the file; the WAL bytes whose replay"
        " costs as much as a table's share of it",
        [
            Line(
                f"{row['tables']:,} tables, {row['used_blocks']:,} blocks in use",
                duration(row["median_ns"]),
                f"{row['wal_bytes_per_table']:,.0f} B",
            )
            for row in b8["fold"]
        ]
        + [
            Line("replay of the WAL at attach, per byte", f"{figure['replay_ns_per_byte']:.3g} ns"),
            Line("fold, per table (slope)", duration(figure["fold_ns_per_table"])),
            Line(
                "WAL bytes replayed for one table of a fold (slopes)",
                f"{figure['measured']:,.0f} B",
                f"assumed {figure['assumed']:,} B",
            ),
        ],
    )
    return [wal, fold]


def sections_of(results):
    sections = [speed_section(row) for row in results["speed"]]
    if results["m1"]:
        sections.append(m1_section(results["m1"]))
    if results["m2"]:
        sections.append(m2_section(results["m2"]))
    if results["b6"]:
        sections.append(b6_section(results["b6"]))
    if results["b7"]:
        sections.append(b7_section(results["b7"]))
    if results["b8"]:
        sections += b8_sections(results["b8"])
    if results["b9"]:
        sections.append(b9_section(results["b9"]))
    if results.get("b10"):
        sections.append(demo_job_bench.section(results["b10"], Section, Line))
    return sections


def header(speed):
    """The rounds as the cases ran them: the most common count, and the cases apart."""
    rounds = {row["case"]: row["rounds"] for row in speed if "rounds" in row}
    usual = statistics.mode(rounds.values()) if rounds else 0
    apart = ", ".join(f"{case}: {count}" for case, count in rounds.items() if count != usual)
    rounds_text = f"medians of {usual} interleaved rounds per case" + (
        f" ({apart})" if apart else ""
    )
    return [
        f"quorvel bench: {rounds_text if rounds else 'no speed case'};",
        "peer/ours = peer / quorvel (above 1: quorvel is faster);"
        " ours/floor = quorvel / floor (1: quorvel does only the required work)",
    ]


def progress(text):
    print(f"running {text} ...", file=sys.stderr, flush=True)


def machine():
    return {
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
    }


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds per speed case")
    parser.add_argument("--out", default="out/bench.json", help="where the JSON goes")
    parser.add_argument("--only", help="comma-separated case ids, e.g. B1,B4,M1")
    parser.add_argument(
        "--check", action="store_true", help="exit with status 1 when a target is missed"
    )
    parser.add_argument(
        "--floors",
        type=Path,
        default=FLOOR_LIBRARY,
        help="the floor library that `make bench` builds",
    )
    parser.add_argument("--m2-calls", type=int, default=100_000, help="M2 calls per target")
    parser.add_argument(
        "--m2-duckdb-calls",
        type=int,
        default=M2_DUCKDB_CALLS,
        help=f"M2 calls of the DuckDB ops (at least {M2_DUCKDB_CALLS:,})",
    )
    parser.add_argument(
        "--b6-calls", type=int, default=database_bench.CONTENTION_CALLS, help="B6 calls per process"
    )
    args = parser.parse_args()
    if not args.floors.is_file():
        parser.error(f"no floor library at {args.floors}: `make bench` builds it")
    return args


def run_cases(args, wanted):
    """Every case asked for, as {"speed": [rows], "m1": ..., "b8": ...}."""
    loops = floors.Loops(args.floors)
    duckdb_library = Path(quorvel.__file__).with_name("libduckdb.so")
    duckdb_calls = floors.DuckdbCalls(duckdb_library, loops) if duckdb_library.is_file() else None
    results = {"speed": [], "m1": None, "m2": None, "b6": None, "b7": None, "b8": None, "b9": None}
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as scratch:
        place = Place(loops, duckdb_calls, scratch)
        if "B8" in wanted:
            progress("B8 building files of 10 to 3,000 tables")
            database_bench.table_files(scratch)
        for case in CASES:
            if case.case in wanted:
                progress(f"{case.case} {case.work}")
                results["speed"].append(run_case(case, place, args.rounds))
        if "B8" in wanted:
            progress("B8 the costs of a WAL left in the file and of a fold")
            results["b8"] = b8_wal_and_fold(scratch)
        if "B6" in wanted:
            progress("B6 processes checkpointing at once")
            results["b6"] = database_bench.b6(scratch, args.b6_calls)
    if "M1" in wanted:
        progress("M1 FIFO store")
        results["m1"] = m1_fifo_store()
    if "M2" in wanted:
        progress("M2 resident growth")
        results["m2"] = m2_growth(args.m2_calls, max(args.m2_duckdb_calls, M2_DUCKDB_CALLS))
    if "B7" in wanted:
        progress(f"B7 {streams_bench.STREAMS} streams on Dask")
        results["b7"] = streams_bench.b7()
    if "B9" in wanted:
        progress(f"B9 the demo's chunk on a run of {demo_chunk_bench.CHUNKS:,} chunks")
        results["b9"] = demo_chunk_bench.b9()
    if "B10" in wanted:
        progress(f"B10 the demo's main job on {demo_job_bench.SAMPLES:,} samples")
        results["b10"] = demo_job_bench.b10()
    return results


def main():
    args = arguments()
    every = {case.case for case in CASES} | {"B6", "B7", "B8", "B9", "B10", "M1", "M2"}
    wanted = set(args.only.split(",")) if args.only else every
    results = run_cases(args, wanted)
    sections = sections_of(results)
    print(report(header(results["speed"]), sections))
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    document = {"machine": machine(), "rounds": args.rounds} | results
    out.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    if args.check and (misses := missed(sections)):
        sys.exit("targets missed: " + "; ".join(misses))


if __name__ == "__main__":
    main()
