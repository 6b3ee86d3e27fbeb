"""What the code does, against the VB sources: `kovrel-dump --code --json`.

For each procedure the executable names and the sources hold, the Declares
its body calls (a Declare's name anywhere in the body: the module's own
Declares, the Public Declares of the standard modules; Alias resolved, case
ignored) against the Declares the code calls, and the non-empty string
literals of its body against the literals the code references (a literal is
found when one of the code pages the program may have been built with gives
it). For a P-code module, the literals and Declares of all its bodies
against its constant pool. Used by scripts/check-real-samples.
"""

import json
import os
import re
import subprocess

IDENT_RE = re.compile(r"[A-Za-z\x80-\xff][A-Za-z0-9_\x80-\xff]*")
PROC_RE = re.compile(
    r"^\s*(?:(?:Public|Private|Friend|Global)\s+)?(?:Static\s+)?"
    r"(?:Sub|Function|Property\s+(?:Get|Let|Set))\s+([A-Za-z\x80-\xff][A-Za-z0-9_\x80-\xff]*)",
    re.IGNORECASE,
)
END_RE = re.compile(r"^\s*End\s+(?:Sub|Function|Property)\b", re.IGNORECASE)
DECLARE_RE = re.compile(
    r"^\s*(?:(Public|Private|Global)\s+)?Declare\s+(?:PtrSafe\s+)?(?:Sub|Function)\s+"
    r"([A-Za-z][A-Za-z0-9_]*)\s+Lib\s+\"([^\"]*)\"(?:\s+Alias\s+\"([^\"]*)\")?",
    re.IGNORECASE,
)
NAME_ATTR_RE = re.compile(r'^Attribute\s+VB_Name\s*=\s*"([^"]*)"', re.IGNORECASE)
STRING_RE = re.compile(r'"((?:[^"]|"")*)"')
# Statements the compiler leaves out; a call in their arguments stays.
DEBUG_RE = re.compile(r"^\s*Debug\.(?:Print|Assert)\b", re.IGNORECASE)
# The code pages a program's literals may have been written in.
CODE_PAGES = ("utf-8", "cp1252", "cp1251", "cp1250", "cp1253", "cp1254", "cp932", "cp936",
              "cp949", "cp950", "latin-1")

# Totals over all programs.
TOTALS = {"procedures": 0, "declares_agree": 0, "calling": 0, "calling_agree": 0,
          "literals": 0, "literals_found": 0, "with_literals": 0, "all_found": 0,
          "pools": 0, "pool_literals": 0, "pool_literals_found": 0, "pool_declares": 0,
          "pool_declares_found": 0}


def read_lines(path):
    """The file's lines as Latin-1 (one character per byte), continued lines joined."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    joined, pending = [], ""
    # Lines end at LF only: splitlines would also end one at a byte 0x85 or
    # 0x1C..0x1E, which UTF-8 and the Asian code pages hold inside characters.
    for line in text.split("\n"):
        line = line.rstrip("\r")
        if line.rstrip().endswith(" _"):
            pending += line.rstrip()[:-1]
            continue
        joined.append(pending + line)
        pending = ""
    if pending:
        joined.append(pending)
    return joined


def split_code(line):
    """The line's code without its comment and strings, and its string literals."""
    literals, code, at = [], [], 0
    while at < len(line):
        c = line[at]
        if c == '"':
            m = STRING_RE.match(line, at)
            if not m:
                break
            literals.append(m.group(1).replace('""', '"'))
            code.append(" ")
            at = m.end()
            continue
        if c == "'":
            break
        code.append(c)
        at += 1
    text = "".join(code)
    if re.match(r"^\s*Rem\b", text, re.IGNORECASE):
        return "", []
    return text, literals


def parse_module(path):
    """A source file's name, ext, Declares and procedure bodies."""
    ext = os.path.splitext(path)[1].lower()
    module = {"ext": ext, "name": None, "declares": [], "procs": []}
    depth, current = 0, None
    for line in read_lines(path):
        stripped = line.strip()
        m = NAME_ATTR_RE.match(stripped)
        if m:
            module["name"] = m.group(1)
            continue
        if ext in (".frm", ".ctl", ".pag", ".dob") and current is None:
            # The form's layout comes before its code.
            if re.match(r"^Begin\s", stripped, re.IGNORECASE):
                depth += 1
                continue
            if depth > 0:
                if re.match(r"^End$", stripped, re.IGNORECASE):
                    depth -= 1
                continue
        if current is None:
            m = DECLARE_RE.match(line)
            if m:
                scope = (m.group(1) or "").lower()
                public = ext == ".bas" and scope != "private"
                module["declares"].append((m.group(2), m.group(3), m.group(4) or m.group(2), public))
                continue
            m = PROC_RE.match(line)
            if m and not stripped.lower().startswith(("end ", "exit ")):
                current = {"name": m.group(1), "lines": []}
            continue
        if END_RE.match(line):
            module["procs"].append(current)
            current = None
            continue
        current["lines"].append(line)
    return module


def body_facts(lines, declares):
    """(declares called as {(library, entry)}, non-empty literals) of a body;
    declares maps a lowercase VB name to (library, entry)."""
    called, literals = set(), []
    for line in lines:
        code, strings = split_code(line)
        for ident in IDENT_RE.findall(code):
            d = declares.get(ident.lower())
            if d:
                called.add(d)
        if not DEBUG_RE.match(code) and not re.match(r"^\s*Const\b", code, re.IGNORECASE):
            literals.extend(s for s in strings if s)
    return called, literals


def variants(text):
    """The texts a source literal (bytes as Latin-1 characters) may be."""
    raw = text.encode("latin-1")
    out = set()
    for page in CODE_PAGES:
        try:
            out.add(raw.decode(page))
        except UnicodeDecodeError:
            pass
    return out


def code_of(dump, exe):
    out = subprocess.run([dump, "--code", "--json", "--", exe], capture_output=True)
    if not out.stdout:
        raise RuntimeError("kovrel-dump --code printed nothing: " +
                           out.stderr.decode(errors="replace"))
    program = json.loads(out.stdout.decode("utf-8").splitlines()[0]).get("program")
    if program is None or "moduleGroups" not in program:
        raise RuntimeError("kovrel-dump printed no code reading (no --code support?)")
    return program


def check_calls(dump, folder, exe, source_files, report):
    """Compares each named procedure's Declares and literals with its body."""
    program = code_of(dump, os.path.join(folder, exe))
    sources = [parse_module(os.path.join(folder, f)) for f in source_files]
    public = {}
    for s in sources:
        for name, lib, entry, is_public in s["declares"]:
            if is_public:
                public.setdefault(name.lower(), (lib.lower(), entry.lower()))
    by_name = {(s["name"] or "").lower(): s for s in sources}
    pcode = program["code"] == "p-code"
    for m in program["modules"]:
        s = by_name.get(m["name"].lower())
        if s is None:
            continue
        declares = dict(public)
        for name, lib, entry, _ in s["declares"]:
            declares[name.lower()] = (lib.lower(), entry.lower())
        # A Property Get, Let and Set share one name: compared as one.
        src = {}
        for p in s["procs"]:
            called, literals = body_facts(p["lines"], declares)
            facts = src.setdefault(p["name"].lower(), (set(), []))
            facts[0].update(called)
            facts[1].extend(literals)
        if pcode:
            check_pool(m, src, report)
            continue
        binary = {}
        for c in m["code"]:
            if not c["name"]:
                continue
            facts = binary.setdefault(c["name"].lower(), (set(), set()))
            facts[0].update((k["library"].lower(), k["function"].lower())
                            for k in c["calls"] if k["kind"] == "declare")
            facts[1].update(t["text"] for t in c["strings"])
        for name in sorted(set(src) & set(binary)):
            check_procedure("%s.%s" % (m["name"], name), src[name], binary[name], report)


def check_procedure(what, src, binary, report):
    src_declares, src_literals = src
    bin_declares, bin_strings = binary
    TOTALS["procedures"] += 1
    agree = src_declares == bin_declares
    TOTALS["declares_agree"] += agree
    if src_declares:
        TOTALS["calling"] += 1
        TOTALS["calling_agree"] += agree
    if src_declares or bin_declares:
        report.fact(agree, "%s: Declares called: sources %s; code %s" % (
            what, fmt(src_declares), fmt(bin_declares)))
    if not src_literals:
        return
    missing = [t for t in src_literals if not (variants(t) & bin_strings)]
    TOTALS["literals"] += len(src_literals)
    TOTALS["literals_found"] += len(src_literals) - len(missing)
    TOTALS["with_literals"] += 1
    TOTALS["all_found"] += not missing
    report.fact(not missing, "%s: %d of %d literals of the body found%s" % (
        what, len(src_literals) - len(missing), len(src_literals),
        "" if not missing else " (not: %s)" % ", ".join(repr(t) for t in missing[:5])))


def check_pool(module, src, report):
    pool = module.get("pool")
    if pool is None:
        report.fact(False, "%s: a P-code module without a pool" % module["name"])
        return
    TOTALS["pools"] += 1
    strings = {t["text"] for t in pool["strings"]}
    declares = {(d["library"].lower(), d["function"].lower()) for d in pool["declares"]}
    literals = [t for _, ls in src.values() for t in ls]
    called = set().union(*(c for c, _ in src.values())) if src else set()
    missing = [t for t in literals if not (variants(t) & strings)]
    TOTALS["pool_literals"] += len(literals)
    TOTALS["pool_literals_found"] += len(literals) - len(missing)
    TOTALS["pool_declares"] += len(called)
    TOTALS["pool_declares_found"] += len(called & declares)
    report.fact(not missing and called <= declares,
                "%s: pool holds %d of %d literals and %d of %d Declares called" % (
                    module["name"], len(literals) - len(missing), len(literals),
                    len(called & declares), len(called)))


def fmt(items):
    items = sorted("%s!%s" % d for d in items)
    return ", ".join(items) if items else "none"


def closing_note():
    t = TOTALS
    return ("calls: declares called: %d/%d procedures (%d/%d of those whose body calls one); "
            "literals: %d/%d (all found in %d/%d procedures having literals); "
            "P-code pools: %d modules, literals %d/%d, Declares %d/%d" % (
                t["declares_agree"], t["procedures"], t["calling_agree"], t["calling"],
                t["literals_found"], t["literals"], t["all_found"], t["with_literals"],
                t["pools"], t["pool_literals_found"], t["pool_literals"],
                t["pool_declares_found"], t["pool_declares"]))
