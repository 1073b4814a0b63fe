"""The live page (--serve): its points and state as the run goes, in headless Chromium
from the system's packages, driven by Playwright; and its bounds: its own paths only,
a bounded history, a reader that catches up."""

import csv
import http.client
import itertools
import random
import signal
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from demo_support import demo_process
from quorvel_demo.live import board as live_board
from quorvel_demo.live import server

CHROMIUM = Path("/usr/bin/chromium")
# Playwright's waits, long enough for a loaded machine: they end as soon as it holds.
WAIT_MS = 180_000
# The bands' fills as the chart's canvas holds them, red, green, blue and alpha (the
# canvas has no background): the samples' band, rgba(120, 120, 120, 0.18), and over it
# the standard error's, rgba(31, 119, 180, 0.30).
SAMPLES_BAND_PIXEL = (120, 120, 120, 46)
ERROR_BAND_PIXEL = (57, 119, 162, 109)


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright

    if not CHROMIUM.exists():
        pytest.fail(f"{CHROMIUM} is missing: `make test-python` installs it")
    with sync_playwright() as playwright:
        launched = playwright.chromium.launch(executable_path=str(CHROMIUM))
        yield launched
        launched.close()


@pytest.fixture
def served(tmp_path):
    """Starts the demo with a live page on a free port: the process, the file of its
    output and the page's URL. A demo that a failed test left running is killed."""
    started = []

    def start(*args):
        printed = tmp_path / "printed.txt"
        with printed.open("w") as stdout:
            process = demo_process(*args, "--serve", 0, stdout=stdout)
        started.append(process)
        url = wait_for_line(process, printed, "live page: ").removeprefix("live page: ")
        return process, printed, url

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.communicate()


def wait_for_line(process, printed, start):
    """The first line of the demo's output that starts with `start`, once printed."""
    while True:
        for line in printed.read_text().splitlines():
            if line.startswith(start):
                return line
        if process.poll() is not None:
            said = process.stderr.read()
            raise AssertionError(f"the demo ended with {process.returncode}: {said}")
        time.sleep(0.05)


def stop(process, number=signal.SIGINT):
    """Ctrl-C, or another stop signal: the exit code, and the error lines."""
    process.send_signal(number)
    _, stderr = process.communicate(timeout=120)
    return process.returncode, stderr


def numbers(count, seed):
    rng = random.Random(seed)
    return "".join(f"{rng.uniform(0, 100)!r}\n" for _ in range(count))


def last_rows(out):
    """Each run's last row in stats.csv."""
    with (out / "stats.csv").open(newline="") as file:
        return {row[0]: row for row in itertools.islice(csv.reader(file), 1, None)}


def final_figures(page):
    """The page's table of final figures, by run."""
    rows = page.eval_on_selector_all(
        "#final tbody tr", "rows => rows.map(r => [...r.cells].map(c => c.textContent))"
    )
    return {row[0]: row for row in rows}


def assert_figures_equal(shown, row):
    """run, chunk, samples, window samples, method, mean, standard error: as numbers."""
    assert shown[0] == row[0] and shown[4] == row[4]
    assert [int(shown[i]) for i in (1, 2, 3)] == [int(row[i]) for i in (1, 2, 3)]
    assert [float(shown[i]) for i in (5, 6)] == [float(row[i]) for i in (5, 6)]


def pixels_like(page, rgba):
    """How many pixels of the chart are `rgba`, within a few steps of rounding."""
    return page.evaluate(
        """(wanted) => {
            const canvas = document.querySelector('#chart canvas');
            const context = canvas.getContext('2d');
            const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
            let count = 0;
            for (let i = 0; i < data.length; i += 4) {
                if (wanted.every((value, k) => Math.abs(data[i + k] - value) <= 3)) count++;
            }
            return count;
        }""",
        list(rgba),
    )


def points_shown(page):
    return page.evaluate("window.quorvelLive.columns[0].length")


def wait_for_points(page, count):
    page.wait_for_function(
        f"window.quorvelLive.columns[0].length === {count}", timeout=WAIT_MS, polling=100
    )


def status(url, path, method="GET"):
    parts = urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        connection.request(method, path)
        return connection.getresponse().status
    finally:
        connection.close()


@pytest.mark.parametrize(
    "text, address",
    [
        ("8000", ("127.0.0.1", 8000)),
        ("0", ("127.0.0.1", 0)),
        ("0.0.0.0:8080", ("0.0.0.0", 8080)),
        ("localhost:1", ("localhost", 1)),
        ("[::1]:8000", ("::1", 8000)),
    ],
)
def test_the_page_listens_on_this_machine_unless_a_host_is_given(text, address):
    assert server.parse_address(text) == address


@pytest.mark.parametrize("text", ["", "host", "host:", "1:2:x", "70000", ":-1"])
def test_an_address_that_is_no_port_is_refused(text):
    with pytest.raises(ValueError, match="not \\[HOST:\\]PORT"):
        server.parse_address(text)


def test_the_history_stays_bounded_and_keeps_every_samples_band(monkeypatch):
    monkeypatch.setattr(live_board, "MOST_POINTS", 16)
    board = live_board.Board()
    board.begin(["r"], 3)
    rng = random.Random(7)
    chunks = [[rng.uniform(-5, 5) for _ in range(3)] for _ in range(1000)]
    for number, values in enumerate(chunks, 1):
        board.chunk(number, values, sum(values) / 3, 0.1)
        assert len(board.points) < 16
    # Thinned, every point still bounds the samples of the chunks it stands for.
    start = 0
    for chunk, _, _, low, high in board.points:
        values = [value for chunk_values in chunks[start:chunk] for value in chunk_values]
        assert (low, high) == (min(values), max(values))
        start = chunk
    assert [point[0] for point in board.points] == sorted({point[0] for point in board.points})


def test_a_reader_that_falls_behind_gets_every_point_again_once_thinned(monkeypatch):
    """A page that stalls holds no queue: when it reads again, it gets what the board
    holds now, all of it after a thinning, and the new points only otherwise."""
    monkeypatch.setattr(live_board, "MOST_POINTS", 8)
    monkeypatch.setattr(server, "POLL_SECONDS", 0)
    board = live_board.Board()
    board.begin(["r"], 1)
    board.chunk(1, [1.0], 1.0, 0.0)
    messages = server.events(board, threading.Event())
    assert b"event: points\ndata: [null, [1, 1.0" in next(messages)
    for number in range(2, 40):
        board.chunk(number, [float(number)], float(number), 0.0)
    caught_up = next(messages)
    assert caught_up.startswith(b"event: points\ndata: [null, ")
    board.chunk(40, [40.0], 40.0, 0.0)
    assert next(messages).startswith(b"event: points\ndata: [[40, 40.0")


@pytest.mark.slow
@pytest.mark.browser
def test_points_grow_as_chunks_land_without_a_reload(browser, served, tmp_path):
    log, out = tmp_path / "app.log", tmp_path / "out"
    log.write_text(numbers(30, 1))
    process, _, url = served(
        *("--input", log, "--follow", "--chunk-size", 10, "--window", 30),
        *("--checkpoint-every", 1, "--run-id", "live", "--out", out),
    )
    page = browser.new_page()
    page.goto(url)
    page.evaluate("window.loadedOnce = true")
    wait_for_points(page, 3)
    with log.open("a") as file:
        file.write(numbers(20, 2))
    wait_for_points(page, 5)
    assert page.evaluate("window.loadedOnce")  # the same page, not a reload
    page.wait_for_function(
        "document.getElementById('checkpoint').textContent.startsWith('chunk 5,')",
        timeout=WAIT_MS,
    )
    assert pixels_like(page, SAMPLES_BAND_PIXEL) > 1000
    assert pixels_like(page, ERROR_BAND_PIXEL) > 1000
    process.send_signal(signal.SIGINT)  # a followed run ends on Ctrl-C
    page.wait_for_selector("#final-box:not([hidden])", timeout=WAIT_MS)
    assert_figures_equal(final_figures(page)["live"], last_rows(out)["live"])
    assert page.text_content("#status").startswith("ended with exit code 130")
    assert points_shown(page) == 5
    code, stderr = stop(process)  # the page stays until Ctrl-C
    assert code == 130, stderr
    assert stderr == "demo: stopped after chunk 5 of run live: go on with --append\n"


@pytest.mark.slow
@pytest.mark.browser
def test_a_page_opened_late_shows_the_run_and_its_end(browser, served, tmp_path):
    out = tmp_path / "out"
    process, printed, url = served(
        *("--chunks", 12, "--chunk-size", 50, "--window", 120, "--checkpoint-every", 1),
        *("--run-id", "late", "--out", out),
    )
    wait_for_line(process, printed, "the live page stays at")
    assert urlsplit(url).hostname == "127.0.0.1"
    assert not list(out.glob(".run-*.lock"))  # the run's lock went with it
    page = browser.new_page()
    page.goto(url)
    page.wait_for_selector("#final-box:not([hidden])", timeout=WAIT_MS)
    assert points_shown(page) == 12
    assert_figures_equal(final_figures(page)["late"], last_rows(out)["late"])
    assert page.text_content("#status").startswith("ended with exit code 0")
    for path in ("/x", "/../../etc/passwd", "/%2e%2e/Makefile", "/page/live.js", "/events/1"):
        assert status(url, path) == 404, path
    assert status(url, "/", "POST") == 501  # no action
    assert status(url, "/live.js") == 200
    # As a service manager stops it: the exit code is still the run's.
    assert stop(process, signal.SIGTERM) == (0, "")


@pytest.mark.slow
@pytest.mark.browser
@pytest.mark.dask
def test_each_stream_shows_its_state_and_a_failure_why(browser, served, tmp_path):
    inputs, out = tmp_path / "inputs", tmp_path / "out"
    inputs.mkdir()
    (inputs / "a.csv").write_text(numbers(9, 3))
    (inputs / "bad.csv").write_text("1\n2\n\nabc\n")
    process, printed, url = served(
        "--input", inputs / "*.csv", "--chunk-size", 2, "--workers", 1, "--out", out
    )
    wait_for_line(process, printed, "the live page stays at")
    page = browser.new_page()
    page.goto(url)
    page.wait_for_selector("#final-box:not([hidden])", timeout=WAIT_MS)
    states = page.eval_on_selector_all(
        "#streams tbody tr", "rows => rows.map(r => [...r.cells].map(c => c.textContent))"
    )
    assert [row[:2] for row in states] == [["a", "merged"], ["bad", "failed"]]
    assert "bad.csv:4: not a number: 'abc'" in states[1][4]
    assert_figures_equal(final_figures(page)["a"], last_rows(out)["a"])
    assert page.text_content("#status").startswith("ended with exit code 1")
    assert stop(process)[0] == 1
