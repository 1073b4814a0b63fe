"""The database file's side of the checkpoints: files with many tables (B8), what a WAL
left in the file and a fold cost (B8), and several processes at once (B6).

The files are built with the duckdb package, as the checkpoints make them: DuckDB's blocks,
a data table of 250 rows per checkpointed step and a pipeline_state row for each.
"""

import multiprocessing
import os
import shutil
import statistics
import time

import duckdb

from quorvel._database import (
    CHECKPOINT_OP,
    ENGINE_PRAGMAS,
    ENGINE_SETTINGS,
    PIPELINE_STATE_DDL,
    PIPELINE_STATE_INSERT,
    WAL_BYTES_PER_TABLE,
    data_table_ddl,
    data_table_name,
    sql_literal,
)

BLOCK_SIZE = 262144  # DuckDB's default, which new files keep
TABLE_COUNTS = (10, 100, 1_000, 3_000)
ROWS = 250
WAL_SIZES = (0, 64 << 10, 256 << 10, 1 << 20, 4 << 20)
WAL_TABLES = 1_000


def engine():
    """An in-memory engine set as the checkpoint op's: one thread, no fold at detach."""
    connection = duckdb.connect(":memory:", config=ENGINE_SETTINGS)
    for pragma in ENGINE_PRAGMAS:
        connection.execute(pragma)
    connection.execute("SET enable_progress_bar = false")
    return connection


def build_file(path, tables):
    """A file of `tables` data tables of ROWS rows each, with their pipeline_state rows:
    one connection, one transaction."""
    connection = engine()
    connection.execute(f"ATTACH {sql_literal(path)} AS built (BLOCK_SIZE {BLOCK_SIZE})")
    connection.execute("USE built")
    connection.execute("BEGIN TRANSACTION")
    connection.execute(PIPELINE_STATE_DDL)
    for index in range(tables):
        table = data_table_name(f"run{index}", "C")
        connection.execute(data_table_ddl(table))
        connection.execute(
            f"INSERT INTO {table} SELECT range, random() + 0.5, {index} FROM range({ROWS})"
        )
        connection.execute(PIPELINE_STATE_INSERT, [f"run{index}", "C", path, table, "{}"])
    connection.execute("COMMIT")
    connection.execute("CHECKPOINT")
    connection.execute("USE memory")
    connection.execute("DETACH built")
    connection.close()


def table_files(scratch, counts=TABLE_COUNTS):
    """{tables: path} of the files built for this run in `scratch`."""
    files = {}
    for tables in counts:
        path = os.path.join(scratch, f"tables-{tables}.duckdb")
        if not os.path.exists(path):
            build_file(path, tables)
        files[tables] = path
    return files


def copy_of(path, name):
    """A copy of the database at `path` (with its WAL) beside it under `name`."""
    copy = os.path.join(os.path.dirname(path), name)
    shutil.copyfile(path, copy)
    if os.path.exists(path + ".wal"):
        shutil.copyfile(path + ".wal", copy + ".wal")
    return copy


def wal_size(path):
    try:
        return os.path.getsize(path + ".wal")
    except FileNotFoundError:
        return 0


def commit_like_a_checkpoint(connection, index):
    """One checkpoint's commit: ROWS values into a data table and a state row."""
    table = data_table_name("wal", "C")
    connection.execute("BEGIN TRANSACTION")
    connection.execute(data_table_ddl(table))
    connection.execute(
        f"INSERT INTO {table} SELECT range, random() + 0.5, {index} FROM range({ROWS})"
    )
    connection.execute(PIPELINE_STATE_INSERT, ["wal", "C", "-", table, '{"run_id": "wal"}'])
    connection.execute("COMMIT")


def grow_wal(path, size):
    """Leaves at least `size` bytes of checkpoint commits in the WAL of `path`."""
    connection = engine()
    connection.execute(f"ATTACH {sql_literal(path)} AS grown")
    connection.execute("USE grown")
    index = 0
    while wal_size(path) < size:
        commit_like_a_checkpoint(connection, index)
        index += 1
    connection.execute("USE memory")
    connection.execute("DETACH grown")
    connection.close()


def attach_detach_ns(connection, path, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        connection.execute(f"ATTACH {sql_literal(path)} AS timed")
        connection.execute("DETACH timed")
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times)


def wal_costs(files, repeats=7):
    """Rows of the cost of one attach and detach of the WAL_TABLES file with WAL_SIZES
    bytes of checkpoint commits left in its WAL."""
    connection = engine()
    rows = []
    for size in WAL_SIZES:
        path = copy_of(files[WAL_TABLES], f"wal-{size}.duckdb")
        if size:
            grow_wal(path, size)
        left = wal_size(path)
        median = attach_detach_ns(connection, path, repeats)
        if wal_size(path) != left:
            raise RuntimeError(f"attach and detach changed the WAL of {path}")
        rows.append({"wal_bytes": left, "median_ns": median})
    connection.close()
    return rows


def blocks_in_use(connection, alias):
    (blocks,) = connection.execute(
        "SELECT used_blocks FROM pragma_database_size() WHERE database_name = ?", [alias]
    ).fetchone()
    return blocks


def fold_costs(files, repeats=5):
    """Rows of the cost of one CHECKPOINT that folds one checkpoint's commit into each
    file of `files`, and the blocks that file has in use."""
    connection = engine()
    rows = []
    for tables, original in files.items():
        path = copy_of(original, f"fold-{tables}.duckdb")
        connection.execute(f"ATTACH {sql_literal(path)} AS folded")
        connection.execute("USE folded")
        times = []
        for index in range(repeats):
            commit_like_a_checkpoint(connection, index)
            start = time.perf_counter_ns()
            connection.execute("CHECKPOINT")
            times.append(time.perf_counter_ns() - start)
        blocks = blocks_in_use(connection, "folded")
        connection.execute("USE memory")
        connection.execute("DETACH folded")
        rows.append(
            {"tables": tables, "used_blocks": blocks, "median_ns": statistics.median(times)}
        )
    connection.close()
    return rows


def slope(points):
    """The least-squares slope of y over x."""
    xs, ys = zip(*points, strict=True)
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys, strict=True)) / spread


def wal_bytes_per_table(wal_rows, fold_rows):
    """The WAL bytes whose replay at attach costs as much as one table's share of a
    fold: the fold's cost per table over the replay's cost per byte, both slopes of
    least-squares lines (and for each file, its fold over its tables)."""
    per_byte = slope([(row["wal_bytes"], row["median_ns"]) for row in wal_rows])
    per_table = slope([(row["tables"], row["median_ns"]) for row in fold_rows])
    for row in fold_rows:
        # The same figure for this file alone: its whole fold shared among its tables.
        row["wal_bytes_per_table"] = row["median_ns"] / row["tables"] / per_byte
    return {
        "replay_ns_per_byte": per_byte,
        "fold_ns_per_table": per_table,
        "measured": per_table / per_byte,
        "assumed": WAL_BYTES_PER_TABLE,
    }


# ---- B6: processes on one file, or a file each ------------------------------------------

CONTENTION_CALLS = 100
CONTENTION_VALUES = 1_000
PROCESS_COUNTS = (1, 2, 4)


def schedule_ns():
    """This thread's time so far running and queued for a CPU (/proc/thread-self/schedstat,
    ns), and its wall clock."""
    with open("/proc/thread-self/schedstat") as schedstat:
        running, queued, _ = (int(field) for field in schedstat.read().split())
    return running, queued, time.perf_counter_ns()


def checkpoint_worker(path, worker, barrier, calls):
    """`calls` checkpoints into `path` after the others are ready: the wall time of each
    call that succeeded with its time running and queued for a CPU, the errors of those
    that failed, and the start and end of the run."""
    import keldrin

    from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)

    values = [0.5 + (i % 97) / 97 for i in range(CONTENTION_VALUES)]
    barrier.wait()
    started = time.perf_counter()
    walls, spans, failures = [], [], []
    for call in range(calls):
        payload = {
            "run_id": f"b6-{worker}",
            "step": "C",
            "duckdb_path": path,
            "sample_id": call,
            "values": list(values),
            "duckdb_timeout": 60,
        }
        before = schedule_ns()
        try:
            keldrin.run_op(CHECKPOINT_OP, payload)
        except keldrin.OpError as error:
            failures.append(str(error))
            continue
        running, queued, wall = (b - a for a, b in zip(before, schedule_ns(), strict=True))
        walls.append(wall)
        spans.append((running, queued))
    return {
        "started": started,
        "ended": time.perf_counter(),
        "walls": walls,
        "spans": spans,
        "failures": failures,
    }


def contention_run(context, paths, calls):
    """One worker process per path, started together."""
    with context.Manager() as manager:
        barrier = manager.Barrier(len(paths))
        with context.Pool(len(paths)) as pool:
            jobs = [
                pool.apply_async(checkpoint_worker, (path, worker, barrier, calls))
                for worker, path in enumerate(paths)
            ]
            return [job.get(timeout=600) for job in jobs]


def first_checkpoint(path):
    """The file made by one checkpoint, so that the runs time writes, not its creation."""
    import keldrin

    from quorvel import _sarnovy  # noqa: F401

    keldrin.run_op(CHECKPOINT_OP, {"run_id": "b6", "duckdb_path": path, "values": [1.0]})


def b6(scratch, calls=CONTENTION_CALLS):
    """Rows for each process count and layout (one shared file, or a file each)."""
    context = multiprocessing.get_context("forkserver")
    folder = os.path.join(scratch, "b6")
    os.makedirs(folder, exist_ok=True)
    rows = []
    for processes in PROCESS_COUNTS:
        for shared in (True, False):
            if shared and processes == 1:
                continue
            name = "shared" if shared else "own"
            paths = [
                os.path.join(folder, f"{processes}-{name}-{0 if shared else i}.duckdb")
                for i in range(processes)
            ]
            for path in sorted(set(paths)):
                first_checkpoint(path)
            results = contention_run(context, paths, calls)
            span = max(r["ended"] for r in results) - min(r["started"] for r in results)
            walls = [wall for r in results for wall in r["walls"]]
            spans = [span for r in results for span in r["spans"]]
            failures = [failure for r in results for failure in r["failures"]]
            rows.append(
                {
                    "processes": processes,
                    "file": "one shared file" if shared else "a file each",
                    "calls": len(walls) + len(failures),
                    "calls_per_process": calls,
                    "failed": len(failures),
                    "first_failure": failures[0] if failures else None,
                    "checkpoints_per_second": len(walls) / span,  # those that succeeded
                    "median_call_ns": statistics.median(walls),
                    "mean_call_ns": statistics.fmean(walls),
                    "running_share": sum(running for running, _ in spans) / sum(walls),
                    "queued_share": sum(queued for _, queued in spans) / sum(walls),
                }
            )
    alone = rows[0]["mean_call_ns"]
    for row in rows:
        row["waiting_share"] = max(0.0, 1 - alone / row["mean_call_ns"])
    return rows
