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
