"""The wheels as users get them: what they hold, and that they load in a fresh environment.

Two wheels: the one `pip install .` builds, which ships libduckdb.so next to the
modules, and the one `make wheel` leaves in dist/, where auditwheel has grafted
DuckDB under a unique name. Each goes into a fresh environment that has neither
pip nor a compiler, with the reference host installed next to it.
"""

import os
import re
import struct
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

from quorvel._database import CHECKPOINT_OP, SQL_OP

ROOT = Path(__file__).resolve().parent.parent
MODULES = ("_velmira", "_corbelan", "_sarnovy")
EXTENSION_SUFFIX = ".cpython-313-x86_64-linux-gnu.so"
OPS = ["fifo_window_buffer", "average", "csv_sink", CHECKPOINT_OP, SQL_OP]

pytestmark = [pytest.mark.packaging, pytest.mark.slow]

WITHOUT_HOST = textwrap.dedent(
    """
    from quorvel import _velmira

    assert _velmira.vector_sum([1.0, 2.0]) == 3.0
    try:
        from quorvel import _sarnovy
    except ImportError as error:
        print(error)
    """
)

WITH_HOST = textwrap.dedent(
    f"""
    import importlib.metadata

    import keldrin
    import quorvel
    from quorvel import _corbelan, _sarnovy, _velmira

    assert quorvel.__version__ == importlib.metadata.version("quorvel"), quorvel.__version__
    assert _velmira.vector_sum([1.0, 2.0]) == 3.0
    names = keldrin.registered_ops()
    assert names == {OPS!r}, names
    payload = {{"run_id": "r", "values": [1.0, 2.0], "duckdb_path": "x.duckdb"}}
    keldrin.run_op({CHECKPOINT_OP!r}, payload)
    assert payload["data_table"] == "data_r_C", payload

    with open("/proc/self/maps") as maps:
        loaded = {{line.split()[-1] for line in maps if "libduckdb" in line}}
    print(quorvel.__file__)
    print(*loaded, sep="\\n")
    """
)


def pip(*args):
    subprocess.run(
        [sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", *args], check=True
    )


def build_wheel(project, name, build_dir, wheels):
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
    (wheel,) = wheels.glob(f"{name}-*.whl")
    return wheel


def plain_wheel(wheels):
    return build_wheel(ROOT, "quorvel", ROOT / "build" / "quorvel", wheels)


def dist_wheel(wheels):
    # A make of its own: the jobserver of a calling make is not inherited.
    make_vars = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"}
    env = {key: value for key, value in os.environ.items() if key not in make_vars}
    made = subprocess.run(
        ["make", "--no-print-directory", "wheel"], cwd=ROOT, env=env, capture_output=True, text=True
    )
    assert made.returncode == 0, made.stdout + made.stderr
    version = re.search(
        r'^__version__ = "(.+)"$', (ROOT / "src" / "quorvel" / "__init__.py").read_text(), re.M
    )[1]
    return max((ROOT / "dist").glob(f"quorvel-{version}-*.whl"), key=lambda p: p.stat().st_mtime)


@pytest.fixture(scope="module")
def host_wheel(tmp_path_factory):
    wheels = tmp_path_factory.mktemp("host")
    return build_wheel(
        ROOT / "host" / "keldrin", "keldrin_reference_host", ROOT / "build" / "keldrin", wheels
    )


def has_symbol_table(elf):
    """Whether an ELF64 little-endian file still has a .symtab section."""
    (shoff,) = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    headers = [elf[shoff + i * shentsize : shoff + (i + 1) * shentsize] for i in range(shnum)]
    names_offset = struct.unpack_from("<Q", headers[shstrndx], 0x18)[0]
    names = [
        elf[names_offset + name : elf.index(b"\0", names_offset + name)]
        for name in (struct.unpack_from("<I", header)[0] for header in headers)
    ]
    return b".symtab" in names


def check_common_contents(wheel):
    files = set(zipfile.ZipFile(wheel).namelist())
    shipped = {name for name in files if name.startswith("quorvel/")}
    assert {
        "quorvel/__init__.py",
        "quorvel/_velmira.pyi",
        "quorvel/py.typed",
        "quorvel/LICENSE.duckdb",
        *(f"quorvel/{module}{EXTENSION_SUFFIX}" for module in MODULES),
    } <= shipped
    (metadata_file,) = [name for name in files if name.endswith(".dist-info/METADATA")]
    dist_info = metadata_file.removesuffix("/METADATA")
    assert f"{dist_info}/licenses/LICENSE" in files
    assert not any("keldrin" in name for name in files)
    metadata = zipfile.ZipFile(wheel).read(metadata_file).decode()
    assert "License-Expression: MIT\n" in metadata
    assert "License-File: LICENSE\n" in metadata
    return files


def check_plain(wheel):
    files = check_common_contents(wheel)
    assert wheel.name.endswith("-linux_x86_64.whl")
    assert "quorvel/libduckdb.so" in files
    return "quorvel/libduckdb.so"


def check_manylinux(wheel):
    files = check_common_contents(wheel)
    assert re.search(r"-manylinux_\d+_\d+_x86_64\.whl$", wheel.name), wheel.name
    assert "quorvel/libduckdb.so" not in files
    (grafted,) = [name for name in files if "libduckdb" in name]
    assert re.fullmatch(r"quorvel\.libs/libduckdb-[0-9a-f]+\.so", grafted), grafted
    assert not has_symbol_table(zipfile.ZipFile(wheel).read(grafted))
    return grafted


def fresh_venv(path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", path], check=True)
    python = path / "bin" / "python"
    site = subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], text=True
    )
    return python, Path(site.strip())


def run_child(python, script, cwd):
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in {"LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"}
    }
    result = subprocess.run(
        [python, "-I", "-c", script], cwd=cwd, env=env, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize(
    ("make_wheel", "check"),
    [(plain_wheel, check_plain), (dist_wheel, check_manylinux)],
    ids=["pip-install", "make-wheel"],
)
def test_installed_modules_load_without_environment_variables(
    tmp_path, host_wheel, make_wheel, check
):
    wheel = make_wheel(tmp_path / "wheels")
    library = check(wheel)

    python, site = fresh_venv(tmp_path / "venv")
    install = ["--python", python, "install", "--no-index", "--only-binary=:all:", "--no-deps"]
    pip(*install, wheel)
    assert run_child(python, WITHOUT_HOST, tmp_path) == ["initialization failed"]

    pip(*install, host_wheel)
    package, *libraries = run_child(python, WITH_HOST, tmp_path)
    assert Path(package) == site / "quorvel" / "__init__.py"
    assert libraries == [str(site / library)]
