import os
from collections.abc import Iterable, Iterator
from mmap import mmap
from typing import Any, Union

StrPath = Union[str, os.PathLike[str]]
# Any object with the buffer protocol holding the file's bytes is taken.
Source = Union[StrPath, bytes, bytearray, memoryview, mmap]

STDIN_NAME: str

def analyze(
    source: Source,
    *,
    deep: bool = False,
    forms: bool = False,
    code: bool = False,
    literal: bool = False,
    name: StrPath | None = None,
) -> dict[str, Any]: ...
def analyze_json(
    source: Source,
    *,
    deep: bool = False,
    forms: bool = False,
    code: bool = False,
    literal: bool = False,
    name: StrPath | None = None,
) -> str: ...
def analyze_many(
    sources: Iterable[Source],
    *,
    workers: int | None = None,
    deep: bool = False,
    forms: bool = False,
    code: bool = False,
    literal: bool = False,
) -> Iterator[dict[str, Any]]: ...
def symbol_formats() -> list[str]: ...
def symbols(
    source: Source, format: str, *, literal: bool = False, name: StrPath | None = None
) -> str: ...
def export_project(
    source: Source, directory: StrPath, force: bool = False, *, literal: bool = False
) -> list[str]: ...
def export_forms(
    source: Source, directory: StrPath, force: bool = False, *, literal: bool = False
) -> list[str]: ...
