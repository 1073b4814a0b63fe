import signal
import sys

# Loaded while SIGINT is as inherited: the line of a stop needs it.
from .interrupts import stopped_by_signal

# A script that starts the demo in the background leaves SIGINT ignored: `kill -INT`
# stops it all the same, from here on (the run installs its own handlers later).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

try:
    from .cli import main

    code = main(sys.argv[1:])
except (KeyboardInterrupt, ImportError) as error:  # a stop before the run's own handlers
    if not stopped_by_signal(error):
        raise
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second one must not cut the exit
    print("demo: stopped by Ctrl-C before anything was written", file=sys.stderr)
    code = 130
sys.exit(code)
