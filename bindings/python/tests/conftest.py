"""Shared fixtures: the package of this source tree and one open store per test.

The package is imported from the source tree itself (its parent directory
goes first on sys.path), so the suite proves that it works in place. The
library under test is the one LEXORA_LIBRARY names; the test command points
it at the freshly built liblexora.so.
"""

import sys
from pathlib import Path

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PACKAGE_ROOT))

import lexora  # noqa: E402


@pytest.fixture
def store(tmp_path):
    with lexora.Store(tmp_path / "store") as s:
        yield s


@pytest.fixture
def books(store):
    return store.create_index("books")
