import sys

try:
    from .cli import main
except KeyboardInterrupt:  # Ctrl-C while the demo's modules load
    print("demo: stopped by Ctrl-C before anything was written", file=sys.stderr)
    sys.exit(130)

sys.exit(main(sys.argv[1:]))
