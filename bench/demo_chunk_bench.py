"""B9: the demo's main job per chunk (window, average, CSV row, checkpoint) on a run of
100,000 chunks of an input file, with the bookkeeping that lets a stopped run go on
(the position and settings stored with each checkpoint, the check of the CSV rows
already written, the input's positions and digest) and without it, as the pipeline ran
before it had any. Rounds interleave the two, into a database and a stats.csv that
already hold the run's 100,000 chunks; reading the input is timed apart, per chunk.
"""

import json
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

import duckdb
from quorvel_demo.run import pipeline
from quorvel_demo.run.plan import Stream
from quorvel_demo.run.run_record import chunk_position, run_settings
from quorvel_demo.run.written import written_rows
from quorvel_demo.sources import Rules
from quorvel_demo.sources.positions import FilePosition, finished
from quorvel_demo.sources.text_input import input_chunks
from timing import turns

from quorvel._database import CHECKPOINT_OP, PIPELINE_STATE_DDL, data_table_ddl

CHUNKS, CHUNK_SIZE, WINDOW = 100_000, 2, 10
CHUNKS_PER_ROUND = 100
OVERHEAD_TARGET = 0.03


def checkpoint_alone(payload, chunk, number, record):
    """The chunk that pipeline.run_chunk_ops left in `payload`, checkpointed on its own
    with `record`: the demo's loop as it ran before checkpoints could wait."""
    payload.update(record)
    payload["values"] = chunk
    pipeline.run_op(
        CHECKPOINT_OP, payload, f"chunk {number}", pipeline.WRITTEN_BEFORE[CHECKPOINT_OP]
    )


def input_file(folder):
    path = folder / "b9.csv"
    path.write_text("".join(f"{10 + (i % 97) / 7:.6f}\n" for i in range(CHUNKS * CHUNK_SIZE)))
    return path


def stored_run(folder, stream, samples):
    """The run's 100,000 chunks, in the database and in stats.csv, as a run leaves them."""
    db_path, csv_path = folder / "quorvel.duckdb", folder / "stats.csv"
    state = {"run_id": stream.run_id, "step": "samples", "run": run_settings(stream)}
    with duckdb.connect(str(db_path)) as db:
        db.execute(data_table_ddl("data_b9_samples"))
        db.execute(PIPELINE_STATE_DDL)
        db.execute(
            "INSERT INTO data_b9_samples SELECT i % 2, ?[i + 1], i // 2 + 1 FROM range(?) t(i)",
            [samples, len(samples)],
        )
        rows = [
            ("b9", "samples", str(db_path), "data_b9_samples", json.dumps(state | {"sample_id": i}))
            for i in range(1, CHUNKS + 1)
        ]
        db.executemany("INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)", rows)
    with csv_path.open("w") as file:
        file.write(",".join(pipeline.CSV_COLUMNS) + "\n")
        file.writelines(f"b9,{i},2,10,arithmetic,11.0,0.5\n" for i in range(1, CHUNKS + 1))
    return db_path, csv_path


def chunks(stream, samples, paths, first, bookkeeping):
    """CHUNKS_PER_ROUND chunks from `first`; seconds per chunk."""
    payload = {}
    fifo_id = f"b9#{uuid.uuid4().hex[:8]}"
    settings = run_settings(stream)
    written = written_rows(paths[1], stream.run_id, first) if bookkeeping else None
    started = time.perf_counter()
    for n in range(CHUNKS_PER_ROUND):
        chunk = samples[n * CHUNK_SIZE : (n + 1) * CHUNK_SIZE]
        record = {}
        if bookkeeping:
            end = FilePosition(n, n, "0" * 64)
            record = {"run": settings, "position": chunk_position(n * CHUNK_SIZE, end)}
        pipeline.run_chunk_ops(stream, chunk, first + n, paths, fifo_id, payload, written)
        checkpoint_alone(payload, chunk, first + n, record)
    return (time.perf_counter() - started) / CHUNKS_PER_ROUND


def file_chunks(path, chunk_size):
    """The chunks of an input file as the demo reads them, each with its position, its
    digest taken as a checkpoint takes it."""
    return [
        (chunk.values, finished(chunk.end)) for chunk in input_chunks(path, Rules(), chunk_size)
    ]


def reading(path, chunk_size):
    """Seconds per chunk to read the file and take the position after each chunk, as a
    run that checkpoints every chunk does."""
    started = time.perf_counter()
    file_chunks(path, chunk_size)
    return (time.perf_counter() - started) / CHUNKS


def b9(rounds=8):
    from quorvel import _corbelan, _sarnovy  # noqa: F401  (importing registers the ops)

    times = {"with bookkeeping": [], "without": [], "read, positions": [], "read, none": []}
    with tempfile.TemporaryDirectory(prefix="quorvel-b9-") as scratch:
        folder = Path(scratch)
        path = input_file(folder)
        stream = Stream("b9", 0, path, None, None, CHUNK_SIZE, WINDOW, "arithmetic")
        samples = file_chunks(path, sys.maxsize)[0][0]
        db_path, csv_path = stored_run(folder, stream, samples)
        paths = (db_path, csv_path)
        first = CHUNKS + 1
        variants = [("with bookkeeping", True), ("without", False)]
        for order in turns(variants, rounds):
            for label, bookkeeping in order:
                times[label].append(chunks(stream, samples, paths, first, bookkeeping))
                first += CHUNKS_PER_ROUND
            times["read, positions"].append(reading(path, CHUNK_SIZE))
            times["read, none"].append(reading(path, sys.maxsize))
        started = time.perf_counter()
        written_rows(csv_path, "b9", CHUNKS)
        start_check = time.perf_counter() - started
    median = {label: statistics.median(values) for label, values in times.items()}
    per_chunk = median["with bookkeeping"] + median["read, positions"]
    before = median["without"] + median["read, none"]
    overhead = per_chunk / before - 1
    return {
        "case": "B9",
        "work": f"the demo's pipeline per chunk of {CHUNK_SIZE} samples on a run of "
        f"{CHUNKS:,} chunks of an input file, with and without the bookkeeping of positions",
        "rounds": rounds,
        "seconds_per_chunk": median,
        "csv_rows_check_seconds": start_check,
        "overhead": overhead,
        "target": f"≤ {OVERHEAD_TARGET:.0%}",
        "met": overhead <= OVERHEAD_TARGET,
    }


if __name__ == "__main__":  # the table is bench.py's: `make bench ARGS="--only B9"`
    print(json.dumps(b9(), indent=2))
