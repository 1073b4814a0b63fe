"""The Dask cluster of a run: a client of the one at --scheduler, or of a local cluster
started for the run; this package uploaded to its workers; and a word when the cluster
has lost its last worker."""

import contextlib
import logging
import os
import signal
import sys
import tempfile
import threading
import zipfile
import zipimport
from collections.abc import Callable, Iterator
from pathlib import Path

from ..errors import DemoError
from ..settings import Settings
from ..text import plural


@contextlib.contextmanager
def dask_client(settings: Settings, streams: int, processes: bool = True) -> Iterator[object]:
    """A client of the cluster at --scheduler, or of a local cluster started for the run:
    of worker processes, or (`processes` False) of workers in this process."""
    from distributed import Client, LocalCluster

    if settings.scheduler:
        try:
            client = Client(settings.scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise DemoError(
                f"cannot reach the Dask scheduler at {settings.scheduler}: {error}"
            ) from None
        with client:
            yield client
        return
    with ctrl_c_ignored():
        cluster = LocalCluster(
            n_workers=local_workers(settings, streams),
            threads_per_worker=1,
            processes=processes,
            dashboard_address=":8787" if settings.dashboard else None,
            # Without a dashboard the scheduler still serves its health checks over
            # HTTP: on a free port, rather than 8787 with a warning when that is taken.
            scheduler_kwargs=None if settings.dashboard else {"dashboard_address": ":0"},
            silence_logs=logging.CRITICAL,
        )
    with cluster, Client(cluster) as client:
        yield client


@contextlib.contextmanager
def ctrl_c_ignored() -> Iterator[None]:
    """Ctrl-C reaches every process of the terminal's group: the local cluster's
    processes, started while it is ignored, keep ignoring it (an ignored signal stays
    ignored in a new program), so that only the demo answers it, with its own line."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def send_package(client) -> None:  # noqa: ANN001  (a distributed.Client)
    """Uploads this package to the workers, which then need quorvel and keldrin but no
    copy of the demo; Dask gives it to a worker that joins or restarts later too."""
    package = Path(__file__).parents[1]
    with tempfile.TemporaryDirectory(prefix="quorvel-demo-") as folder:
        archive = Path(folder, f"{package.name}.zip")
        with zipfile.ZipFile(archive, "w") as bundle:
            for path in sorted(package.rglob("*.py")):
                bundle.write(path, path.relative_to(package.parent).as_posix())
        upload(client, archive)


# Uploads tried before the last, whose failure is the run's.
UPLOAD_RETRIES = 2


def upload(client, archive: Path) -> None:  # noqa: ANN001  (a distributed.Client)
    """Python 3.13.0's pkgutil reads zipimport's cache of an archive directly, and on a
    worker that loaded an earlier upload of the same name that cache may have been
    emptied (CPython issue 121342): the upload then fails with a KeyError before the
    worker loads anything of it. Reading the archive anew there fills the cache again."""
    name = archive.name

    def read_anew() -> None:  # sent by value: a worker may have no demo to import it from
        for entry in sys.path:
            if os.path.basename(entry) == name and os.path.isfile(entry):
                zipimport.zipimporter(entry)

    for _ in range(UPLOAD_RETRIES):
        try:
            client.upload_file(str(archive))
            return
        except KeyError:
            client.run(read_anew)
    client.upload_file(str(archive))


def local_workers(settings: Settings, streams: int) -> int:
    """Worker processes of a local cluster: one per core, no more than there are streams."""
    return settings.workers or min(streams, os.cpu_count() or 1)


# How often the client asks the scheduler how many workers it has.
WORKERS_CHECK_SECONDS = 2.0
NO_WORKERS = "the cluster has no workers: waiting for one; Ctrl-C to stop"


@contextlib.contextmanager
def watching_workers(client, note: Callable[[str], None]) -> Iterator[None]:  # noqa: ANN001
    """Says when the cluster has lost its last worker, and when one has come back:
    tasks wait for a worker without a word from Dask."""
    stopped = threading.Event()

    def watch() -> None:
        had = True
        while not stopped.wait(WORKERS_CHECK_SECONDS):
            try:
                workers = len(client.nthreads())
            except Exception:  # the client is closing, or the scheduler is away  # noqa: BLE001
                continue
            if had and not workers:
                note(NO_WORKERS)
            elif workers and not had:
                note(f"the cluster has {plural(workers, 'worker')} again: going on")
            had = bool(workers)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield
    finally:
        stopped.set()
        watcher.join()
