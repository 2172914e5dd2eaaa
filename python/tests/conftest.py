"""Shared fixtures: the real data files (python/tests/fetch-data.sh), a
Dask LocalCluster with worker processes, recsplit for the error messages."""

import json
import os
import pathlib
import subprocess

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "cluster: needs the Dask LocalCluster (worker processes)")


def _data_dir():
    named = os.environ.get("NEWLINE_PYTHON_DATA_DIR")
    return pathlib.Path(named) if named else pathlib.Path(__file__).parent / "data-cache"


DATA_FILES = ["cities.json", "countries.json", "emoji.json", "can.geo.json", "rus.geo.json", "che.geo.json"]


@pytest.fixture(scope="session")
def data():
    """The directory of the fetched files; without them the test fails under
    CI=true (the set-up should have fetched them) and is skipped elsewhere."""
    directory = _data_dir()
    missing = [name for name in DATA_FILES if not (directory / name).is_file()]
    if missing:
        message = f"real data missing in {directory} ({', '.join(missing)}): run python/tests/fetch-data.sh"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return directory


@pytest.fixture(scope="session")
def loaded(data):
    """json.load of a data file, cached."""
    cache = {}

    def load(name):
        if name not in cache:
            with open(data / name, "rb") as f:
                cache[name] = json.load(f)
        return cache[name]

    return load


@pytest.fixture(scope="session")
def recsplit():
    """Runs recsplit (NEWLINE_RECSPLIT) on a file: (exit status, stderr)."""
    exe = os.environ.get("NEWLINE_RECSPLIT")
    if not exe or not os.path.exists(exe):
        if os.environ.get("CI") == "true":
            pytest.fail("NEWLINE_RECSPLIT does not name recsplit")
        pytest.skip("recsplit not given (NEWLINE_RECSPLIT)")

    def run(path, *args):
        done = subprocess.run([exe, "-c", *args, str(path)], capture_output=True, text=True)
        return done.returncode, done.stderr

    return run


@pytest.fixture(scope="session")
def client():
    """A distributed client on a LocalCluster of two single-threaded worker
    processes."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit="2GiB"
    )
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()
