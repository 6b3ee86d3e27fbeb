"""The form part of check-real-samples: `kovrel-dump --forms` and
`--export-forms` against the .frm and .ctl files a program was built from.

Each control of a source form file is matched to the layout's control of the
same name and Index. Compared: the type, the parent, Left, Top, Width,
Height, the Caption (or Text), Visible, and for menus caption, Visible and
parent; for the form, its caption and client size. Then every property of
every exported file is compared with the source's value of it. Sources may
have been edited after the build, so a disagreement is something to look at.
Last, each .frx (.ctx, .pgx) record the sources hold for the form or an
intrinsic control is read from both .frx files and compared byte for byte,
and each exported .frx file as a whole.
"""

import json
import os
import re
import subprocess
import tempfile

BEGIN_RE = re.compile(r"^Begin\s+(\S+)\s+(\S+)")
# Code pages the programs may have been built under; a source re-saved as
# UTF-8 matches the file's bytes read in one of them.
CODE_PAGES = ("cp1252", "cp950", "gbk", "cp932", "cp949", "cp1251", "cp1250")
# Our texts are Windows-1252 decoded, with the five bytes it leaves
# undefined kept as the C1 control of the same value.
C1_KEPT = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def ansi_bytes(text):
    out = bytearray()
    for ch in text:
        if ord(ch) < 0x80 or (0xA0 <= ord(ch) < 0x100) or ord(ch) in C1_KEPT:
            out.append(ord(ch))
        else:
            out += ch.encode("cp1252", errors="replace")
    return bytes(out)


def same_text(source, ours):
    """source: the .frm's bytes; ours: bytes as the file keeps them."""
    if source == ours:
        return True
    try:
        wanted = source.decode("utf-8")
    except UnicodeDecodeError:
        return False
    for page in CODE_PAGES:
        try:
            if ours.decode(page) == wanted:
                return True
        except UnicodeDecodeError:
            pass
    return False


def parse_value(raw):
    """('s', bytes) for a quoted text, ('v', text) otherwise; comments dropped."""
    raw = raw.strip()
    if raw.startswith(b'"'):
        out, i = bytearray(), 1
        while i < len(raw):
            if raw[i:i + 1] == b'"':
                if raw[i + 1:i + 2] == b'"':
                    out += b'"'
                    i += 2
                    continue
                break
            out += raw[i:i + 1]
            i += 1
        rest = raw[i + 1:].strip()
        if rest.startswith(b":"):  # "Form1.frx":0000, kept in the .frx
            return ("frx", bytes(raw))
        return ("s", bytes(out))
    return ("v", raw.split(b"'")[0].strip().decode("latin-1"))


def parse_form_file(path):
    """The root block and its controls: {type, name, index, parent, props}."""
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    root, stack, controls, groups = None, [], [], []
    for line in lines:
        s = line.strip()
        if s.startswith(b"BeginProperty"):
            groups.append(s.split()[1].decode("latin-1"))
            continue
        if s.startswith(b"EndProperty"):
            if groups:
                groups.pop()
            continue
        m = BEGIN_RE.match(s.decode("latin-1"))
        if m:
            node = {"type": m.group(1), "name": m.group(2), "props": {},
                    "parent": stack[-1]["name"] if stack else None}
            if stack:
                controls.append(node)
            else:
                root = node
            stack.append(node)
            continue
        if s == b"End" and stack:
            stack.pop()
            if not stack:
                break
            continue
        if stack and b"=" in s:
            key, _, value = s.partition(b"=")
            name = ".".join(groups + [key.strip().decode("latin-1")])
            stack[-1]["props"][name] = parse_value(value)
    for c in controls:
        index = c["props"].get("Index")
        c["index"] = int(index[1]) if index and index[0] == "v" else None
    return root, controls


def short_type(vb_type):
    return vb_type[3:] if vb_type.lower().startswith("vb.") else vb_type


def number(value):
    kind, v = value
    if kind != "v":
        return None
    try:
        return float(v)
    except ValueError:
        pass
    if v.upper().startswith("&H"):
        return float(int(v[2:].rstrip("&"), 16))
    return None


class Figures:
    """Agreed/compared per fact, for the program at hand and in all; the
    disagreements are printed."""

    def __init__(self):
        self.counts = {}
        self.total = {}

    def fact(self, name, ok, text, report):
        for counts in (self.counts, self.total):
            agreed, compared = counts.get(name, (0, 0))
            counts[name] = (agreed + (1 if ok else 0), compared + 1)
        if ok:
            report.agree += 1
        else:
            report.disagree += 1
            print("  DISAGREE  " + text)

    def line(self, counts=None):
        counts = self.counts if counts is None else counts
        text = ", ".join("%s %d/%d" % (k, a, c) for k, (a, c) in counts.items()) or "none"
        self.counts = {} if counts is self.counts else self.counts
        return text


FORMS = Figures()
EXPORT = Figures()
FRX = Figures()
FRX_REF_RE = re.compile(rb'^(\$?)"([^"]*)":([0-9A-Fa-f]+)$')


def frx_record(folder, name, ref):
    """The bytes of the record a .frm line names, framed as its property
    says: a u32 length for a $ text, u8 (or FF and u16) for a Text, a list's
    count and items for List and ItemData, else a picture's u32 then bytes."""
    m = FRX_REF_RE.match(ref)
    if not m:
        return None
    path = os.path.join(folder, m.group(2).decode("latin-1"))
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    at = int(m.group(3), 16)
    if at + 4 > len(data):
        return None
    if m.group(1) or name not in ("Text", "List", "ItemData"):
        n = int.from_bytes(data[at:at + 4], "little")
        return data[at:at + 4 + n]
    if name == "Text":
        if data[at] == 0xFF:
            n = int.from_bytes(data[at + 1:at + 3], "little")
            return data[at:at + 3 + n]
        return data[at:at + 1 + data[at]]
    count = int.from_bytes(data[at:at + 2], "little")
    end = at + 2
    if count:
        end += 2
        for _ in range(count):
            end += 2 + int.from_bytes(data[end:end + 2], "little")
    return data[at:end]


def compare_frx(root, pairs, out_dir, src_dir, report):
    """Every record the sources keep for the form or an intrinsic control."""
    for ours, s in pairs:
        if ours is not root and not s["type"].lower().startswith("vb."):
            continue
        for key, value in s["props"].items():
            if value[0] != "frx" or "." in key:
                continue
            label = "%s.%s %s" % (root["name"], s["name"], key)
            theirs = frx_record(src_dir, key, value[1])
            mine = ours["props"].get(key)
            got = frx_record(out_dir, key, mine[1]) if mine and mine[0] == "frx" else None
            FRX.fact("records", theirs is not None and got == theirs,
                     ".frx record %s: %s" % (label, "not exported" if got is None else
                                            "%d bytes exported, %d in the sources, differing" % (
                                                len(got), len(theirs or b""))), report)


def compare_frx_files(out_dir, exported, src_dir, source, report):
    """The whole file, where all its records are the form's or intrinsic
    controls' (ActiveX controls' records cannot be rebuilt)."""
    source_file, sroot, scontrols = source
    for c in scontrols:
        if any(v[0] == "frx" for v in c["props"].values()) and not c["type"].lower().startswith("vb."):
            return
    # A .frx the form file names no record of is left over from an older
    # version of the form (the IDE never deletes one): nothing to compare.
    if not any(v[0] == "frx" for c in [sroot] + scontrols for v in c["props"].values()):
        return
    stem = os.path.splitext(source_file)[0]
    for ext in (".frx", ".ctx", ".pgx"):
        for f in os.listdir(src_dir):
            if f.lower() == (stem + ext).lower():
                theirs = open(os.path.join(src_dir, f), "rb").read()
                mine_path = os.path.join(out_dir, os.path.splitext(exported)[0] + ext)
                mine = open(mine_path, "rb").read() if os.path.exists(mine_path) else None
                FRX.fact("files", mine == theirs, ".frx file %s: %s" % (
                    f, "not exported" if mine is None else "differs"), report)


def run_dump(dump, args):
    out = subprocess.run([dump] + args, capture_output=True)
    return out


def check_forms(dump, folder, exe, report):
    sources = {}
    for f in os.listdir(folder):
        if f.lower().endswith((".frm", ".ctl")):
            root, controls = parse_form_file(os.path.join(folder, f))
            if root is not None:
                sources[root["name"].lower()] = (f, root, controls)
    out = run_dump(dump, ["--forms", "--json", "--", os.path.join(folder, exe)])
    record = json.loads(out.stdout.decode("utf-8").splitlines()[0])
    if "forms" not in record:
        raise RuntimeError('kovrel-dump printed no "forms" key (no --forms support?)')
    for problem in record.get("formProblems", []):
        report.note("forms: problem reported: " + problem)
    forms = {f["name"].lower(): f for f in record["forms"]}
    for key in sorted(set(sources) - set(forms)):
        FORMS.fact("forms", False, "form %s of the sources has no layout in the file" % sources[key][1]["name"], report)
    for key in sorted(set(forms) & set(sources)):
        FORMS.fact("forms", True, "", report)
        compare_form(forms[key], sources[key], report)
    print("  forms     %s" % FORMS.line())

    with tempfile.TemporaryDirectory() as out_dir:
        r = run_dump(dump, ["--export-forms", out_dir, "--", os.path.join(folder, exe)])
        if r.returncode not in (0, 1):
            raise RuntimeError("--export-forms failed: " + r.stderr.decode(errors="replace"))
        for f in sorted(os.listdir(out_dir)):
            root, controls = parse_form_file(os.path.join(out_dir, f))
            if root is None or root["name"].lower() not in sources:
                continue
            pairs = compare_export(root, controls, sources[root["name"].lower()], report)
            compare_frx(root, pairs, out_dir, folder, report)
            compare_frx_files(out_dir, f, folder, sources[root["name"].lower()], report)
    print("  exported  %s" % EXPORT.line())
    print("  .frx      %s" % FRX.line())


def compare_form(form, source, report):
    file, root, controls = source
    name = root["name"]
    props = root["props"]
    FORMS.fact("form type", form["type"] == short_type(root["type"]),
               "%s: type %s in the sources, %s in the file" % (name, root["type"], form["type"]), report)
    if "Caption" in props and props["Caption"][0] == "s":
        FORMS.fact("form caption", same_text(props["Caption"][1], ansi_bytes(form["caption"] or "")),
                   "%s: caption %r in the sources, %r in the file" % (
                       name, props["Caption"][1], form["caption"]), report)
    for key, ours in (("ClientWidth", form["clientWidth"]), ("ClientHeight", form["clientHeight"]),
                      ("ClientLeft", form.get("clientLeft")), ("ClientTop", form.get("clientTop"))):
        if key in props:
            FORMS.fact("client size", number(props[key]) == ours,
                       "%s: %s %s in the sources, %s in the file" % (name, key, props[key][1], ours), report)
    ours = {(c["name"].lower(), c["index"]): c for c in form["controls"]}
    for s in controls:
        c = ours.get((s["name"].lower(), s["index"]))
        label = "%s.%s%s" % (name, s["name"], "" if s["index"] is None else "(%d)" % s["index"])
        FORMS.fact("controls", c is not None, "%s: not in the layout" % label, report)
        if c is None:
            continue
        menu = short_type(s["type"]) == "Menu"
        FORMS.fact("menu type" if menu else "type", (c["type"] or "").lower() == short_type(s["type"]).lower(),
                   "%s: type %s in the sources, %s in the file" % (label, s["type"], c["type"]), report)
        FORMS.fact("menu parent" if menu else "parent", c["parent"].lower() == s["parent"].lower(),
                   "%s: parent %s in the sources, %s in the file" % (label, s["parent"], c["parent"]), report)
        sp = s["props"]
        if not menu:
            for key in ("Left", "Top", "Width", "Height"):
                if key in sp and number(sp[key]) is not None:
                    FORMS.fact(key.lower(), c[key.lower()] is not None and number(sp[key]) == c[key.lower()],
                               "%s: %s %s in the sources, %s in the file" % (label, key, sp[key][1], c[key.lower()]),
                               report)
        for key in ("Caption", "Text"):
            if key in sp and sp[key][0] == "s":
                FORMS.fact("menu caption" if menu else "caption",
                           c["caption"] is not None and same_text(sp[key][1], ansi_bytes(c["caption"])),
                           "%s: %s %r in the sources, %r in the file" % (label, key, sp[key][1], c["caption"]),
                           report)
        visible = number(sp["Visible"]) != 0 if "Visible" in sp else True
        if c["visible"] is not None or "Visible" in sp:
            FORMS.fact("menu visible" if menu else "visible", c["visible"] == visible,
                       "%s: Visible %s in the sources, %s in the file" % (label, visible, c["visible"]), report)


def compare_export(root, controls, source, report):
    _, sroot, scontrols = source
    pairs = [(root, sroot)]
    theirs = {(c["name"].lower(), c["index"]): c for c in scontrols}
    for c in controls:
        s = theirs.get((c["name"].lower(), c["index"]))
        EXPORT.fact("controls", s is not None and s["parent"].lower() == c["parent"].lower()
                    and short_type(s["type"]).lower() == short_type(c["type"]).lower(),
                    "exported %s.%s: no control of that name, type and parent in the sources" % (
                        root["name"], c["name"]), report)
        if s is not None:
            pairs.append((c, s))
    for ours, s in pairs:
        for key, value in ours["props"].items():
            label = "exported %s.%s %s" % (root["name"], ours["name"], key)
            if value[0] == "frx":
                continue  # compared record by record below
            if key not in s["props"]:
                EXPORT.fact("properties", False, "%s = %s: not in the sources" % (label, value[1]), report)
                continue
            theirs_value = s["props"][key]
            if value[0] == "s":
                ok = theirs_value[0] == "s" and same_text(theirs_value[1], value[1])
            else:
                a, b = number(value), number(theirs_value)
                # Line ends converted from twips to scale units keep a twip's precision.
                ok = ((a is not None and b is not None and abs(a - b) <= max(1e-4 * abs(b), 1e-9))
                      or value[1].lower() == str(theirs_value[1]).lower())
            EXPORT.fact("properties", ok, "%s: %s exported, %s in the sources" % (
                label, value[1], theirs_value[1]), report)
    return pairs


def closing_note():
    return "forms: %s; exported .frm: %s; .frx: %s" % (
        FORMS.line(FORMS.total), EXPORT.line(EXPORT.total), FRX.line(FRX.total))
