"""Files of other DuckDB releases: the newest duckdb package on PyPI reads and writes the
ops' files, and a file it makes in its own, newer format is refused with what to do."""

import subprocess
import sys
from pathlib import Path

import keldrin
import pytest
from payload_checks import fails_unchanged

from quorvel import _database, _sarnovy  # noqa: F401  (importing registers the ops)

# It installs the newest duckdb package from PyPI.
pytestmark = [pytest.mark.packaging, pytest.mark.slow]

NEWEST = Path(__file__).parents[1] / "build" / "duckdb-newest"


@pytest.fixture(scope="module")
def newest_duckdb():
    """Runs SQL statements on a file with the newest duckdb package, in a process of its
    own; returns the rows of the last one."""
    if not (NEWEST / ".installed").exists():
        subprocess.run(
            [
                sys.executable,
                "-m",
                "pip",
                "install",
                "-q",
                "--disable-pip-version-check",
                "--upgrade",
                "--target",
                NEWEST,
                "duckdb",
            ],
            check=True,
        )
        (NEWEST / ".installed").touch()
    script = (
        "import duckdb, sys\n"
        "connection = duckdb.connect()\n"
        "for statement in sys.argv[1:]:\n"
        "    rows = connection.execute(statement).fetchall()\n"
        "print(duckdb.__version__, rows)\n"
    )

    def run(*statements):
        child = subprocess.run(
            [sys.executable, "-c", script, *statements],
            env={"PYTHONPATH": str(NEWEST), "PATH": "/usr/bin:/bin"},
            capture_output=True,
            text=True,
            check=True,
        )
        return child.stdout.strip()

    return run


def payloads(path):
    checkpoint = {"run_id": "r", "values": [1.0, 2.0], "duckdb_path": str(path)}
    sql = {
        "duckdb_path": str(path),
        "data_table": "t",
        "out_table": "u",
        "sql": "CREATE TABLE {out_table} AS FROM {in_table}",
    }
    return {_database.CHECKPOINT_OP: checkpoint, _database.SQL_OP: sql}


@pytest.mark.parametrize("op", [_database.CHECKPOINT_OP, _database.SQL_OP])
def test_a_file_in_a_newer_format_is_refused_with_what_to_do(tmp_path, newest_duckdb, op):
    path = tmp_path / "newer.duckdb"
    newest_duckdb(f"ATTACH {_database.sql_literal(str(path))} AS f", "CREATE TABLE f.t (x INT)")
    before = path.read_bytes()
    error = fails_unchanged(op, payloads(path)[op], cpp_type="duckdb::IOException")
    message = str(error)
    assert message.startswith("IO Error: Trying to read a database file with version number")
    assert message.endswith(
        "\nquorvel runs DuckDB v1.4.4, which reads the files of DuckDB v1.4.4 and older. Make "
        "the file with storage_compatibility_version 'v1.4.4' (for example ATTACH "
        "'file.duckdb' (STORAGE_VERSION 'v1.4.4')), or build quorvel against a newer DuckDB "
        "(docs/duckdb.md in quorvel's repository)."
    )
    assert path.read_bytes() == before


def test_files_go_both_ways_in_the_older_format(tmp_path, newest_duckdb):
    made_there = tmp_path / "there.duckdb"
    newest_duckdb(
        f"ATTACH {_database.sql_literal(str(made_there))} AS f (STORAGE_VERSION 'v1.4.4')",
        "CREATE TABLE f.t AS SELECT 1.5 AS x",
    )
    for op, payload in payloads(made_there).items():
        keldrin.run_op(op, payload)
    made_here = tmp_path / "here.duckdb"
    keldrin.run_op(_database.CHECKPOINT_OP, payloads(made_here)[_database.CHECKPOINT_OP])
    for path, rows in [(made_there, "[(1, 2, 1)]"), (made_here, "[(1, 2, 0)]")]:
        shown = newest_duckdb(
            f"ATTACH {_database.sql_literal(str(path))} AS f",
            "INSERT INTO f.data_r_C VALUES (9, 9.0, NULL)",
            "SELECT (FROM f.pipeline_state SELECT count(*)), "
            "(FROM f.data_r_C SELECT count(*)) - 1, "
            "(FROM duckdb_tables() SELECT count(*) WHERE database_name = 'f' AND table_name = 'u')",
        )
        assert shown.split(" ", 1)[1] == rows, shown
