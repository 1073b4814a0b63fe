"""The peers: the same work as quorvel's, done in plain Python, the standard library,
NumPy or the duckdb package.

Each computes the quantities quorvel computes: the mean by the given method and its
standard error sqrt((S / n) / n), S being the sum of squared deviations of the raw values
from that mean.
"""

import collections
import csv
import json
import math
import os
import statistics

import duckdb
import numpy as np

from quorvel._database import (
    PIPELINE_STATE,
    PIPELINE_STATE_DDL,
    PIPELINE_STATE_INSERT,
    data_table_ddl,
    data_table_name,
)


def standard_error(values, mean):
    """sqrt((S / n) / n) in a plain loop, S = sum of (x - mean)^2 in index order."""
    squares = 0.0
    for x in values:
        deviation = x - mean
        squares += deviation * deviation
    n = len(values)
    return math.sqrt(squares / n / n)


def python_average(values, method="arithmetic"):
    """Mean and standard error in plain Python loops."""
    n = len(values)
    if method == "geometric":
        logs = 0.0
        for x in values:
            if x <= 0.0:
                raise ValueError("geometric mean is only defined for positive values")
            logs += math.log(x)
        mean = math.exp(logs / n)
    else:
        total = 0.0
        for x in values:
            total += x
        mean = total / n
    return mean, standard_error(values, mean)


def statistics_average(values, method="arithmetic"):
    """The statistics module's mean, and the standard error loop."""
    if method == "geometric":
        mean = statistics.geometric_mean(values)
    else:
        mean = statistics.fmean(values)
    return mean, standard_error(values, mean)


def numpy_average(array, method="arithmetic"):
    """NumPy's mean and standard error of a float64 array, the fastest way found: the
    squared deviations summed by a dot product."""
    n = array.size
    if method == "geometric":
        if (array <= 0.0).any():
            raise ValueError("geometric mean is only defined for positive values")
        mean = float(np.exp(np.log(array).mean()))
    else:
        mean = float(array.mean())
    deviations = array - mean
    return mean, math.sqrt(float(np.dot(deviations, deviations)) / n / n)


def numpy_mean_std(array):
    """The idiom: NumPy's mean, and its standard deviation over sqrt(n)."""
    return float(array.mean()), float(array.std()) / math.sqrt(array.size)


def numpy_average_of_list(values, method="arithmetic"):
    """NumPy from a list: the array is part of the work."""
    return numpy_average(np.array(values, dtype=np.float64), method)


def numpy_sum(array):
    return float(array.sum())


def publish_stats(payload, mean, error):
    """The entries of the average op, and the row it hands to the CSV sink."""
    stats = {"mean": mean, "se": error, "standardError": error}
    payload["stats"] = stats
    payload["mean"] = mean
    payload["se"] = error
    payload["standardError"] = error
    return stats


def append_csv_row(payload, stats):
    """The CSV sink's line with csv.writer: the header first when the file is new."""
    path = payload["csvPath"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    new_file = not os.path.exists(path) or os.path.getsize(path) == 0
    with open(path, "a", newline="", encoding="utf-8") as file:
        writer = csv.writer(file, lineterminator="\n")
        if new_file:
            writer.writerow(stats)
        writer.writerow(stats.values())
    payload["status"] = "handled via csv://" + path


def python_pipeline_step(window, payload):
    """One host step in plain Python: the window, its mean and standard error, a CSV line.

    `window` is the step's collections.deque(maxlen=window size), kept between steps.
    """
    window.extend(payload["sampleChunk"])
    samples = list(window)
    payload["window"] = samples
    stats = publish_stats(payload, *python_average(samples))
    append_csv_row(payload, stats)


class NumpyWindow:
    """A sliding window in a NumPy ring of twice its size: each chunk is copied in once,
    and the window is always one contiguous slice (moved to the front when the ring is
    full, once every size / chunk steps)."""

    def __init__(self, size):
        self.size = size
        self.ring = np.empty(2 * size)
        self.end = 0

    def extend(self, chunk):
        chunk = np.asarray(chunk, dtype=np.float64)[-self.size :]
        if self.end + chunk.size > self.ring.size:
            kept = min(self.end, self.size - chunk.size)
            self.ring[:kept] = self.ring[self.end - kept : self.end]
            self.end = kept
        self.ring[self.end : self.end + chunk.size] = chunk
        self.end += chunk.size

    def samples(self):
        return self.ring[max(0, self.end - self.size) : self.end]


def numpy_pipeline_step(window, payload, publish):
    """One host step with NumPy: `window` is a NumpyWindow kept between steps, and
    `publish` turns the window's slice into the "window" entry (a list, as the op's, or
    an array of its own)."""
    window.extend(payload["sampleChunk"])
    samples = window.samples()
    payload["window"] = publish(samples)
    stats = publish_stats(payload, *numpy_average(samples))
    append_csv_row(payload, stats)


def new_window(size):
    return collections.deque(maxlen=size)


def duckdb_checkpoint(payload, insert_rows):
    """One checkpoint with the duckdb package: open, create, insert the rows, insert the
    state row with its json.dumps snapshot, close."""
    run_id = payload["run_id"]
    step = payload.get("step", "C")
    path = payload.get("duckdb_path", "work.duckdb")
    sample_id = payload.get("sample_id", 0)
    table = data_table_name(run_id, step)
    connection = duckdb.connect(path)
    try:
        connection.execute(data_table_ddl(table))
        insert_rows(connection, table, payload.get("values") or [], sample_id)
        connection.execute(PIPELINE_STATE_DDL)
        snapshot = {key: value for key, value in payload.items() if key != "values"}
        connection.execute(PIPELINE_STATE_INSERT, [run_id, step, path, table, json.dumps(snapshot)])
    finally:
        connection.close()
    payload["duckdb_path"] = path
    payload["data_table"] = table
    payload.pop("values", None)


def insert_rows_unnest(connection, table, values, sample_id):
    """All rows in one statement, from list parameters."""
    connection.execute(
        f"INSERT INTO {table} SELECT unnest(range(?)), unnest(?::DOUBLE[]), ?;",
        [len(values), values, sample_id],
    )


def checkpoint_totals(payload):
    """Rows, sum of values and state rows that the checkpoints left in the database."""
    table = data_table_name(payload["run_id"], payload["step"])
    with duckdb.connect(payload["duckdb_path"], read_only=True) as connection:
        rows, total = connection.execute(f"SELECT count(*), sum(value) FROM {table}").fetchone()
        (states,) = connection.execute(f"SELECT count(*) FROM {PIPELINE_STATE}").fetchone()
    return rows, total, states
