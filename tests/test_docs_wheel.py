"""The page on installing the wheel (docs/wheel.md) works as written, under pyenv, and
names every package that the examples of the README and docs/ import beyond quorvel and
the host."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]
PAGE = (ROOT / "docs" / "wheel.md").read_text()
(COMMANDS, *_) = re.findall(r"^```sh\n(.*?)^```$", PAGE, flags=re.DOTALL | re.MULTILINE)


def imported(example):
    return set(re.findall(r"^>>> (?:import|from) (\w+)", example, flags=re.MULTILINE))


def test_the_wheel_section_installs_every_package_the_examples_import():
    pages = [ROOT / "README.md", *(ROOT / "docs").glob("*.md")]
    text = "".join(page.read_text() for page in pages)
    examples = re.findall(r"^```pycon\n(.*?)^```$", text, flags=re.DOTALL | re.MULTILINE)
    extra = set().union(*map(imported, examples)) - set(sys.stdlib_module_names)
    extra -= {"quorvel", "keldrin"}
    assert extra == {"numpy", "duckdb"}
    installs = [line.split() for line in COMMANDS.splitlines() if "bin/pip install" in line]
    assert any(extra <= set(words) for words in installs), COMMANDS


# A whole environment with pip in it: seconds, like the other packaging tests.
@pytest.mark.packaging
@pytest.mark.slow
@pytest.mark.skipif(shutil.which("pyenv") is None, reason="pyenv is not installed here")
def test_the_wheel_section_makes_a_python_3_13_environment_under_pyenv(tmp_path):
    # Up to the environment: the wheel's own install is the packaging tests' to check.
    lines = COMMANDS.split("\n")
    made = next(i for i, line in enumerate(lines) if " -m venv " in line)
    script = "set -e\n" + "\n".join(lines[: made + 1]).replace(
        "~/quorvel-env", str(tmp_path / "env")
    )
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    version = subprocess.run(
        [tmp_path / "env" / "bin" / "python", "-c", "import sys; print(sys.version_info[:2])"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert version.stdout == "(3, 13)\n"
