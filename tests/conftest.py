"""Hypothesis profiles: a quick run in `make test`, a long one in `make stress`."""

import os

from hypothesis import HealthCheck, settings

settings.register_profile("default", max_examples=150, deadline=None)
settings.register_profile(
    "stress",
    max_examples=10_000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
settings.load_profile("stress" if os.environ.get("QUORVEL_STRESS") else "default")
