"""Kovrel: what is inside Windows programs compiled by Visual Basic 5/6.

The same analysis as the command-line tool kovrel-dump, as Python values:

    >>> import kovrel
    >>> result = kovrel.analyze("Ledger.exe", deep=True)
    >>> result["log"][-1]
    'Module List start address at 1880'
    >>> [m["name"] for m in result["program"]["modules"]]
    ['frmLedger', 'clsEntry', 'modMain']

analyze() gives exactly the object ``kovrel-dump --json`` prints for the
file with the same options. A source is a path (str or os.PathLike) or a
bytes-like object holding the file's bytes (bytes, bytearray, memoryview,
mmap); bytes are read in place, never written to disk. A file that cannot
be opened or is not a VB program is a result like any other, its log ending
in an "ERROR: " line; only wrong arguments raise.

analyze_many() runs analyses on a pool of threads (the engine releases the
interpreter's lock), and ``python3 -m kovrel.dask`` spreads a folder of
millions of files over a Dask cluster.
"""

import os as _os
from collections import deque as _deque
from concurrent.futures import ThreadPoolExecutor as _ThreadPoolExecutor

from . import _kovrel

__all__ = [
    "analyze",
    "analyze_json",
    "analyze_many",
    "symbols",
    "symbol_formats",
    "export_forms",
    "export_project",
    "STDIN_NAME",
]

#: What bytes are called in a result unless a name is given: the name
#: kovrel-dump gives the file it reads from standard input.
STDIN_NAME = "-"

_OPTIONS = ("deep", "forms", "code", "literal")


def _input(source, name):
    """The engine's (name, data) for a source: a path as bytes and None, or
    a name and the object holding the bytes."""
    if isinstance(source, (str, _os.PathLike)):
        if name is not None:
            raise TypeError("name is for a source given as bytes, not a path")
        path = _os.fspath(source)
        return _os.fsencode(path), None
    try:
        memoryview(source).release()
    except TypeError:
        raise TypeError(
            "source must be a path (str or os.PathLike) or a bytes-like object, "
            f"not {type(source).__name__}"
        ) from None
    if name is None:
        name = STDIN_NAME
    if not isinstance(name, (str, _os.PathLike)):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    return _os.fsencode(_os.fspath(name)), source


def _flag(option, value):
    if not isinstance(value, bool):
        raise TypeError(f"{option} must be True or False, not {type(value).__name__}")
    return value


def analyze_json(source, *, deep=False, forms=False, code=False, literal=False, name=None):
    """The line ``kovrel-dump --json`` prints for source, without its newline.

    Takes the arguments of analyze(); cheaper when the line is to be stored
    or sent on as it is (JSON Lines).
    """
    return _json_record(source, deep, forms, code, literal, name)[0]


def _json_record(source, deep, forms, code, literal, name):
    """analyze_json()'s line, and whether its run ended on an error line."""
    return _kovrel.json_line(*_engine_arguments(source, deep, forms, code, literal, name))


def _engine_arguments(source, deep, forms, code, literal, name):
    """What the engine's record and json_line take for analyze()'s
    arguments, each checked."""
    name_bytes, data = _input(source, name)
    return (
        name_bytes,
        data,
        _flag("deep", deep),
        _flag("forms", forms),
        _flag("code", code),
        _flag("literal", literal),
    )


def analyze(source, *, deep=False, forms=False, code=False, literal=False, name=None):
    """Analyses one file: the object ``kovrel-dump --json`` prints for it.

    source  -- a path (str or os.PathLike), or a bytes-like object holding
               the file's bytes
    deep    -- also describe the program ("program": P-code or native, Sub
               Main, Declares, procedures, event handlers), as --deep
    forms   -- also read every form's layout ("forms", "formProblems"), as
               --forms
    code    -- also read what the code does (each module's "code" in
               "program": calls, literals, callers, what it touches), as
               --code; implies deep
    literal -- the first reading rules, for comparison, as --literal
    name    -- for bytes only: what the result calls the file ("path", the
               log's first line, the root node); "-" unless given

    Returns a dict: {"path", "log", "tree"} and the keys the options add.
    A file that cannot be opened gives a result whose log ends in
    "ERROR: Cannot open file.", as kovrel-dump does; a wrong argument type
    raises TypeError.
    """
    return _kovrel.record(*_engine_arguments(source, deep, forms, code, literal, name))[0]


def analyze_many(sources, *, workers=None, **options):
    """Analyses each source on a pool of threads: an iterator of the results
    of analyze(source, **options), in the order of sources.

    sources -- an iterable of paths or bytes-like objects, read as the
               results are taken, so it may be long or endless
    workers -- threads analysing at once; up to 4 (the cores there are)
               unless given. The results' Python values are made on the
               thread that takes them, which for small files is most of
               the time
    options -- deep, forms, code, literal as for analyze()

    An argument of the wrong type raises TypeError when its result is due.
    """
    unknown = set(options) - set(_OPTIONS)
    if unknown:
        raise TypeError(f"analyze_many() got an unexpected keyword argument {sorted(unknown)[0]!r}")
    for option, value in options.items():
        _flag(option, value)
    if workers is None:
        workers = min(4, _os.cpu_count() or 1)
    if not isinstance(workers, int) or isinstance(workers, bool):
        raise TypeError(f"workers must be an int, not {type(workers).__name__}")
    if workers < 1:
        raise ValueError("workers must be at least 1")
    return _analyze_many(sources, workers, options)


def _lines_of_each(sources, flags):
    """The lines of each source as one text, made on a thread of the pool
    with the lock released; a source whose arguments are wrong is the
    TypeError it raised, in its place."""
    items = []
    errors = []
    for source in sources:
        try:
            items.append(_input(source, None))
            errors.append(None)
        except TypeError as e:
            errors.append(e)
    return _kovrel.json_lines(items, *flags)[0], errors


def _results_of(batch):
    """The results of a batch from _lines_of_each, made on the thread that
    takes them: one thread making Python values keeps the others, which
    need the lock only to start and end a batch, from waiting for it."""
    lines, errors = batch
    values = iter(_kovrel.values(lines))
    for error in errors:
        if error is not None:
            raise error
        yield next(values)


def _analyze_many(sources, workers, options):
    # Sources go to the threads a few at a time, so the pool's own cost per
    # task is shared by several files; a few tasks per thread wait their
    # turn, enough to keep every thread busy, few enough that a long list is
    # not read all at once.
    each = 16
    ahead = workers * 4
    flags = [options.get(option, False) for option in _OPTIONS]
    with _ThreadPoolExecutor(max_workers=workers, thread_name_prefix="kovrel") as pool:
        pending = _deque()
        try:
            batch = []
            for source in sources:
                batch.append(source)
                if len(batch) == each:
                    pending.append(pool.submit(_lines_of_each, batch, flags))
                    batch = []
                    if len(pending) >= ahead:
                        yield from _results_of(pending.popleft().result())
            if batch:
                pending.append(pool.submit(_lines_of_each, batch, flags))
            while pending:
                yield from _results_of(pending.popleft().result())
        finally:
            for future in pending:
                future.cancel()


def symbol_formats():
    """The formats symbols() writes: ["ghidra", "ida", "r2", "x64dbg"]."""
    return list(_kovrel.symbol_formats())


def symbols(source, format, *, literal=False, name=None):
    """The text ``kovrel-dump --symbols FORMAT`` writes for source: the
    procedures' names and addresses for a disassembler or debugger.

    format -- one of symbol_formats(); another name raises ValueError
    Takes source, literal and name as analyze() does. What could not be
    read is in analyze(source, deep=True)["program"]["problems"].
    """
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, not {type(format).__name__}")
    if format not in _kovrel.symbol_formats():
        raise ValueError(
            f"no symbol format {format!r}: " + ", ".join(_kovrel.symbol_formats())
        )
    name_bytes, data = _input(source, name)
    return _kovrel.symbols(name_bytes, data, format, _flag("literal", literal))


def export_forms(source, directory, force=False, *, literal=False):
    """Writes each form of source into directory as the VB6 IDE's form file
    (NAME.frm, .ctl, .pag, with the .frx, .ctx, .pgx beside it that holds
    what only that file can carry), as ``kovrel-dump --export-forms`` does;
    returns the names of the files written, in form-table order.

    directory -- a path; made when missing
    force     -- replace files that exist (else they are kept and OSError is
                 raised naming them, after the other forms are written)
    A file with no forms writes nothing and returns [].
    """
    return _export(_kovrel.export_forms, source, directory, force, literal)


def export_project(source, directory, force=False, *, literal=False):
    """Writes source back as a VB6 project into directory, as
    ``kovrel-dump --export-project`` does: the .vbp, a file for each object
    with a skeleton of each procedure, and export-report.txt naming what
    could not be rebuilt; returns the names of the files written.

    directory -- a path; made when missing
    force     -- replace files that exist (else they are kept and OSError is
                 raised naming them, after the other files are written)
    A file that holds no project (not a VB program) writes nothing and
    returns [].
    """
    return _export(_kovrel.export_project, source, directory, force, literal)


def _export(writer, source, directory, force, literal):
    """One of the engine's exports of source into directory, its arguments
    checked."""
    if not isinstance(directory, (str, _os.PathLike)):
        raise TypeError(f"directory must be a path, not {type(directory).__name__}")
    name_bytes, data = _input(source, None)
    return writer(
        name_bytes,
        data,
        _os.fsencode(_os.fspath(directory)),
        _flag("force", force),
        _flag("literal", literal),
    )
