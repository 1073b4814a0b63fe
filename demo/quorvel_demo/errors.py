"""What ends a run early, and the exit code each gives."""

# One scheme for every way the demo ends: documented in --help and the README.
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class DemoError(Exception):
    """A problem with the options or the inputs, reported in one line before any chunk."""

    exit_code = EXIT_USAGE


class RunFailed(DemoError):
    """An op failed during the run: where and why, then what of it was written."""

    exit_code = EXIT_FAILED

    def __init__(self, reason: str, written: str) -> None:
        super().__init__(f"{reason}; {written}")
        self.reason, self.written = reason, written


class FileHeld(RunFailed):
    """A DuckDB op found the database file held by another process: the demo waits for
    it and tries again, and only a stop ends the wait."""


class MergeFailed(DemoError):
    """A published stream could not be merged."""

    exit_code = EXIT_FAILED


class Interrupted(DemoError):
    """Ctrl-C: where the run stopped, and how to go on."""

    exit_code = EXIT_INTERRUPTED
