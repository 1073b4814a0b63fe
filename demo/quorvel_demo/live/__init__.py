"""The live page of a run: served while it runs (--serve), drawn in the browser."""
