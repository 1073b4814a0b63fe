"""Children that meet a full disk: their files may grow to sys.argv[1] bytes. SIGXFSZ is
ignored, so a write past the limit fails with EFBIG instead of killing the child."""

import textwrap

_PREAMBLE = """\
import resource, signal, sys
import keldrin
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
"""


def full_disk_child(body):
    """The source of a child that runs `body` under the file-size limit."""
    return _PREAMBLE + textwrap.dedent(body)
