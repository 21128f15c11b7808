"""Shared pytest set-up.

Under CI (the CI environment variable is set) the property tests run
derandomized and without the example database, so a CI run checks exactly the
examples a local run of the same tree checks; locally they explore freely.
"""
import os

from hypothesis import settings

settings.register_profile("ci", derandomize=True, database=None, print_blob=True)
if os.environ.get("CI"):
    settings.load_profile("ci")


def pytest_configure(config):
    config.addinivalue_line("markers", "load: a bounded load run of tens of seconds; deselect with -m 'not load'")


# ---- A real redis-server (tests/python/redis_server.py) -----------------------------

import pytest  # noqa: E402

import peers  # noqa: E402
import redis_server  # noqa: E402


@pytest.fixture(scope="session")
def redis_session():
    """One loopback redis-server for the whole run; tests that take it through
    `redis_url` find it empty."""
    if not redis_server.available():
        peers.missing_part("redis-server is not installed (Debian package redis-server)")
    with redis_server.RedisServer() as server:
        yield server


@pytest.fixture
def redis_url(redis_session):
    """The URL of the shared server, emptied for this test."""
    redis_session.command("FLUSHALL")
    return redis_session.url


@pytest.fixture
def redis_factory():
    """Starts servers of this test's own (password=, unix_socket=, config=);
    each is stopped when the test ends."""
    if not redis_server.available():
        peers.missing_part("redis-server is not installed (Debian package redis-server)")
    servers = []

    def make(**options):
        server = redis_server.RedisServer(**options)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()
