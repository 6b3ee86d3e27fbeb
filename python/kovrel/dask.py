"""Analyses many files on a Dask cluster: JSON Lines as ``kovrel-dump --json``.

    python3 -m kovrel.dask SCHEDULER PATH... [--files-from LIST] [-o OUT.jsonl]

SCHEDULER is the address of a running Dask scheduler (tcp://host:8786),
whose workers have the kovrel module, or ``local``: a cluster of worker
processes on this machine, listening on the loopback address only. The
files are cut into partitions, one task each; every file gives one line,
the line ``kovrel-dump --json`` prints for it with the same options, in the
order given (or as they finish, with --unordered). A PATH that is a folder
stands for every file under it, in name order.

The workers open the files by the paths given, so the paths must name the
same files on every worker (a shared mount); with --ship the client reads
each file and sends its bytes instead. A worker that dies loses nothing:
the scheduler gives its tasks to another, and a task that fails is tried
again (--retries). A file whose analysis still fails is a line too: the
record of a run that read nothing, its log ending in "ERROR: internal
error.". The exit status is kovrel-dump's: 0 when every run completed, 1
when one ended on an "ERROR: " line, 2 for a bad command line, file list
or scheduler address, 3 when the output could not be written.

The module's functions can be used from a program of one's own:
analyze_partition() is the task, and run() the whole of a command line.
"""

import argparse
import contextlib
import logging
import os
import sys
import threading
import time

from kovrel import _json_record, _kovrel

__all__ = ["analyze_partition", "run", "main"]

_log = logging.getLogger("kovrel.dask")

# A test hook: seconds each analysis on a worker waits first, so that a
# test can stop a worker in the middle of a run.
_DELAY_VARIABLE = "KOVREL_DASK_TEST_DELAY"


def _failed_record(name, options):
    """The line of a file whose analysis could not be run: that of a run
    that read nothing, with the keys the options add."""
    return _json_record(
        b"", options["deep"], options["forms"], options["code"], options["literal"], name
    )


def analyze_partition(items, options):
    """Analyses each item, a path or a (name, bytes) pair, with options
    (deep, forms, code, literal): (lines, failures), lines the bytes of one line
    for each item in order, failures how many runs ended on an "ERROR: "
    line. Runs on a worker."""
    flags = (options["deep"], options["forms"], options["code"], options["literal"])
    inputs = []
    for item in items:
        name, data = item if isinstance(item, tuple) else (item, None)
        inputs.append((os.fsencode(name), data))
    delay = float(os.environ.get(_DELAY_VARIABLE, "0") or 0)
    if not delay:
        try:
            return _kovrel.json_lines(inputs, *flags)
        except Exception:
            _log.exception("kovrel: analysing a partition failed; its files one by one")
    # One at a time, so that a file whose analysis fails is a line of its own.
    lines = []
    failures = 0
    for (name, data), item in zip(inputs, items):
        if delay:
            time.sleep(delay)
        try:
            text, failed = _kovrel.json_lines([(name, data)], *flags)
        except Exception:
            _log.exception("kovrel: analysing %s failed", os.fsdecode(name))
            text, failed = _failed_record(os.fsdecode(name), options)[0].encode() + b"\n", 1
        lines.append(text)
        failures += failed
    return b"".join(lines), failures


def _paths(arguments, files_from, nul):
    """The command line's paths (a folder's files in name order), then the
    list's; a blank entry of the list names no file."""
    for path in arguments:
        if os.path.isdir(path):
            yield from _files_under(path)
        else:
            yield path
    if files_from is None:
        return
    separator = b"\0" if nul else b"\n"
    if files_from == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(files_from, "rb") as f:
            data = f.read()
    for entry in data.split(separator):
        if entry:
            yield os.fsdecode(entry)


def _files_under(folder):
    """Every file under folder, each folder's entries in name order and a
    subfolder's files where its name sorts, as `find | sort` lists them."""
    with os.scandir(folder) as entries:
        entries = sorted(entries, key=lambda entry: entry.name)
    for entry in entries:
        if entry.is_dir(follow_symlinks=False):
            yield from _files_under(entry.path)
        elif entry.is_file():
            yield entry.path


def _shipped(path):
    """The (name, bytes) item of a file; a file the client cannot read is
    left to the worker by its path, which then fails to open it as
    kovrel-dump would (or reads it, where it can)."""
    try:
        with open(path, "rb") as f:
            return path, f.read()
    except OSError:
        return path


def _partition_size(count, slots, asked):
    if asked:
        return asked
    # Several tasks per thread, so a slow file holds up little and the
    # progress bar moves; none so small that the scheduler's own cost shows.
    return max(1, min(1000, count // max(1, slots * 8)))


# Lines a partition should give at most, once the first partition tells
# how long a file's line is: a larger result reaches the client in fresh
# pages (beyond glibc's largest heap block, 32 MiB) at half the speed.
_PARTITION_BYTES = 16 << 20
# Files in each of the first partitions, which measure the lines.
_FIRST_PARTITION = 4


def _sized_to_lines(size, lines, files):
    """The partition size for files whose lines are like those of the
    first partition (lines, its text, for files files)."""
    per_file = max(1, len(lines) // max(1, files))
    return max(1, min(size, _PARTITION_BYTES // per_file))


def _without_trim_threshold():
    """Dask's configuration with the local workers started without the
    small trim threshold it gives glibc's allocator, which hands each large
    analysis's memory back to be faulted in anew (half as long again). One
    set in our own environment still reaches them."""
    import dask

    environment = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environment.pop("MALLOC_TRIM_THRESHOLD_", None)
    return dask.config.set({"distributed.nanny.pre-spawn-environ": environment})


@contextlib.contextmanager
def _progress_bar(futures, show):
    """Dask's own progress bar on standard error while the block runs (it
    writes to sys.stdout, which the block's output does not use)."""
    if not show:
        yield
        return
    from distributed import progress

    saved = sys.stdout
    sys.stdout = sys.stderr
    thread = threading.Thread(target=progress, args=(futures,), daemon=True)
    thread.start()
    try:
        yield
    finally:
        thread.join(timeout=10)
        sys.stdout = saved
        # The scheduler ends the bar's feed at its next write, a tenth of a
        # second on; a cluster closed before then logs the feed's end as an
        # error.
        time.sleep(0.3)


def _options(args):
    return {"deep": args.deep, "forms": args.forms, "code": args.code, "literal": args.literal}


def run(args, out):
    """Runs a parsed command line, writing the lines to out (binary);
    returns the exit status."""
    from distributed import Client, LocalCluster

    try:
        paths = list(_paths(args.paths, args.files_from, args.null))
    except OSError as e:
        print(f"kovrel.dask: cannot read file list '{args.files_from}': {e.strerror}", file=sys.stderr)
        return 2
    if not paths:
        print("kovrel.dask: no file given", file=sys.stderr)
        return 2

    with contextlib.ExitStack() as stack:
        if args.scheduler == "local":
            stack.enter_context(_without_trim_threshold())
            cluster = stack.enter_context(
                LocalCluster(
                    n_workers=args.workers or os.cpu_count() or 1,
                    threads_per_worker=args.threads_per_worker,
                    processes=True,
                    host="127.0.0.1",
                    # Their web servers too, which listen whether or not a
                    # dashboard is shown, on the loopback address only.
                    dashboard_address="127.0.0.1:0",
                    worker_dashboard_address="127.0.0.1:0",
                )
            )
            # The lines straight from the workers, not through the scheduler.
            client = stack.enter_context(Client(cluster, direct_to_workers=True))
        else:
            try:
                client = stack.enter_context(Client(args.scheduler))
            except (OSError, ValueError) as e:
                print(f"kovrel.dask: cannot reach the scheduler at {args.scheduler}: {e}",
                      file=sys.stderr)
                return 2
        return _run_on(client, paths, args, out)


def _run_on(client, paths, args, out):
    """Analyses paths on the client's cluster and writes their lines to
    out; the exit status."""
    from distributed import as_completed

    options = _options(args)
    slots = sum(client.nthreads().values()) or 1
    size = _partition_size(len(paths), slots, args.partition_size)

    starts = []
    ends = []
    futures = []
    fetched = {}  # results already taken, by partition

    def submit(first, last, size):
        bounds = [(start, min(start + size, last)) for start in range(first, last, size)]
        parts = [paths[start:end] for start, end in bounds]
        if args.ship:
            parts = [[_shipped(p) for p in part] for part in parts]
        futures.extend(client.map(analyze_partition, parts, options=options,
                                  retries=args.retries, pure=False))
        starts.extend(start for start, _ in bounds)
        ends.extend(end for _, end in bounds)

    first = 0
    if not args.partition_size and size > 1:
        # A small partition for each thread first; the first to finish
        # tells how many files make a partition of _PARTITION_BYTES.
        first_size = min(size, _FIRST_PARTITION)
        first = min(len(paths), slots * first_size)
        submit(0, first, first_size)
        completed = as_completed(futures)
        measured = next(completed)
        completed.clear()
        if measured.status == "finished":
            i = futures.index(measured)
            fetched[i] = measured.result()
            size = _sized_to_lines(size, fetched[i][0], ends[i] - starts[i])
    submit(first, len(paths), size)
    index = {future.key: i for i, future in enumerate(futures)}
    status = 0
    show = args.progress if args.progress is not None else sys.stderr.isatty()
    with _progress_bar(futures, show):
        done = as_completed(futures) if args.unordered else iter(futures)
        for future in done:
            i = index[future.key]
            part = paths[starts[i] : ends[i]]
            try:
                lines, failures = fetched.pop(i) if i in fetched else future.result()
            except Exception as e:
                print(f"kovrel.dask: partition of {part[0]} failed: {e!r}", file=sys.stderr)
                lines = b"".join(_failed_record(p, options)[0].encode() + b"\n" for p in part)
                failures = len(part)
            try:
                out.write(lines)
                out.flush()
            except OSError as e:
                print(f"kovrel.dask: cannot write output: {e.strerror}", file=sys.stderr)
                return 3
            status = 1 if failures else status
            # The bar waits for every key it was given to reach the
            # scheduler before it counts: with the bar, the results stay
            # on the workers until the run ends.
            if not show:
                future.release()
    return status


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m kovrel.dask",
        description="Analyses each file on a Dask cluster and writes one JSON object per "
        "file and line, as kovrel-dump --json does.",
        epilog="Exit status: 0 all runs completed, 1 some run ended on an error line, "
        "2 bad command line, unreadable file list or unreachable scheduler, 3 output could "
        "not be written.",
    )
    parser.add_argument(
        "scheduler",
        metavar="SCHEDULER",
        help="the scheduler's address (tcp://host:8786), or 'local' for worker processes "
        "on this machine",
    )
    parser.add_argument("paths", metavar="PATH", nargs="*", help="a file, or a folder of them")
    parser.add_argument(
        "--files-from",
        metavar="LIST",
        help="also analyse the paths in LIST, one per line (- = standard input)",
    )
    parser.add_argument(
        "-0", "--null", action="store_true", help="the --files-from list is NUL-separated"
    )
    parser.add_argument("--deep", action="store_true", help="also describe each program")
    parser.add_argument("--forms", action="store_true", help="also read every form's layout")
    parser.add_argument("--code", action="store_true", help="also read what the code does")
    parser.add_argument("--literal", action="store_true", help="the first reading rules")
    parser.add_argument(
        "-o", "--output", metavar="OUT", help="write the lines to OUT rather than standard output"
    )
    parser.add_argument(
        "--unordered",
        action="store_true",
        help="write each partition's lines as it finishes, not in the order given",
    )
    parser.add_argument(
        "--ship",
        action="store_true",
        help="read the files here and send their bytes, for workers that cannot see them",
    )
    parser.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help="with 'local': worker processes (default: one per core)",
    )
    parser.add_argument(
        "--threads-per-worker",
        type=int,
        default=1,
        metavar="N",
        help="with 'local': threads in each worker (default 1)",
    )
    parser.add_argument(
        "--partition-size",
        type=int,
        metavar="N",
        help="files in each task (default: enough for eight tasks per thread, at most 1000, "
        "and about 16 MiB of lines at most, as the first tasks' lines tell)",
    )
    parser.add_argument(
        "--retries",
        type=int,
        default=3,
        metavar="N",
        help="times a failed task is tried again (default 3)",
    )
    bar = parser.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress",
        action="store_true",
        default=None,
        help="show Dask's progress bar on standard error (default: when it is a terminal)",
    )
    bar.add_argument(
        "--no-progress", dest="progress", action="store_false", help="never show it"
    )
    return parser


def main(argv=None):
    parser = _parser()
    args = parser.parse_intermixed_args(argv)
    for name in ("workers", "partition_size"):
        value = getattr(args, name)
        if value is not None and value < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.threads_per_worker < 1 or args.retries < 0:
        parser.error("--threads-per-worker must be at least 1 and --retries at least 0")
    if args.output is None:
        return run(args, sys.stdout.buffer)
    try:
        out = open(args.output, "wb")
    except OSError as e:
        print(f"kovrel.dask: cannot write {args.output}: {e.strerror}", file=sys.stderr)
        return 3
    with out:
        status = run(args, out)
        try:
            out.close()
        except OSError as e:
            print(f"kovrel.dask: cannot write output: {e.strerror}", file=sys.stderr)
            return 3
        return status


if __name__ == "__main__":
    sys.exit(main())
