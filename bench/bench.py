"""quorvel against its peers and its floors: speed (B1-B5) and memory (M1, M2).

Each speed case runs quorvel, its peers and its floors interleaved in this process, for
several rounds, and reports the median time per call of each. A peer's ratio is
peer / quorvel, so above 1 quorvel is faster; a floor's ratio is quorvel / floor, so 1
means that quorvel does nothing but the work its result requires (floors.py). The memory
cases run in fresh processes (memory_probe.py). The table goes to stdout, and as JSON to
out/bench.json (--out).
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

import floors  # noqa: E402
import numpy as np  # noqa: E402
import peers  # noqa: E402
import streams_bench  # noqa: E402

from quorvel import _velmira  # noqa: E402

HERE = Path(__file__).resolve().parent
FLOOR_LIBRARY = HERE.parent / "build" / "cpp" / "bench" / "libbench_floors.so"
N = 1_000_000
SAMPLE_NS = 20_000_000  # each timed sample runs at least this long (many calls if short)
MiB = 1 << 20
SCRATCH = None  # a temporary directory for the files of the cases, set by main()
LOOPS = None  # the C++ loops of the floors (floors.Loops), set by main()


class Unavailable(Exception):
    """The case cannot run here (an op that is not registered)."""


@dataclass
class Contender:
    label: str
    call: Callable[[], object]
    floor: bool = False  # the least work that quorvel's result needs, not a peer
    times_ns: list[float] = field(default_factory=list)
    calls_per_sample: int = 1

    @property
    def median_ns(self):
        return statistics.median(self.times_ns)


@dataclass
class Target:
    """For a peer, a least ratio peer / quorvel; for a floor, a greatest quorvel / floor."""

    label: str
    bound: float
    strict: bool = False  # ratio > bound instead of >=
    floor: bool = False

    def met(self, ratio):
        if self.floor:
            return ratio <= self.bound
        return ratio > self.bound if self.strict else ratio >= self.bound

    def text(self):
        return f"{'≤' if self.floor else '>' if self.strict else '≥'} {self.bound:g}"


@dataclass
class Case:
    case: str
    work: str
    setup: Callable[[], tuple[Contender, list[Contender]]]
    targets: list[Target]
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


def checked(label, ours, call):
    """`call` as a contender, after checking that it gives `ours`' numbers."""
    same_numbers(ours, call(), label)
    return Contender(label, call)


def checked_floor(label, ours, call):
    """`call` as a floor, after checking that it gives `ours`' numbers to the last bit:
    the same work, with nothing around it."""
    if tuple(call()) != tuple(ours):
        raise AssertionError(f"{label} computes {call()}, quorvel {ours}")
    return Contender(label, call, floor=True)


def address_of(array):
    return array.ctypes.data


def as_pair(result):
    return result.mean, result.standard_error


# ---- cases -----------------------------------------------------------------------------


def sample_list(seed=1):
    rng = random.Random(seed)
    return [rng.uniform(0.5, 1.5) for _ in range(N)]


def b1_vector_sum_list():
    values = sample_list()
    ours = (_velmira.vector_sum(values),)
    return Contender("_velmira.vector_sum", lambda: _velmira.vector_sum(values)), [
        checked("builtin sum", ours, lambda: (sum(values),)),
        checked("math.fsum", ours, lambda: (math.fsum(values),)),
    ]


def b2_average_list(method):
    def setup():
        values = sample_list()
        ours = as_pair(_velmira.average(values, method))
        mean = "statistics.geometric_mean" if method == "geometric" else "statistics.fmean"
        return Contender(f"_velmira.average({method})", lambda: _velmira.average(values, method)), [
            checked("plain Python loop", ours, lambda: peers.python_average(values, method)),
            checked(f"{mean} + loop", ours, lambda: peers.statistics_average(values, method)),
            checked("NumPy from list", ours, lambda: peers.numpy_average_of_list(values, method)),
        ]

    return setup


B3_AVERAGE_FLOOR = "two in-order passes, C++ on the same memory"
B3_SUM_FLOOR = "in-order sum, C++ on the same memory"


def b3_average_array():
    samples = np.array(sample_list())
    ours = as_pair(_velmira.average(samples))
    floor = LOOPS.mean_and_standard_error(address_of(samples), samples.size)
    return Contender("_velmira.average", lambda: _velmira.average(samples)), [
        checked("NumPy mean, std / sqrt(n)", ours, lambda: peers.numpy_mean_std(samples)),
        checked("NumPy mean, dot of deviations", ours, lambda: peers.numpy_average(samples)),
        checked_floor(B3_AVERAGE_FLOOR, ours, floor),
    ]


def b3_vector_sum_array():
    samples = np.array(sample_list())
    ours = (_velmira.vector_sum(samples),)
    floor = LOOPS.in_order_sum(address_of(samples), samples.size)
    return Contender("_velmira.vector_sum", lambda: _velmira.vector_sum(samples)), [
        checked("NumPy sum", ours, lambda: (peers.numpy_sum(samples),)),
        checked_floor(B3_SUM_FLOOR, ours, floor),
    ]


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


def make_directory():
    return tempfile.mkdtemp(dir=SCRATCH)


B4_PYTHON = "plain Python (deque, loop, csv.writer)"
B4_NUMPY_LIST = "NumPy ring buffer, publishes a list"
B4_NUMPY_ARRAY = "NumPy ring buffer, keeps the array"


def b4_pipeline_step():
    keldrin = host()
    window_size, chunk_size = 1_000, 100
    rng = random.Random(4)
    chunks = [[rng.uniform(0.5, 1.5) for _ in range(chunk_size)] for _ in range(64)]
    directory = make_directory()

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
    steps = {
        B4_PYTHON: stepper("python", lambda p: peers.python_pipeline_step(python_window, p)),
        B4_NUMPY_LIST: stepper(
            "numpy-list",
            lambda p: peers.numpy_pipeline_step(list_window, p, np.ndarray.tolist),
        ),
        B4_NUMPY_ARRAY: stepper(
            "numpy-array",
            lambda p: peers.numpy_pipeline_step(array_window, p, np.ndarray.copy),
        ),
    }
    for _ in range(window_size // chunk_size):  # every window full, all in step
        ours = ours_step()
        theirs = {label: step() for label, step in steps.items()}
    for label, payload in theirs.items():
        if list(payload["window"]) != ours["window"]:
            raise AssertionError(f"{label} publishes another window than quorvel")
        same_numbers((ours["mean"], ours["se"]), (payload["mean"], payload["se"]), label)

    window_floor, passes_floor, append_floor = b4_floors(ours, directory)
    return Contender("keldrin: fifo_window_buffer, average, csv_sink", ours_step), [
        *(Contender(label, step) for label, step in steps.items()),
        window_floor,
        passes_floor,
        append_floor,
    ]


def b4_floors(ours, directory):
    """The floors of one step, on the window and the CSV line of `ours`, the payload of a
    step with a full window: the window's floats, the average's passes over them, and
    the bare calls of one locked append of the line."""
    floats = array.array("d", ours["window"])
    address, count = floats.buffer_info()
    passes = LOOPS.mean_and_standard_error(address, count)
    line = (",".join(str(value) for value in ours["stats"].values()) + "\n").encode()
    path = os.path.join(directory, "floor.csv")
    with open(path, "wb") as file:
        file.write(b"mean,se,standardError\n")
    return (
        Contender("window's floats: array('d', window).tolist()", floats.tolist, floor=True),
        checked_floor(
            "the average's two passes over them, C++", (ours["mean"], ours["se"]), passes
        ),
        Contender(
            "one locked CSV append, bare calls from Python",
            lambda: floors.locked_append(path, line),
            floor=True,
        ),
    )


def b5_checkpoint():
    keldrin = host()
    rng = random.Random(5)
    values = [rng.uniform(0.5, 1.5) for _ in range(1_000)]
    directory = make_directory()

    def payload(name):
        return {
            "run_id": "bench",
            "step": "B5",
            "duckdb_path": os.path.join(directory, f"{name}.duckdb"),
            "sample_id": 7,
            "values": list(values),
            "mean": 1.0,
        }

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
    return Contender("duckdb_checkpoint_cpp", ours), [
        Contender("duckdb package (one INSERT of unnest(list))", python),
    ]


CASES = [
    Case(
        "B1",
        "vector_sum, list of 1,000,000 floats",
        b1_vector_sum_list,
        [Target("builtin sum", 2)],
    ),
    Case(
        "B2",
        "average arithmetic, same list",
        b2_average_list("arithmetic"),
        [Target("plain Python loop", 10), Target("NumPy from list", 1, strict=True)],
    ),
    Case(
        "B2",
        "average geometric, same list",
        b2_average_list("geometric"),
        [Target("plain Python loop", 10), Target("NumPy from list", 1, strict=True)],
    ),
    Case(
        "B3",
        "average, float64 array of 1,000,000",
        b3_average_array,
        [
            Target("NumPy mean, std / sqrt(n)", 1),
            Target("NumPy mean, dot of deviations", 1),
            Target(B3_AVERAGE_FLOOR, 1.3, floor=True),
        ],
    ),
    Case(
        "B3",
        "vector_sum, same array",
        b3_vector_sum_array,
        [Target("NumPy sum", 1), Target(B3_SUM_FLOOR, 1.3, floor=True)],
    ),
    Case(
        "B4",
        "pipeline step: window 1,000, chunk 100, then average and csv_sink",
        b4_pipeline_step,
        [Target(B4_PYTHON, 3), Target(B4_NUMPY_LIST, 1.2)],
    ),
    Case(
        "B5",
        "duckdb_checkpoint_cpp, 1,000 values",
        b5_checkpoint,
        [Target("duckdb package (one INSERT of unnest(list))", 1.5)],
        rounds=7,
    ),
]


def timing_row(contender, ratio):
    return {
        "label": contender.label,
        "median_ns": contender.median_ns,
        "calls_per_sample": contender.calls_per_sample,
        "ratio": ratio,
    }


def floor_rows(ours, floors_of_case):
    """quorvel / floor for each floor, and for all of them together when there are several
    (the parts of one step)."""
    rows = [timing_row(floor, ours.median_ns / floor.median_ns) for floor in floors_of_case]
    if len(rows) > 1:
        together = sum(row["median_ns"] for row in rows)
        rows.append(
            {
                "label": "sum of the floors above",
                "median_ns": together,
                "ratio": ours.median_ns / together,
            }
        )
    return rows


def run_case(case, rounds):
    result = {"case": case.case, "work": case.work}
    try:
        ours, others = case.setup()
    except Unavailable as reason:
        return result | {"status": str(reason)}
    run_rounds([ours, *others], case.rounds or rounds)
    peer_rows = [
        timing_row(peer, peer.median_ns / ours.median_ns) for peer in others if not peer.floor
    ]
    floors_of_case = floor_rows(ours, [floor for floor in others if floor.floor])
    ratios = {row["label"]: row["ratio"] for row in peer_rows + floors_of_case}
    return result | {
        "status": "ok",
        "rounds": case.rounds or rounds,
        "ours": {
            "label": ours.label,
            "median_ns": ours.median_ns,
            "calls_per_sample": ours.calls_per_sample,
        },
        "peers": peer_rows,
        "floors": floors_of_case,
        "targets": [
            {
                "against": target.label,
                "kind": "floor" if target.floor else "peer",
                "target": target.text(),
                "met": target.met(ratios[target.label]),
            }
            for target in case.targets
        ],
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
            row |= {"status": "ok", "target": "< 1 MiB", "met": growth < MiB}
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


def speed_lines(row):
    head = f"{row['case']:<4} {row['work']}"
    if row["status"] != "ok":
        return [head, f"{'':5}{row['status']}"]
    targets = {target["against"]: target for target in row["targets"]}

    def line(other, label):
        target = targets.get(other["label"])
        goal = f"{target['target']:>6}  {verdict(target['met'])}" if target else ""
        timing = f"{duration(other['median_ns']):>10}  {other['ratio']:>7.2f}"
        return f"{labelled(label, 7)} {timing}   {goal}"

    lines = [head, f"{labelled(row['ours']['label'])} {duration(row['ours']['median_ns']):>10}"]
    lines += [line(peer, peer["label"]) for peer in row["peers"]]
    lines += [line(floor, f"floor: {floor['label']}") for floor in row["floors"]]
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
        f"quorvel bench: medians of {rounds} interleaved rounds per case (B5: 7);"
        " ratio = peer / quorvel (above 1 quorvel is faster),",
        "for a floor quorvel / floor (1: quorvel does only the required work)",
        "",
        f"{labelled('case', 0)} {'median':>10}  {'ratio':>7}   target",
    ]
    for row in speed:
        lines += speed_lines(row)
    lines += memory_lines(m1, m2)
    return "\n".join(lines)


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
        default=500,
        help="M2 calls of the DuckDB ops, which open and close a database each time",
    )
    args = parser.parse_args()
    wanted = set(args.only.split(",")) if args.only else None

    if not args.floors.is_file():
        parser.error(f"no floor library at {args.floors}: `make bench` builds it")
    global LOOPS, SCRATCH
    LOOPS = floors.Loops(args.floors)
    speed = []
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as SCRATCH:
        for case in CASES:
            if wanted is None or case.case in wanted:
                progress(f"{case.case} {case.work}")
                speed.append(run_case(case, args.rounds))
    m1 = m2 = None
    if wanted is None or "M1" in wanted:
        progress("M1 FIFO store")
        m1 = m1_fifo_store()
    if wanted is None or "M2" in wanted:
        progress("M2 resident growth")
        m2 = m2_growth(args.m2_calls, args.m2_duckdb_calls)

    b7 = None
    if wanted is None or "B7" in wanted:
        progress(f"B7 {streams_bench.STREAMS} streams on Dask")
        b7 = streams_bench.b7()
    print(report(speed, m1, m2, args.rounds))
    if b7:
        print("\n".join(streams_bench.b7_lines(b7, labelled)))
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(
        json.dumps(
            {"machine": machine(), "rounds": args.rounds, "speed": speed, "m1": m1, "m2": m2}
            | {"b7": b7},
            indent=2,
            ensure_ascii=False,
        )
        + "\n",
        encoding="utf-8",
    )


if __name__ == "__main__":
    main()
