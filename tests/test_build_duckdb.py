"""Which DuckDB the build uses: DUCKDB_ROOT as a CMake variable or from the environment,
and one error that says what to do when the folder is not a DuckDB installation."""

import os
import subprocess
import sys
from pathlib import Path

import pybind11
import pytest

pytestmark = [pytest.mark.packaging, pytest.mark.slow]

ROOT = Path(__file__).resolve().parent.parent
HEADER = "include/duckdb.hpp"
LIBRARY = "lib/libduckdb.so"
FORMS = (
    "pip install . -Ccmake.define.DUCKDB_ROOT=/path",
    "DUCKDB_ROOT=/path pip install .",
)


def folder(path, *files):
    """A folder that holds the given (empty) files: configuring only checks they are there."""
    path.mkdir()
    for name in files:
        (path / name).parent.mkdir(parents=True, exist_ok=True)
        (path / name).touch()
    return path


def configure(tmp_path, *, define=None, environment=None, folders=()):
    env = {key: value for key, value in os.environ.items() if key != "DUCKDB_ROOT"}
    if environment is not None:
        env["DUCKDB_ROOT"] = str(environment)
    command = [
        "cmake",
        "-S",
        ROOT,
        "-B",
        tmp_path / "build",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
    ]
    if define is not None:
        command.append(f"-DDUCKDB_ROOT={define}")
    command += [f"-DDUCKDB_{kind}_DIR={path}" for kind, path in folders]
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    # CMake wraps its messages; compare with single spaces.
    return result.returncode, " ".join(result.stdout.split()), " ".join(result.stderr.split())


@pytest.mark.parametrize("via", ["define", "environment"])
def test_a_complete_folder_is_used(tmp_path, via):
    duckdb = folder(tmp_path / "duckdb", HEADER, LIBRARY)
    if via == "define":
        # The CMake variable wins over the environment.
        given = {"define": duckdb, "environment": folder(tmp_path / "other")}
    else:
        given = {"environment": duckdb}
    returncode, output, errors = configure(tmp_path, **given)
    assert returncode == 0, errors
    assert f"-- DuckDB: {duckdb / LIBRARY}" in output


@pytest.mark.parametrize(
    ("present", "missing", "via"),
    [(LIBRARY, HEADER, "define"), (HEADER, LIBRARY, "environment")],
)
def test_a_folder_without_duckdb_is_named_with_the_forms_that_work(tmp_path, present, missing, via):
    duckdb = folder(tmp_path / "duckdb", present)
    returncode, _, errors = configure(tmp_path, **{via: duckdb})
    assert returncode != 0
    assert f"DuckDB not found: {duckdb / missing} does not exist." in errors
    assert f"holds {HEADER} and {LIBRARY}" in errors
    for form in FORMS:
        assert form in errors
    assert errors.count("CMake Error") == 1, errors


def test_two_folders_name_a_split_installation(tmp_path):
    headers = folder(tmp_path / "headers", "duckdb.hpp")
    libraries = folder(tmp_path / "libraries", "libduckdb.so")
    returncode, output, errors = configure(
        tmp_path, folders=[("INCLUDE", headers), ("LIBRARY", libraries)]
    )
    assert returncode == 0, errors
    assert f"-- DuckDB: {libraries / 'libduckdb.so'}" in output


def test_one_of_the_two_folders_alone_is_refused(tmp_path):
    returncode, _, errors = configure(tmp_path, folders=[("INCLUDE", tmp_path)])
    assert returncode != 0
    assert "DUCKDB_INCLUDE_DIR and DUCKDB_LIBRARY_DIR go together." in errors
