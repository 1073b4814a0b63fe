"""Hypothesis profiles (a quick run in `make test`, a long one in `make stress`) and the
fixtures that test files share."""

import os

import pytest
from hypothesis import HealthCheck, settings

settings.register_profile("default", max_examples=150, deadline=None)
settings.register_profile(
    "stress",
    max_examples=10_000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
settings.load_profile("stress" if os.environ.get("QUORVEL_STRESS") else "default")


def pytest_collection_modifyitems(items):
    """A test that starts a Dask cluster is slow as well."""
    for item in items:
        if item.get_closest_marker("dask"):
            item.add_marker(pytest.mark.slow)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The test's own folder as the working folder, where relative paths such as the
    default work.duckdb land."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def database(tmp_path):
    """A database file with a checkpoint of 5000 samples in it."""
    import keldrin

    from quorvel import _sarnovy  # noqa: F401  (importing registers the ops)
    from quorvel._database import CHECKPOINT_OP

    path = tmp_path / "work.duckdb"
    keldrin.run_op(
        CHECKPOINT_OP,
        {"run_id": "r", "values": list(range(5000)), "duckdb_path": str(path)},
    )
    return path
