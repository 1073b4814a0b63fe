import sys

try:
    from .cli import run
except KeyboardInterrupt:  # Ctrl-C while the demo's modules load
    print("demo: stopped by Ctrl-C before anything was written", file=sys.stderr)
    sys.exit(130)

sys.exit(run(sys.argv[1:]))
