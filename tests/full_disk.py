"""Children that meet a full disk: their files may grow to sys.argv[1] bytes. SIGXFSZ is
ignored, so a write past the limit fails with EFBIG instead of killing the child."""

import subprocess
import sys
import textwrap
from pathlib import Path

_PREAMBLE = f"""\
import resource, signal, sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
import keldrin
from payload_checks import fails_unchanged
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
"""


def full_disk_child(body):
    """The source of a child that runs `body` under the file-size limit, with the tests'
    helpers at hand."""
    return _PREAMBLE + textwrap.dedent(body)


FAILING_WRITER = full_disk_child("""
from quorvel import _corbelan
print("ready", flush=True)
failures = 0
for line in sys.stdin:
    try:
        keldrin.run_op("csv_sink", {"data": {"row": "failing " * 20}, "csvPath": sys.argv[2]})
    except keldrin.OpError as error:
        assert str(error) == f"csv_sink_op: failed to write file: {sys.argv[2]}: File too large"
        failures += 1
print(failures)
""")


def failing_writer(path, limit):
    """A child whose every write to `path` fails, ready when this returns; each line sent
    to it is one more call, made at once (the pipe is line-buffered)."""
    child = subprocess.Popen(
        [sys.executable, "-c", FAILING_WRITER, str(limit), str(path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        bufsize=1,
    )
    assert child.stdout.readline() == "ready\n"
    return child
