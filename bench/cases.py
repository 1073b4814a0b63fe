"""The speed cases B1 to B5 and B8: quorvel's call in each, its peers (peers.py) and
its floors (floors.py), as the lineups that timing.py runs."""

import array
import json
import math
import os
import random
import tempfile

import database_bench
import floors
import numpy as np
import peers
from timing import (
    NEAR_THE_FLOOR,
    Case,
    Contender,
    Lineup,
    Peer,
    PeerTarget,
    Unavailable,
    checked,
    checked_floor,
    same_numbers,
    time_calls,
)

from quorvel import _velmira
from quorvel._database import (
    CHECKPOINT_OP,
    PIPELINE_STATE_DDL,
    PIPELINE_STATE_INSERT,
    data_table_ddl,
    data_table_name,
)

N = 1_000_000


def address_of(array):
    return array.ctypes.data


def as_pair(result):
    return result.mean, result.standard_error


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
