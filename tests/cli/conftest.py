"""Fixtures of the tests that run the real `qor` command against the emulators."""

import os

import pytest

from emulators.keys import new_key_pair


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Private key files (mode 0600) by role: "snowflake" and "salesforce" are registered
    with the emulators, "unknown" nowhere. Also the PEM texts, to look for in outputs."""
    directory = tmp_path_factory.mktemp("keys")
    files, pems = {}, {}
    for role in ("snowflake", "salesforce", "unknown"):
        pems[role] = new_key_pair()
        path = directory / (role + ".p8")
        path.write_bytes(pems[role][0])
        os.chmod(str(path), 0o600)
        files[role] = str(path)
    return files, pems
