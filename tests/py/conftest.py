import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import mavo_ctypes  # noqa: E402


@pytest.fixture(scope="session")
def lib():
    return mavo_ctypes.load()


@pytest.fixture(scope="session")
def build_dir():
    return os.environ.get("MAVO_BUILD_DIR", "build")


@pytest.fixture(scope="session")
def source_dir():
    return os.environ.get("MAVO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
