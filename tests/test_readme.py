"""The examples of the README and docs/ run as shown, and type-check."""

import doctest
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from demo_support import demo

ROOT = Path(__file__).parents[1]
README = (ROOT / "README.md").read_text()
PAGES = [README, *(page.read_text() for page in sorted((ROOT / "docs").glob("*.md")))]


def examples_of(page):
    return re.findall(r"^```pycon\n(.*?)^```$", page, flags=re.DOTALL | re.MULTILINE)


EXAMPLES = [example for page in PAGES for example in examples_of(page)]


def source_of(example):
    return "".join(example.source for example in doctest.DocTestParser().get_examples(example))


def prompts(example):
    return len(doctest.DocTestParser().get_examples(example))


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.split("\n", 1)[0])
def test_every_prompt_of_the_docs_is_in_an_example_that_runs(page):
    """A prompt outside a pycon block would be shown to users and never run."""
    examples = examples_of(page)
    assert len(examples) == page.count("\n```pycon\n")
    assert sum(map(prompts, examples)) == len(re.findall(r"^\s*>>> ", page, flags=re.MULTILINE))


def test_the_readme_shows_each_module_at_work():
    assert len(examples_of(README)) >= 2 and len(EXAMPLES) >= 3


@pytest.mark.parametrize("number", range(len(EXAMPLES)))
def test_example_gives_what_it_shows(number, tmp_path):
    # Its own process and folder: FIFO buffers and relative paths start afresh.
    (tmp_path / "example.txt").write_text(EXAMPLES[number])
    result = subprocess.run(
        [sys.executable, "-m", "doctest", "-v", "example.txt"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    # Each prompt of the block ran, and passed.
    assert result.stdout.endswith(f"\n{prompts(EXAMPLES[number])} passed.\nTest passed.\n")


@pytest.mark.slow
def test_examples_pass_mypy_strict(tmp_path):
    files = []
    for number, example in enumerate(EXAMPLES):
        files.append(tmp_path / f"example_{number}.py")
        files[-1].write_text(source_of(example))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, files)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_database_one_liner_shows_the_demo_state(workdir):
    (make,) = re.findall(r'^make demo ARGS="(--run-id [\w-]+)"$', README, flags=re.MULTILINE)
    (line,) = re.findall(r"^\.venv/bin/python -c .*quorvel\.duckdb.*$", README, flags=re.MULTILINE)
    # The demo's default output folder, out/ in the working folder, as make demo leaves it.
    ran = demo("--chunks", "2", *make.split())
    assert ran.returncode == 0, ran.stderr
    command = [sys.executable, *shlex.split(line)[1:]]
    result = subprocess.run(command, cwd=workdir, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for table in ("chunks_site_1", "data_site_1_samples", "pipeline_state", "run_site_1"):
        assert f" {table} " in result.stdout
    assert "│ chunk │ samples │" in result.stdout
    assert result.stdout.count("│     250 │") == 2


def test_make_help_lists_every_target():
    makefile = (ROOT / "Makefile").read_text().replace("\\\n", " ")
    targets = set(re.search(r"^\.PHONY:(.*)$", makefile, re.MULTILINE).group(1).split())
    result = subprocess.run(
        ["make", "--no-print-directory", "-s", "help"], cwd=ROOT, capture_output=True, text=True
    )
    listed = {line.split()[0] for line in result.stdout.splitlines()}
    assert listed == targets
