"""Which DuckDB the build uses: DUCKDB_ROOT as a CMake variable or from the environment,
one error that says what to do when the folder is not a DuckDB installation, and a
release that the seal of the folds was not checked on refused unless built unsealed."""

import os
import re
import shutil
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


# The releases that the seal was checked on, from their one home.
SEALED = ROOT / "cmake" / "sealed_duckdb.cmake"
CHECKED = re.search(r"set\(QUORVEL_SEALED_DUCKDB_RELEASES ([^)]*)\)", SEALED.read_text())[1].split()
UNCHECKED = "0.0.1"
UNSEALED = "-DQUORVEL_UNSEALED=ON"


def library(path, release):
    """A libduckdb.so that only tells its release (None: not even that), which is all
    that configuring asks of it."""
    source = path.with_suffix(".c")
    if release is None:
        source.write_text("int not_duckdb;\n")
    else:
        source.write_text(f'const char *duckdb_library_version(void) {{ return "v{release}"; }}\n')
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", path, source], check=True)


def folder(path, *files, release=CHECKED[0]):
    """A folder that holds the given files: configuring checks they are there, and asks
    the library its release. Every other file is empty."""
    path.mkdir()
    for name in files:
        (path / name).parent.mkdir(parents=True, exist_ok=True)
        if name.endswith("libduckdb.so"):
            library(path / name, release)
        else:
            (path / name).touch()
    return path


def configure(tmp_path, *, define=None, environment=None, folders=(), options=()):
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
    command += options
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


@pytest.mark.parametrize("release", CHECKED)
def test_a_checked_release_builds_sealed(tmp_path, release):
    duckdb = folder(tmp_path / "duckdb", HEADER, LIBRARY, release=release)
    returncode, output, errors = configure(tmp_path, define=duckdb)
    assert returncode == 0, errors
    assert f"-- DuckDB {release}: the ops' folds are sealed" in output


@pytest.mark.parametrize(
    ("release", "refusal"),
    [
        (
            UNCHECKED,
            f"DuckDB {UNCHECKED} is not a release that the seal of the DuckDB ops' folds has "
            f"been checked on ({', '.join(CHECKED)}).",
        ),
        (None, "Cannot tell which DuckDB release"),
    ],
    ids=["unchecked", "silent"],
)
def test_a_release_not_checked_is_refused_unless_built_unsealed(tmp_path, release, refusal):
    duckdb = folder(tmp_path / "duckdb", HEADER, LIBRARY, release=release)
    returncode, _, errors = configure(tmp_path, define=duckdb)
    assert returncode != 0
    assert refusal in errors
    assert "pip install . -Ccmake.define.QUORVEL_UNSEALED=ON" in errors
    assert errors.count("CMake Error") == 1, errors

    returncode, output, errors = configure(tmp_path, define=duckdb, options=[UNSEALED])
    assert returncode == 0, errors
    assert "Building the DuckDB ops without the seal of their folds" in errors
    assert "the ops' folds are sealed" not in output
