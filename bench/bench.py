"""quorvel against its peers: speed (B1-B5) and memory (M1, M2).

Each speed case runs quorvel and its peers interleaved in this process, for several
rounds, and reports the median time per call of each; the ratio is peer / quorvel, so
above 1 quorvel is faster. The memory cases run in fresh processes (memory_probe.py).
The table goes to stdout, and as JSON to out/bench.json (--out).
"""

import argparse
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

import numpy as np  # noqa: E402
import peers  # noqa: E402

from quorvel import _velmira  # noqa: E402

HERE = Path(__file__).resolve().parent
N = 1_000_000
SAMPLE_NS = 20_000_000  # each timed sample runs at least this long (many calls if short)
MiB = 1 << 20
SCRATCH = None  # a temporary directory for the files of the cases, set by main()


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


@dataclass
class Target:
    peer: str
    min_ratio: float
    strict: bool = False  # ratio > min_ratio instead of >=

    def met(self, ratio):
        return ratio > self.min_ratio if self.strict else ratio >= self.min_ratio

    def text(self):
        return f"{'>' if self.strict else '≥'} {self.min_ratio:g}"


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


def b3_average_array():
    array = np.array(sample_list())
    ours = as_pair(_velmira.average(array))
    return Contender("_velmira.average", lambda: _velmira.average(array)), [
        checked("NumPy mean, std / sqrt(n)", ours, lambda: peers.numpy_mean_std(array)),
        checked("NumPy mean, dot of deviations", ours, lambda: peers.numpy_average(array)),
    ]


def b3_vector_sum_array():
    array = np.array(sample_list())
    ours = (_velmira.vector_sum(array),)
    return Contender("_velmira.vector_sum", lambda: _velmira.vector_sum(array)), [
        checked("NumPy sum", ours, lambda: (peers.numpy_sum(array),)),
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

    ours_payload = payloads("ours")

    def ours_step():
        payload = ours_payload()
        for name in ("fifo_window_buffer", "average", "csv_sink"):
            keldrin.run_op(name, payload)
        return payload

    # Payloads that touch neither the window nor a file.
    run_op_or_unavailable(keldrin, "fifo_window_buffer", {"fifoId": "bench-probe"})
    run_op_or_unavailable(keldrin, "average", {})
    run_op_or_unavailable(keldrin, "csv_sink", {})

    window = peers.new_window(window_size)
    python_payload = payloads("python")

    def python_step():
        payload = python_payload()
        peers.python_pipeline_step(window, payload)
        return payload

    for _ in range(window_size // chunk_size):  # both windows full, both in step
        ours, python = ours_step(), python_step()
    same_numbers(
        (ours["mean"], ours["se"], len(ours["window"])),
        (python["mean"], python["se"], len(python["window"])),
        "the plain Python step",
    )
    return Contender("keldrin: fifo_window_buffer, average, csv_sink", ours_step), [
        Contender("plain Python (deque, loop, csv.writer)", python_step),
    ]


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
        [Target("NumPy mean, std / sqrt(n)", 1), Target("NumPy mean, dot of deviations", 1)],
    ),
    Case("B3", "vector_sum, same array", b3_vector_sum_array, [Target("NumPy sum", 1)]),
    Case(
        "B4",
        "pipeline step: window 1,000, chunk 100, then average and csv_sink",
        b4_pipeline_step,
        [Target("plain Python (deque, loop, csv.writer)", 3)],
    ),
    Case(
        "B5",
        "duckdb_checkpoint_cpp, 1,000 values",
        b5_checkpoint,
        [Target("duckdb package (one INSERT of unnest(list))", 1.5)],
        rounds=7,
    ),
]


def run_case(case, rounds):
    result = {"case": case.case, "work": case.work}
    try:
        ours, others = case.setup()
    except Unavailable as reason:
        return result | {"status": str(reason)}
    run_rounds([ours, *others], case.rounds or rounds)
    peer_rows = [
        {
            "label": peer.label,
            "median_ns": peer.median_ns,
            "calls_per_sample": peer.calls_per_sample,
            "ratio": peer.median_ns / ours.median_ns,
        }
        for peer in others
    ]
    ratios = {row["label"]: row["ratio"] for row in peer_rows}
    return result | {
        "status": "ok",
        "rounds": case.rounds or rounds,
        "ours": {
            "label": ours.label,
            "median_ns": ours.median_ns,
            "calls_per_sample": ours.calls_per_sample,
        },
        "peers": peer_rows,
        "targets": [
            {
                "peer": target.peer,
                "target": target.text(),
                "met": target.met(ratios[target.peer]),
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


def speed_lines(row):
    head = f"{row['case']:<4} {row['work']}"
    if row["status"] != "ok":
        return [head, f"{'':5}{row['status']}"]
    targets = {target["peer"]: target for target in row["targets"]}
    lines = [head, f"{'':5}{row['ours']['label']:<48} {duration(row['ours']['median_ns']):>10}"]
    for peer in row["peers"]:
        target = targets.get(peer["label"])
        goal = f"{target['target']:>6}  {verdict(target['met'])}" if target else ""
        lines.append(
            f"{'':7}{peer['label']:<46} {duration(peer['median_ns']):>10}"
            f"  {peer['ratio']:>7.2f}   {goal}"
        )
    return lines


def memory_lines(m1, m2):
    lines = []
    if m1 is not None:
        lines += [
            f"M1   {m1['work']}",
            f"{'':5}{'resident bytes per stored sample':<48} {m1['bytes_per_sample']:>8.2f} B"
            f"  floor {m1['floor']}   {m1['target']}  {verdict(m1['met'])}",
        ]
        if m1["peak_bytes_per_sample"] is not None:
            lines.append(
                f"{'':5}{'peak while filling (with each returned list)':<48}"
                f" {m1['peak_bytes_per_sample']:>8.2f} B"
            )
    if not m2:
        return lines
    lines.append("M2   resident growth over repeated calls on small payloads (100 samples)")
    for row in m2:
        if row["status"] != "ok":
            lines.append(f"{'':5}{row['work']:<48} {row['status']}")
            continue
        lines.append(
            f"{'':5}{row['work']:<48} {row['growth_bytes'] / 1024:>8.0f} KiB"
            f"  {row['calls']:>7,} calls   {row['target']}  {verdict(row['met'])}"
        )
    return lines


def report(speed, m1, m2, rounds):
    lines = [
        f"quorvel bench: medians of {rounds} interleaved rounds per case (B5: 7);"
        " ratio = peer / quorvel, above 1 quorvel is faster",
        "",
        f"{'case':<53}{'median':>10}  {'ratio':>7}   target",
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
    parser.add_argument("--m2-calls", type=int, default=100_000, help="M2 calls per probe")
    parser.add_argument(
        "--m2-duckdb-calls",
        type=int,
        default=500,
        help="M2 calls of the DuckDB ops, which open and close a database each time",
    )
    args = parser.parse_args()
    wanted = set(args.only.split(",")) if args.only else None

    global SCRATCH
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

    print(report(speed, m1, m2, args.rounds))
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(
        json.dumps(
            {"machine": machine(), "rounds": args.rounds, "speed": speed, "m1": m1, "m2": m2},
            indent=2,
            ensure_ascii=False,
        )
        + "\n",
        encoding="utf-8",
    )


if __name__ == "__main__":
    main()
