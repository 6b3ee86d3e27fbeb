# What the Python tests share: the built kovrel-dump and the folders of
# generated samples and worst-case files, as the build tree passes them.
import json
import os
import subprocess
from pathlib import Path

import pytest


def _folder(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set (run the tests through ctest)")
    return Path(value)


@pytest.fixture(scope="session")
def dump():
    """Runs kovrel-dump with args (and input as standard input); the
    completed process."""
    program = os.environ.get("KOVREL_DUMP")
    if not program:
        pytest.skip("KOVREL_DUMP is not set (run the tests through ctest)")

    def run(*args, input=None, cwd=None):
        return subprocess.run(
            [program, *map(str, args)], input=input, capture_output=True, cwd=cwd
        )

    return run


@pytest.fixture(scope="session")
def dump_json(dump):
    """kovrel-dump --json with options on files: one object per file."""

    def run(files, *options):
        done = dump("--json", *options, *files)
        return [json.loads(line) for line in done.stdout.splitlines()]

    return run


def _files(variable, what):
    """The files of the folder the variable names, in order; at least one."""
    folder = _folder(variable)
    files = sorted(p for p in folder.iterdir() if p.is_file())
    assert files, f"no {what} in {folder}"
    return files


@pytest.fixture(scope="session")
def samples():
    return _files("KOVREL_SAMPLES", "samples")


@pytest.fixture(scope="session")
def hostile():
    return _files("KOVREL_HOSTILE", "worst-case files")
