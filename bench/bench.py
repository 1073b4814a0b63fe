"""quorvel against its peers and its floors: speed (B1-B8) and memory (M1, M2).

Each speed case runs quorvel, its peers and its floors interleaved in this process, for
several rounds, and reports the median time per call of each, with two ratios in columns
of their own: peer / quorvel for a peer (above 1 quorvel is faster), quorvel / floor for
a floor (1: quorvel does nothing but the work its result requires, floors.py). A peer's
target that quorvel could meet only by beating its floor is judged as quorvel ≤ 1.3× the
floor instead, and the report says so. The memory cases run in fresh processes
(memory_probe.py); B6 and B8's database files, WAL and fold costs are database_bench.py's,
B7 is streams_bench.py's. The table goes to stdout, and as JSON to out/bench.json (--out).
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
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

# One core for every contender: OpenBLAS's helper threads would otherwise spin
# beside the others (NumPy's dot) on this shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import database_bench  # noqa: E402
import floors  # noqa: E402
import numpy as np  # noqa: E402
import peers  # noqa: E402
import streams_bench  # noqa: E402

import quorvel  # noqa: E402
from quorvel import _velmira  # noqa: E402
from quorvel._database import table_name  # noqa: E402

HERE = Path(__file__).resolve().parent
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


# ---- timing ----------------------------------------------------------------------------


def time_calls(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def calibrate(contender):
    """Warm up, then pick the number of calls that makes one sample last SAMPLE_NS."""
    contender.call()
    once = max(time_calls(contender.call, 1), 1.0)
    contender.calls_per_sample = max(1, math.ceil(SAMPLE_NS / once))


def run_rounds(contenders, rounds):
    """Interleaved: every round times each contender once, in a rotating order."""
    for contender in contenders:
        calibrate(contender)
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
        keldrin.run_op("duckdb_checkpoint_cpp", payload("ours"))

    def python():
        peers.duckdb_checkpoint(payload("python"), peers.insert_rows_unnest)

    run_op_or_unavailable(keldrin, "duckdb_checkpoint_cpp", payload("ours"))
    python()
    same_numbers(
        peers.checkpoint_totals(payload("ours")),
        peers.checkpoint_totals(payload("python")),
        "the duckdb package's checkpoint",
    )
    lineup = Lineup(
        Contender("duckdb_checkpoint_cpp", ours),
        [Peer(Contender("duckdb package (one INSERT of unnest(list))", python), PeerTarget(1.5))],
        [],
        NEAR_THE_FLOOR,
    )
    if place.duckdb is None:
        return lineup
    attached, folded = payload("attached"), payload("folded")
    for file in (attached, folded):
        place.duckdb.attach_new(file["duckdb_path"], database_bench.BLOCK_SIZE)
    lineup.floors.append(
        Contender(
            "attach, append, commit, detach; C API from C++",
            bare_checkpoint(place.duckdb.attached_checkpoint(False), attached, payload("ours")),
        )
    )
    folding = Contender(
        "the same, folding at detach (DuckDB's default)",
        bare_checkpoint(place.duckdb.attached_checkpoint(True), folded, payload("ours")),
    )
    lineup.peers.append(Peer(folding))
    reference = Contender(
        "reference: open per call (the old path), C API",
        bare_checkpoint(place.duckdb.checkpoint, payload("floor"), payload("ours")),
    )
    lineup.peers.append(Peer(reference))
    return lineup


def bare_checkpoint(make_call, floor, ours):
    """DuckDB's part of one checkpoint like `ours`, into `floor`'s file by the bare calls
    of its C API that `make_call` makes, after checking that it leaves what `ours` does."""
    table = table_name("data", floor["run_id"], floor["step"])
    snapshot = json.dumps({key: value for key, value in floor.items() if key != "values"})
    state_row = [floor["run_id"], floor["step"], floor["duckdb_path"], table, snapshot]
    create_data = (
        f"CREATE TABLE IF NOT EXISTS {table} (idx BIGINT, value DOUBLE, sample_id BIGINT);"
    )
    call = make_call(
        floor["duckdb_path"],
        table,
        floor["values"],
        floor["sample_id"],
        [create_data, peers.STATE_TABLE, peers.STATE_INSERT],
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
            keldrin.run_op("duckdb_checkpoint_cpp", payload(f"ours-{tables}"))

        ours()
        open_per_call = bare_checkpoint(place.duckdb.checkpoint, opened, ours_payload)
        label = "open per call (the old path), C API"
        return Lineup(
            Contender("duckdb_checkpoint_cpp", ours),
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
    Case("B5", "duckdb_checkpoint_cpp, 1,000 values", b5_checkpoint, rounds=7),
    *(
        Case(
            "B8",
            f"duckdb_checkpoint_cpp, 250 values into a file of {tables:,} tables",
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
    run_rounds([lineup.ours, *peers_of_case, *lineup.floors], case.rounds or rounds)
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


def probe(*args):
    output = subprocess.run(
        [sys.executable, str(HERE / "memory_probe.py"), *map(str, args)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return json.loads(output)


def m1_fifo_store(samples=10_000_000, chunk=1_000_000):
    measured = probe("fifo", samples, chunk)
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


@dataclass(frozen=True)
class GrowthTarget:
    """Less resident growth than `bound` bytes over the probe's calls."""

    bound: int

    def met(self, growth):
        return growth < self.bound

    def text(self):
        return f"< {self.bound / MiB:g} MiB"


M2_TARGET = GrowthTarget(MiB)
# The DuckDB ops' probes make at least this many calls in every run.
M2_DUCKDB_CALLS = 2_000


def m2_growth(calls, duckdb_calls):
    rows = []
    for name in probe("names"):
        count = duckdb_calls if "duckdb" in name else calls
        measured = probe("growth", name, count)
        growth = measured["growth_bytes"]
        row = {"case": "M2", "work": name, "calls": measured["calls"], "growth_bytes": growth}
        if growth is None:
            row["status"] = "n/a (op not available)"
        else:
            row |= {"status": "ok", "target": M2_TARGET.text(), "met": M2_TARGET.met(growth)}
        rows.append(row)
    return rows


# ---- report ----------------------------------------------------------------------------


def duration(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def verdict(met):
    return "met" if met else "MISSED"


# Every label ends at the same column, whatever its indent.
LABEL_END = 59


def labelled(text, indent=5):
    return f"{'':{indent}}{text:<{LABEL_END - indent}}"


def ratio_text(ratio):
    return "" if ratio is None else f"{ratio:.2f}"


def timing_line(label, median_ns, peer_ratio=None, floor_ratio=None, goal=""):
    """One row of the table: the peer / quorvel and quorvel / floor columns apart."""
    median = "" if median_ns is None else duration(median_ns)
    return (
        f"{labelled(label, 7)} {median:>10}  {ratio_text(peer_ratio):>9}"
        f"  {ratio_text(floor_ratio):>10}   {goal}"
    ).rstrip()


def goal_text(row):
    if "target" not in row:
        return ""
    if row["met"] is None:
        return f"{row['target']:>6}  beyond the floor"
    return f"{row['target']:>6}  {verdict(row['met'])}"


def speed_lines(row):
    head = f"{row['case']:<4} {row['work']}"
    if row["status"] != "ok":
        return [head, f"{'':5}{row['status']}"]
    lines = [head, f"{labelled(row['ours']['label'])} {duration(row['ours']['median_ns']):>10}"]
    for peer in row["peers"]:
        lines.append(
            timing_line(peer["label"], peer["median_ns"], peer["peer_ratio"], goal=goal_text(peer))
        )
    judged = row["floor"]
    for floor in row["floors"]:
        alone = len(row["floors"]) == 1
        goal = goal_text(judged) if alone else ""
        label, ratio = f"floor: {floor['label']}", floor["floor_ratio"]
        lines.append(timing_line(label, floor["median_ns"], floor_ratio=ratio, goal=goal))
    if len(row["floors"]) > 1:
        label, ratio = f"floor: {judged['against']}", judged["floor_ratio"]
        goal = goal_text(judged)
        lines.append(timing_line(label, judged["median_ns"], floor_ratio=ratio, goal=goal))
    for peer in row["peers"]:
        if peer.get("met", True) is None:
            lines.append(
                f"{'':7}{peer['target']} against {peer['label']} would need quorvel faster than"
                f" its floor ({peer['label']} takes {peer['beyond_floor']:.2f}× the floor):"
            )
            lines.append(f"{'':7}judged as quorvel / floor {row['floor']['target']} instead")
    return lines


def memory_lines(m1, m2):
    lines = []
    if m1 is not None:
        lines += [
            f"M1   {m1['work']}",
            f"{labelled('resident bytes per stored sample')} {m1['bytes_per_sample']:>8.2f} B"
            f"  floor {m1['floor']}   {m1['target']}  {verdict(m1['met'])}",
        ]
        if m1["peak_bytes_per_sample"] is not None:
            lines.append(
                f"{labelled('peak while filling (with each returned list)')}"
                f" {m1['peak_bytes_per_sample']:>8.2f} B"
            )
    if not m2:
        return lines
    lines.append("M2   resident growth over repeated calls on small payloads (100 samples)")
    for row in m2:
        if row["status"] != "ok":
            lines.append(f"{labelled(row['work'])} {row['status']}")
            continue
        lines.append(
            f"{labelled(row['work'])} {row['growth_bytes'] / 1024:>8.0f} KiB"
            f"  {row['calls']:>7,} calls   {row['target']}  {verdict(row['met'])}"
        )
    return lines


def report(speed, m1, m2, rounds):
    lines = [
        f"quorvel bench: medians of {rounds} interleaved rounds per case (B5: 7, B8: 5);",
        "peer/ours = peer / quorvel (above 1: quorvel is faster);"
        " ours/floor = quorvel / floor (1: quorvel does only the required work)",
        "",
        f"{labelled('case', 0)} {'median':>10}  {'peer/ours':>9}  {'ours/floor':>10}   target",
    ]
    for row in speed:
        lines += speed_lines(row)
    lines += memory_lines(m1, m2)
    return "\n".join(lines)


def b8_wal_and_fold(scratch):
    files = database_bench.table_files(scratch)
    wal = database_bench.wal_costs(files)
    fold = database_bench.fold_costs(files)
    return {
        "wal": wal,
        "fold": fold,
        "bytes_per_table": database_bench.wal_bytes_per_table(wal, fold),
    }


def b8_lines(b8):
    tables = database_bench.WAL_TABLES
    lines = [f"B8   attach and detach of a file of {tables:,} tables, WAL left in it"]
    for row in b8["wal"]:
        label = f"WAL of {row['wal_bytes'] / 1024:,.0f} KiB"
        lines.append(f"{labelled(label)} {duration(row['median_ns']):>10}")
    lines.append(
        "B8   CHECKPOINT folding one checkpoint's commit into the file;"
        " the WAL bytes whose replay costs as much as a table's share of it"
    )
    for row in b8["fold"]:
        label = f"{row['tables']:,} tables, {row['used_blocks']:,} blocks in use"
        lines.append(
            f"{labelled(label)} {duration(row['median_ns']):>10}"
            f"  {row['wal_bytes_per_table']:>9,.0f} B"
        )
    figure = b8["bytes_per_table"]
    lines += [
        f"{labelled('replay of the WAL at attach, per byte')}"
        f" {figure['replay_ns_per_byte']:>8.3g} ns",
        f"{labelled('fold, per table (slope)')} {duration(figure['fold_ns_per_table']):>10}",
        f"{labelled('WAL bytes replayed for one table of a fold (slopes)')}"
        f" {figure['measured']:>8,.0f} B  assumed {figure['assumed']:,} B",
    ]
    return lines


def b6_lines(b6):
    lines = [
        f"B6   processes × {b6[0]['calls_per_process']:,} checkpoints of"
        f" {database_bench.CONTENTION_VALUES:,} values each",
        f"{labelled('', 0)} {'per second':>10}  {'per call':>9}  {'waiting':>10}"
        "   on CPU  queued  failed",
    ]
    for row in b6:
        label = f"{row['processes']} × {row['file']}"
        lines.append(
            f"{labelled(label)} {row['checkpoints_per_second']:>10.1f}"
            f"  {duration(row['mean_call_ns']):>9}  {row['waiting_share']:>10.0%}"
            f"   {row['running_share']:>6.0%}  {row['queued_share']:>6.0%}  {row['failed']:>6,}"
        )
    lines.append(
        f"{'':5}waiting: 1 - one process's mean call / this mean call;"
        " on CPU, queued: shares of the call's wall time running, and waiting for a core"
    )
    failures = [row for row in b6 if row["failed"]]
    if failures:
        lines.append(f"{'':5}first failure: {failures[0]['first_failure']}")
    return lines


def progress(text):
    print(f"running {text} ...", file=sys.stderr, flush=True)


def machine():
    return {
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="rounds per speed case")
    parser.add_argument("--out", default="out/bench.json", help="where the JSON goes")
    parser.add_argument("--only", help="comma-separated case ids, e.g. B1,B4,M1")
    parser.add_argument(
        "--floors",
        type=Path,
        default=FLOOR_LIBRARY,
        help="the floor library that `make bench` builds",
    )
    parser.add_argument("--m2-calls", type=int, default=100_000, help="M2 calls per probe")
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
    wanted = set(args.only.split(",")) if args.only else None

    if not args.floors.is_file():
        parser.error(f"no floor library at {args.floors}: `make bench` builds it")
    loops = floors.Loops(args.floors)
    duckdb_library = Path(quorvel.__file__).with_name("libduckdb.so")
    duckdb_calls = floors.DuckdbCalls(duckdb_library, loops) if duckdb_library.is_file() else None
    speed = []
    b6 = b8 = None
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as scratch:
        place = Place(loops, duckdb_calls, scratch)
        if wanted is None or "B8" in wanted:
            progress("B8 building files of 10 to 3,000 tables")
            database_bench.table_files(scratch)
        for case in CASES:
            if wanted is None or case.case in wanted:
                progress(f"{case.case} {case.work}")
                speed.append(run_case(case, place, args.rounds))
        if wanted is None or "B8" in wanted:
            progress("B8 the costs of a WAL left in the file and of a fold")
            b8 = b8_wal_and_fold(scratch)
        if wanted is None or "B6" in wanted:
            progress("B6 processes checkpointing at once")
            b6 = database_bench.b6(scratch, args.b6_calls)
    m1 = m2 = None
    if wanted is None or "M1" in wanted:
        progress("M1 FIFO store")
        m1 = m1_fifo_store()
    if wanted is None or "M2" in wanted:
        progress("M2 resident growth")
        m2 = m2_growth(args.m2_calls, max(args.m2_duckdb_calls, M2_DUCKDB_CALLS))

    b7 = None
    if wanted is None or "B7" in wanted:
        progress(f"B7 {streams_bench.STREAMS} streams on Dask")
        b7 = streams_bench.b7()
    print(report(speed, m1, m2, args.rounds))
    if b6:
        print("\n".join(b6_lines(b6)))
    if b8:
        print("\n".join(b8_lines(b8)))
    if b7:
        print("\n".join(streams_bench.b7_lines(b7, labelled)))
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(
        json.dumps(
            {"machine": machine(), "rounds": args.rounds, "speed": speed, "m1": m1, "m2": m2}
            | {"b6": b6, "b7": b7, "b8": b8},
            indent=2,
            ensure_ascii=False,
        )
        + "\n",
        encoding="utf-8",
    )


if __name__ == "__main__":
    main()
