"""quorvel against its peers and its floors: speed (B1-B10) and memory (M1-M3).

Each speed case runs quorvel, its peers and its floors interleaved in this process, for
several rounds, and reports the median time per call of each, with two ratios: peer /
quorvel for a peer (above 1 quorvel is faster), quorvel / floor for a floor (1: quorvel
does nothing but the work its result requires, floors.py). A peer's target that quorvel
could meet only by beating its floor is judged as quorvel ≤ 1.3× the floor instead, and
the report says so. The memory cases run in fresh processes (memory.py, by
memory_growth.py, the leak tests' harness too, and M3 as a user runs the jobs, by
whole_jobs.py, which B10 times too); B6 and B8's database files, WAL and fold costs
are database_bench.py's, B7 is streams_bench.py's, B9 demo_chunk_bench.py's, B10
demo_job_bench.py's. Every case goes into one table on stdout (`report`), and as JSON
to out/bench.json (--out); --check exits with status 1 when a target is missed.
"""

import argparse
import json
import os
import platform
import sys
import tempfile
from pathlib import Path

# One core for every contender: OpenBLAS's helper threads would otherwise spin
# beside the others (NumPy's dot) on this shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# The demo is imported by name, from demo/ on PYTHONPATH (`make bench` sets it).
import database_bench  # noqa: E402
import demo_chunk_bench  # noqa: E402
import demo_job_bench  # noqa: E402
import floors  # noqa: E402
import numpy as np  # noqa: E402
import streams_bench  # noqa: E402
from cases import CASES  # noqa: E402
from memory import (  # noqa: E402
    M2_DUCKDB_CALLS,
    M3_PANDAS_SAMPLES,
    M3_SAMPLES,
    m1_fifo_store,
    m2_growth,
    m3_peaks,
)
from report import header, missed, report, sections_of  # noqa: E402
from timing import Place, run_case  # noqa: E402

import quorvel  # noqa: E402

HERE = Path(__file__).resolve().parent
FLOOR_LIBRARY = HERE.parent / "build" / "cpp" / "bench" / "libbench_floors.so"


def b8_wal_and_fold(scratch):
    files = database_bench.table_files(scratch)
    wal = database_bench.wal_costs(files)
    fold = database_bench.fold_costs(files)
    return {
        "wal": wal,
        "fold": fold,
        "bytes_per_table": database_bench.wal_bytes_per_table(wal, fold),
    }


def progress(text):
    print(f"running {text} ...", file=sys.stderr, flush=True)


def machine():
    return {
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
    }


def wanted_cases(only):
    every = {case.case for case in CASES} | {"B6", "B7", "B8", "B9", "B10", "M1", "M2", "M3"}
    return set(only.split(",")) if only else every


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
    parser.add_argument(
        "--m3-samples",
        type=int,
        nargs=2,
        default=M3_SAMPLES,
        metavar=("SMALL", "LARGE"),
        help="M3: the main job's input files, in samples",
    )
    parser.add_argument(
        "--m3-pandas-samples",
        type=int,
        nargs="+",
        default=M3_PANDAS_SAMPLES,
        metavar="SAMPLES",
        help="M3: the pandas way's input files, in samples (the largest is the yardstick)",
    )
    args = parser.parse_args()
    timed = wanted_cases(args.only) & {case.case for case in CASES}
    if timed and not args.floors.is_file():
        parser.error(f"no floor library at {args.floors}: `make bench` builds it")
    return args


def place_of(floor_library, scratch):
    """What the timed cases share; only they need the floor library."""
    loops = floors.Loops(floor_library)
    duckdb_library = Path(quorvel.__file__).with_name("libduckdb.so")
    duckdb_calls = floors.DuckdbCalls(duckdb_library, loops) if duckdb_library.is_file() else None
    return Place(loops, duckdb_calls, scratch)


def run_cases(args, wanted):
    """Every case asked for, as {"speed": [rows], "m1": ..., "b8": ...}."""
    results = {"speed": []} | dict.fromkeys(["m1", "m2", "m3", "b6", "b7", "b8", "b9"])
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as scratch:
        if any(case.case in wanted for case in CASES):
            place = place_of(args.floors, scratch)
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
    if "M3" in wanted:
        sizes = sorted({*args.m3_samples, *args.m3_pandas_samples})
        progress(f"M3 peak memory of whole jobs on {', '.join(f'{n:,}' for n in sizes)} samples")
        results["m3"] = m3_peaks(args.m3_samples, args.m3_pandas_samples)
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
    wanted = wanted_cases(args.only)
    results = run_cases(args, wanted)
    sections = sections_of(results)
    if results.get("b10"):
        sections.append(demo_job_bench.section(results["b10"]))
    print(report(header(results["speed"]), sections))
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    document = {"machine": machine(), "rounds": args.rounds} | results
    out.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    if args.check and (misses := missed(sections)):
        sys.exit("targets missed: " + "; ".join(misses))


if __name__ == "__main__":
    main()
