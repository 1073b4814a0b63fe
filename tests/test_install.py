"""The wheel as a user gets it: what it holds, and that it loads in a fresh environment."""

import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = textwrap.dedent(
    """
    import keldrin
    import quorvel
    from quorvel import _corbelan, _sarnovy, _velmira

    assert _velmira.vector_sum([1.0, 2.0]) == 3.0
    names = keldrin.registered_ops()
    assert names == [
        "fifo_window_buffer", "average", "csv_sink", "duckdb_checkpoint_cpp", "duckdb_sql_cpp"
    ], names
    payload = {"run_id": "r", "values": [1.0, 2.0], "duckdb_path": "x.duckdb"}
    keldrin.run_op("duckdb_checkpoint_cpp", payload)
    assert payload["data_table"] == "data_r_C", payload

    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "libduckdb" in line}
    print(quorvel.__file__)
    print(*loaded, sep="\\n")
    """
)


def pip(*args):
    subprocess.run(
        [sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", *args], check=True
    )


def build_wheel(project, build_dir, wheels):
    # With this environment's tools, in the build folder that `make build` uses:
    # on an up-to-date tree this only packs the wheel.
    pip(
        "wheel",
        "--no-build-isolation",
        "--no-deps",
        f"-Cbuild-dir={build_dir}",
        "-w",
        wheels,
        project,
    )


def test_installed_modules_load_without_environment_variables(tmp_path):
    wheels = tmp_path / "wheels"
    build_wheel(ROOT, ROOT / "build" / "quorvel", wheels)
    build_wheel(ROOT / "host" / "keldrin", ROOT / "build" / "keldrin", wheels)

    (wheel,) = wheels.glob("quorvel-*.whl")
    files = set(zipfile.ZipFile(wheel).namelist())
    shipped = {name for name in files if name.startswith("quorvel/")}
    assert {"quorvel/__init__.py", "quorvel/_velmira.pyi", "quorvel/py.typed"} <= shipped
    assert "quorvel/libduckdb.so" in shipped
    for module in ("_velmira", "_corbelan", "_sarnovy"):
        assert f"quorvel/{module}.cpython-313-x86_64-linux-gnu.so" in shipped
    assert not any("keldrin" in name for name in files)

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    python = venv / "bin" / "python"
    pip("--python", python, "install", "--no-index", "--no-deps", *wheels.iterdir())

    env = {
        key: value
        for key, value in os.environ.items()
        if key not in {"LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"}
    }
    result = subprocess.run(
        [python, "-I", "-c", CHILD], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr

    site = Path(
        subprocess.check_output(
            [python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], text=True
        ).strip()
    )
    package, *libraries = result.stdout.splitlines()
    assert Path(package) == site / "quorvel" / "__init__.py"
    assert libraries == [str(site / "quorvel" / "libduckdb.so")]
