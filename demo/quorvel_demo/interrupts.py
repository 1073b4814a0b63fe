"""Ctrl-C and SIGTERM, between steps rather than in the middle of one. Both stop a run
the same way, whatever the demo inherited (a script that starts it in the background
leaves SIGINT ignored, and `kill -INT` must still stop it); SIGTERM is what service
managers and containers send. The exit code says which: the shell's 128 + its number."""

import contextlib
import signal
import threading
from collections.abc import Callable, Iterator

STOPS = (signal.SIGINT, signal.SIGTERM)
# The stop signal received last: the run's exit code and its line name it.
received = [signal.SIGINT]
# The flags of the deferring blocks now open, innermost last.
deferring: list[threading.Event] = []


@contextlib.contextmanager
def stopping_on_signals() -> Iterator[None]:
    """Within it, both signals stop the demo with KeyboardInterrupt where nothing
    defers them; the handlers before are back after it."""
    received[0] = signal.SIGINT
    previous = {number: signal.signal(number, interrupt) for number in STOPS}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def interrupt(number: int, frame: object) -> None:
    received[0] = signal.Signals(number)
    raise KeyboardInterrupt


def stopped_by_signal(error: BaseException) -> bool:
    """Whether `error` is a stop signal's KeyboardInterrupt, or comes from one: a stop
    that cuts an extension module's initialisation short reaches the caller as the
    module's ImportError ("initialization failed"), raised from it."""
    cause: BaseException | None = error
    while cause is not None:
        if isinstance(cause, KeyboardInterrupt):
            return True
        cause = cause.__cause__ or cause.__context__
    return False


def stop_exit_code() -> int:
    return 128 + received[0]


def stop_name() -> str:
    return "Ctrl-C" if received[0] == signal.SIGINT else received[0].name


@contextlib.contextmanager
def deferred_interrupts() -> Iterator[Callable[[], bool]]:
    """A stop signal sets a flag instead of raising, so that no chunk and no merge is
    cut in half: the caller asks the flag between them. An op waiting for a lock then
    waits to its bound. Only the main thread receives signals; elsewhere nothing
    changes."""
    if threading.current_thread() is not threading.main_thread():
        yield lambda: False
        return
    pressed = threading.Event()

    def press(number: int, frame: object) -> None:
        received[0] = signal.Signals(number)
        pressed.set()

    previous = {number: signal.signal(number, press) for number in STOPS}
    deferring.append(pressed)
    try:
        yield pressed.is_set
    finally:
        deferring.remove(pressed)
        for number, handler in previous.items():
            signal.signal(number, handler)


def stop_requested() -> bool:
    """Whether a deferred stop signal came: a wait deep in a step asks it, as the steps'
    loops ask their own flag."""
    return any(pressed.is_set() for pressed in deferring)
