#!/usr/bin/env python3
"""Validates kovrel-dump --json against the published schema.

Every line kovrel-dump writes for the generated samples, the worst-case files
of kovrel_make_hostile and seeded mutants of the samples, with each option
that adds keys, must be valid under docs/kovrel-dump.schema.json and end on
its "format" key. A key the writer gains without the schema describing it
fails here: describe it in the schema and in docs/kovrel-dump.md.

usage: check_json_schema.py DUMP SCHEMA SAMPLES_DIR MAKE_HOSTILE WORK_DIR
"""

import json
import pathlib
import random
import subprocess
import sys

import jsonschema

MODES = [[], ["--deep"], ["--forms"], ["--deep", "--forms"], ["--code"], ["--code", "--forms"],
         ["--no-unpack", "--code", "--forms"]]
MUTANTS_PER_SAMPLE = 12
HOSTILE_NODES = "2000"


def write_mutants(samples, folder):
    """Copies of each sample with a few bytes overwritten at random, the same
    every run, so problems and null values are met too."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20261219)
    paths = []
    for sample in samples:
        data = sample.read_bytes()
        for n in range(MUTANTS_PER_SAMPLE):
            mutant = bytearray(data)
            for _ in range(rng.randint(1, 16)):
                mutant[rng.randrange(len(mutant))] = rng.randrange(256)
            path = folder / f"{sample.stem}.{n}{sample.suffix}"
            path.write_bytes(bytes(mutant))
            paths.append(path)
    return paths


def dump(dump_path, mode, files):
    result = subprocess.run([dump_path, "--json", *mode, "--", *map(str, files)],
                            capture_output=True, check=False)
    if result.returncode not in (0, 1):
        sys.exit(f"kovrel-dump {' '.join(mode)} exited {result.returncode}: "
                 f"{result.stderr.decode(errors='replace')}")
    return result.stdout.decode("utf-8").splitlines()


def keys_in_order(line):
    pairs = json.loads(line, object_pairs_hook=lambda kv: kv)
    return [k for k, _ in pairs]


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    dump_path, schema_path, samples_dir, make_hostile, work = sys.argv[1:]
    work = pathlib.Path(work)
    schema = json.loads(pathlib.Path(schema_path).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    samples = sorted(p for p in pathlib.Path(samples_dir).iterdir() if p.is_file())
    hostile = work / "hostile"
    subprocess.run([make_hostile, str(hostile), HOSTILE_NODES], check=True)
    files = samples + sorted(hostile.iterdir()) + write_mutants(samples, work / "mutants")

    failures = []
    seen = {"program": 0, "forms": 0}
    checked = 0
    # The samples' own OCX and type libraries name their ActiveX events.
    for mode in MODES + [["--deep", "--code", "--typelibs", samples_dir]]:
        lines = dump(dump_path, mode, files)
        if len(lines) != len(files):
            failures.append(f"{' '.join(mode)}: {len(lines)} lines for {len(files)} files")
            continue
        for path, line in zip(files, lines):
            record = json.loads(line)
            where = f"{path.name} --json {' '.join(mode)}"
            for error in validator.iter_errors(record):
                failures.append(f"{where}: at /{'/'.join(map(str, error.absolute_path))}: "
                                f"{error.message[:300]}")
            if keys_in_order(line)[-1] != "format":
                failures.append(f"{where}: \"format\" is not the last key")
            for key in seen:
                seen[key] += key in record
            checked += 1

    # The schema must tell a wrong line from a right one, or none of the
    # above means anything.
    good = json.loads(dump(dump_path, ["--deep", "--forms"], samples[:1])[0])
    wrong = [dict(good, unknown=1), {k: v for k, v in good.items() if k != "format"},
             dict(good, format=2), dict(good, tree=[{"caption": "x"}])]
    for n, line in enumerate(wrong):
        if validator.is_valid(line):
            failures.append(f"the schema accepts wrong line {n}")
    if not seen["program"] or not seen["forms"]:
        failures.append(f"the corpus never met every option's keys: {seen}")

    for failure in failures[:50]:
        print(failure)
    if failures:
        print(f"{len(failures)} failures; describe new keys in {schema_path} "
              "and docs/kovrel-dump.md", file=sys.stderr)
        return 1
    print(f"{checked} lines of {len(files)} files valid under {schema_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
