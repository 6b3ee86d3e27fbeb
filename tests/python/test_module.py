# The module against kovrel-dump: the same objects for every sample and
# worst-case file, from a path and from bytes, alone and on many threads;
# its symbols and form files; its errors.
import mmap
import os
import pathlib
import pydoc

import pytest

import kovrel

OPTION_SETS = [
    {},
    {"deep": True},
    {"forms": True},
    {"deep": True, "forms": True},
    {"literal": True},
    {"deep": True, "forms": True, "literal": True},
    {"code": True},
    {"code": True, "forms": True, "literal": True},
]


def flags(options):
    return [f"--{option}" for option, on in options.items() if on]


@pytest.mark.parametrize("options", OPTION_SETS, ids=lambda o: "+".join(o) or "plain")
@pytest.mark.parametrize("folder", ["samples", "hostile"])
def test_result_is_what_kovrel_dump_prints(request, dump_json, folder, options):
    files = [str(p) for p in request.getfixturevalue(folder)]
    expected = dump_json(files, *flags(options))
    assert len(expected) == len(files)
    for path, want in zip(files, expected):
        assert kovrel.analyze(path, **options) == want, path
        assert kovrel.analyze(pathlib.Path(path), **options) == want, path
        data = pathlib.Path(path).read_bytes()
        assert kovrel.analyze(data, name=path, **options) == want, path
        assert kovrel.analyze(memoryview(bytearray(data)), name=path, **options) == want, path


def test_bytes_of_every_kind_and_the_default_name(dump, samples):
    path = next(p for p in samples if p.name == "Realistic.exe")
    data = path.read_bytes()
    piped = kovrel.analyze_json(data)
    # The same bytes as kovrel-dump reads them from standard input.
    assert piped == dump("--json", "-", input=data).stdout.decode().rstrip("\n")
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert kovrel.analyze_json(mapped) == piped
    assert kovrel.analyze_json(bytearray(data)) == piped
    assert kovrel.analyze_json(memoryview(data)[0:]) == piped
    result = kovrel.analyze(data)
    assert result["path"] == kovrel.STDIN_NAME == "-"
    assert result["log"][0] == "Analyzing - ..."


def test_bytes_are_read_not_the_file_they_are_named_after(samples, tmp_path):
    realistic = next(p for p in samples if p.name == "Realistic.exe")
    not_vb = next(p for p in samples if p.name == "NotVb.exe")
    result = kovrel.analyze(realistic.read_bytes(), name=not_vb)
    assert result["path"] == str(not_vb)
    assert result["tree"], "the bytes of a VB program gave no tree"
    assert result == kovrel.analyze(realistic.read_bytes(), name=tmp_path / "none" / "NotVb.exe") | {
        "path": str(not_vb)
    }


def test_unopenable_paths_are_results(dump_json, tmp_path):
    (tmp_path / "folder.exe").mkdir()
    paths = [str(tmp_path / "missing.exe"), str(tmp_path / "folder.exe"), ""]
    for path, want in zip(paths, dump_json(paths, "--deep", "--forms")):
        got = kovrel.analyze(path, deep=True, forms=True)
        assert got == want
        assert got["log"][-1] == "ERROR: Cannot open file."
    # A path is taken as bytes: one that is not UTF-8 still names its file.
    odd = os.fsdecode(b"odd\xff.exe")
    assert kovrel.analyze(tmp_path / odd)["log"] == [
        "Analyzing odd\ufffd.exe ...",
        "ERROR: Cannot open file.",
    ]


@pytest.mark.parametrize(
    "call",
    [
        lambda: kovrel.analyze(42),
        lambda: kovrel.analyze(None),
        lambda: kovrel.analyze(["a.exe"]),
        lambda: kovrel.analyze("a.exe", deep=1),
        lambda: kovrel.analyze("a.exe", forms="yes"),
        lambda: kovrel.analyze("a.exe", name="b.exe"),
        lambda: kovrel.analyze(b"MZ", name=3),
        lambda: kovrel.analyze("a.exe", code="all"),
        lambda: kovrel.analyze("a.exe", disasm=True),
        lambda: kovrel.analyze_many(["a.exe"], bogus=True),
        lambda: kovrel.analyze_many(["a.exe"], deep="no"),
        lambda: kovrel.analyze_many(["a.exe"], workers=2.0),
        lambda: next(kovrel.analyze_many([42])),
        lambda: kovrel.symbols("a.exe", 1),
        lambda: kovrel.symbols(3, "ida"),
        lambda: kovrel.export_forms("a.exe", 5),
        lambda: kovrel.export_forms("a.exe", "out", force=None),
        lambda: kovrel.export_project("a.exe", None),
        lambda: kovrel.export_project(object(), "out"),
    ],
)
def test_wrong_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: kovrel.symbols("a.exe", "gdb"),
        lambda: kovrel.symbols("a.exe", ""),
        lambda: kovrel.analyze_many(["a.exe"], workers=0),
    ],
)
def test_wrong_values_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_many_threads_give_the_serial_results_in_order(samples, hostile):
    sources = []
    for round in range(12):
        for p in samples + hostile[-2:]:
            sources.append(str(p) if round % 2 else p.read_bytes())
    serial = [kovrel.analyze(s, deep=True, forms=True) for s in sources]
    for workers in (1, 3, 16):
        parallel = kovrel.analyze_many(iter(sources), workers=workers, deep=True, forms=True)
        assert list(parallel) == serial, workers


def test_many_reads_sources_as_results_are_taken(samples):
    taken = []

    def sources():
        for i in range(10000):
            taken.append(i)
            yield str(samples[i % len(samples)])

    results = kovrel.analyze_many(sources(), workers=2)
    first = next(results)
    assert first["path"] == str(samples[0])
    assert len(taken) < 1000  # a bounded part of the list before the first result
    results.close()


@pytest.mark.parametrize("format", kovrel.symbol_formats())
def test_symbols_are_what_kovrel_dump_writes(dump, samples, format):
    assert kovrel.symbol_formats() == ["ghidra", "ida", "r2", "x64dbg"]
    for path in samples:
        done = dump("--symbols", format, path.name, cwd=path.parent)
        assert kovrel.symbols(path, format) == done.stdout.decode(), path
        assert kovrel.symbols(path.read_bytes(), format, name=path.name) == done.stdout.decode()
        literal = dump("--symbols", format, "--literal", path.name, cwd=path.parent)
        assert kovrel.symbols(path, format, literal=True) == literal.stdout.decode()


def test_exported_forms_are_what_kovrel_dump_writes(dump, samples, tmp_path):
    some = False
    for path in samples:
        theirs = tmp_path / "dump" / path.name
        ours = tmp_path / "module" / path.name
        dump("--export-forms", theirs, path)
        written = kovrel.export_forms(path, ours)
        expected = sorted(os.listdir(theirs)) if theirs.exists() else []
        assert sorted(written) == expected, path
        for name in written:
            assert (ours / name).read_bytes() == (theirs / name).read_bytes()
        some = some or bool(written)
        if written:
            # A second time the files are kept unless forced.
            with pytest.raises(OSError, match="exists; --force replaces it"):
                kovrel.export_forms(path.read_bytes(), ours)
            assert kovrel.export_forms(path.read_bytes(), ours, force=True) == written
    assert some, "no sample has forms"


def test_exported_project_is_what_kovrel_dump_writes(dump, samples, tmp_path):
    for path in samples:
        theirs = tmp_path / "dump" / path.name
        ours = tmp_path / "module" / path.name
        done = dump("--export-project", theirs, path)
        written = kovrel.export_project(path, ours)
        expected = sorted(os.listdir(theirs)) if theirs.exists() else []
        assert sorted(written) == expected, path
        assert (written == []) == (done.returncode == 3 and b"no project" in done.stderr), path
        for name in written:
            assert (ours / name).read_bytes() == (theirs / name).read_bytes(), name
        if written:
            with pytest.raises(OSError, match="exists; --force replaces it"):
                kovrel.export_project(path.read_bytes(), ours)
            assert kovrel.export_project(path.read_bytes(), ours, force=True) == written
    assert os.listdir(tmp_path / "module"), "no sample is a project"


def test_help_documents_every_function():
    text = pydoc.render_doc(kovrel, renderer=pydoc.plaintext)
    for name in kovrel.__all__:
        value = getattr(kovrel, name)
        if callable(value):
            assert value.__doc__ and len(value.__doc__) > 40, name
            assert name in text
