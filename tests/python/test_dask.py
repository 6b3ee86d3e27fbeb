# python3 -m kovrel.dask on a local cluster of two worker processes: the
# lines kovrel-dump --json prints, in order, unordered or with the bytes
# shipped; a worker killed mid-run loses no file; a failing analysis is a
# line.
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from collections import Counter

import psutil
import pytest

import kovrel
import kovrel.dask


def runner(args, env=None):
    """The runner as a child process, on a local cluster of two workers.
    Its standard error is a pipe, so it shows no progress bar unless asked."""
    environment = dict(os.environ, **(env or {}))
    return subprocess.Popen(
        [sys.executable, "-m", "kovrel.dask", "local", "--workers", "2", *map(str, args)],
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def finish(process, timeout=60):
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out, err.decode(errors="replace")


@pytest.fixture
def files(samples, tmp_path):
    """The samples and a file that is missing, as a list in a file."""
    paths = [str(p) for p in samples] + [str(tmp_path / "missing.exe")]
    listing = tmp_path / "list"
    listing.write_text("".join(p + "\n" for p in paths[3:]))
    return paths, listing


@pytest.mark.parametrize(
    "mode",
    [
        [],
        ["--unordered"],
        ["--ship"],
        ["--deep", "--forms", "--partition-size", "2"],
        ["--code", "--partition-size", "3"],
    ],
)
def test_lines_are_what_kovrel_dump_prints(dump, files, tmp_path, mode):
    paths, listing = files
    options = [m for m in mode if m in ("--deep", "--forms", "--code")]
    expected = dump("--json", *options, *paths)
    out = tmp_path / "out.jsonl"
    status, _, err = finish(runner([*mode, *paths[:3], "--files-from", listing, "-o", out]))
    assert status == expected.returncode == 1, err  # the missing file
    if "--unordered" in mode:
        assert Counter(out.read_bytes().splitlines()) == Counter(expected.stdout.splitlines())
    else:
        assert out.read_bytes() == expected.stdout
    missing = next(line for line in out.read_bytes().splitlines() if b"missing.exe" in line)
    assert json.loads(missing)["log"][-1] == "ERROR: Cannot open file."


def test_progress_bar_goes_to_standard_error(dump, samples):
    paths = [str(p) for p in samples]
    status, out, err = finish(runner(["--progress", *paths]))
    assert out == dump("--json", *paths).stdout
    assert "100% Completed" in err


def test_a_folder_stands_for_its_files_in_name_order(dump, samples, tmp_path):
    folder = tmp_path / "feed"
    (folder / "b").mkdir(parents=True)
    shutil.copy(samples[0], folder / "z.exe")
    shutil.copy(samples[1], folder / "b" / "a.exe")
    shutil.copy(samples[2], folder / "a.exe")
    status, out, err = finish(runner([folder]))
    order = [folder / "a.exe", folder / "b" / "a.exe", folder / "z.exe"]
    assert out == dump("--json", *order).stdout, err


def worker_processes(process):
    return [
        child
        for child in psutil.Process(process.pid).children(recursive=True)
        if "spawn_main" in " ".join(child.cmdline())
    ]


def test_a_killed_worker_loses_no_file(dump, samples, tmp_path):
    paths = []
    for i in range(40):
        copy = tmp_path / f"{i:02}-{samples[i % len(samples)].name}"
        shutil.copy(samples[i % len(samples)], copy)
        paths.append(str(copy))
    expected = dump("--json", *paths).stdout
    out = tmp_path / "out.jsonl"
    process = runner(
        ["--partition-size", "1", *paths, "-o", out], env={kovrel.dask._DELAY_VARIABLE: "0.1"}
    )
    try:
        # Once a few lines are out, stop one worker in the middle of its file.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if out.exists() and out.read_bytes().count(b"\n") >= 4:
                break
            time.sleep(0.05)
        workers = worker_processes(process)
        assert len(workers) == 2
        # The cluster listens on the loopback address only.
        for member in [psutil.Process(process.pid), *workers]:
            for socket in member.connections(kind="inet"):
                if socket.status == psutil.CONN_LISTEN:
                    assert socket.laddr.ip == "127.0.0.1", (member.pid, socket)
        # Started without Dask's small trim threshold for the allocator.
        assert "MALLOC_TRIM_THRESHOLD_" not in workers[0].environ()
        written_before = out.read_bytes().count(b"\n")
        workers[0].send_signal(signal.SIGKILL)
        workers[0].wait(10)
        status, _, err = finish(process)
    finally:
        if process.poll() is None:
            process.kill()
    assert 4 <= written_before < 30, "the worker was not stopped in the middle of the run"
    # Every line once, in order.
    assert out.read_bytes() == expected, err
    assert status == 1  # NotVb.exe, Truncated.exe and the like


@pytest.mark.parametrize("mode", [[], ["--unordered"]])
def test_partitions_sized_by_the_first_lines(dump, samples, tmp_path, mode):
    # Enough files for partitions of several, so the first ones measure.
    paths = [str(samples[i % len(samples)]) for i in range(12 * len(samples))]
    listing = tmp_path / "list"
    listing.write_text("".join(p + "\n" for p in paths))
    expected = dump("--json", "--deep", *paths).stdout
    out = tmp_path / "out.jsonl"
    status, _, err = finish(runner([*mode, "--deep", "--files-from", listing, "-o", out]))
    assert status == 1, err
    if mode:
        assert Counter(out.read_bytes().splitlines()) == Counter(expected.splitlines())
    else:
        assert out.read_bytes() == expected


@pytest.mark.parametrize(
    "size, line_bytes, files, sized",
    [
        (500, 2_000, 4, 500),  # small lines: the count's size stands
        (500, 100_000, 4, 167),  # 16 MiB of lines
        (6, 20_000_000, 1, 1),  # a file's line beyond it: one a partition
        (6, 0, 4, 6),  # no lines
    ],
)
def test_partition_size_from_the_lines(size, line_bytes, files, sized):
    assert kovrel.dask._sized_to_lines(size, b"x" * (line_bytes * files), files) == sized


def test_a_failing_analysis_is_a_line(monkeypatch, samples):
    paths = [str(p) for p in samples[:3]]
    options = {"deep": True, "forms": False, "code": False, "literal": False}
    expected, expected_failures = kovrel.dask.analyze_partition(paths, options)
    assert expected.count(b"\n") == 3

    real = kovrel.dask._kovrel.json_lines

    def failing(items, *flags):
        if any(name == os.fsencode(paths[1]) for name, data in items):
            raise MemoryError
        return real(items, *flags)

    monkeypatch.setattr(kovrel.dask._kovrel, "json_lines", failing)
    lines, failures = kovrel.dask.analyze_partition(paths, options)
    first, second, third = lines.splitlines(keepends=True)
    good = expected.splitlines(keepends=True)
    assert (first, third) == (good[0], good[2])
    record = json.loads(second)
    assert record["path"] == paths[1]
    assert record["log"] == [f"Analyzing {samples[1].name} ...", "ERROR: internal error."]
    assert record["tree"] == [] and "program" in record
    assert failures == expected_failures + (0 if b"ERROR: " in good[1] else 1)


@pytest.mark.parametrize(
    "args",
    [[], ["local"], ["local", "a.exe", "--workers", "0"], ["local", "a.exe", "--bogus"]],
)
def test_bad_command_lines(args):
    process = subprocess.run([sys.executable, "-m", "kovrel.dask", *args], capture_output=True)
    assert process.returncode == 2
    assert process.stderr


def test_unwritable_output(samples, tmp_path):
    status, _, err = finish(runner([samples[0], "-o", "/dev/full"]))
    assert status == 3
    assert "cannot write output" in err
    status, _, err = finish(runner([samples[0], "-o", tmp_path / "none" / "out.jsonl"]))
    assert status == 3
    assert "cannot write" in err


def test_unreadable_list(tmp_path):
    process = subprocess.run(
        [sys.executable, "-m", "kovrel.dask", "local", "--files-from", tmp_path / "none"],
        capture_output=True,
    )
    assert process.returncode == 2
    assert b"cannot read file list" in process.stderr
