"""The project part of check-real-samples: `kovrel-dump --export-project`
against the .vbp and module files a program was built from.

Compared: every key the exported .vbp writes against the source .vbp's
(the keys the source leaves out are counted apart: the IDE leaves out some
that equal their default), the objects the .vbp lists (kind and name), and
in each exported module its Attribute lines and a class's BEGIN block
against the source file's, and each procedure skeleton's name against the
source's procedures. Sources may have been edited after the build, so a
disagreement is something to look at.
"""

import os
import re
import subprocess
import tempfile

import check_forms

PROJECT = check_forms.Figures()
OBJECT_KEYS = ("Form", "Module", "Class", "UserControl", "PropertyPage", "Designer", "UserDocument")
ATTR_RE = re.compile(rb"^Attribute\s+(VB_\w+)\s*=\s*(.*?)\s*$")
PROC_RE = re.compile(rb"^\s*(?:(?:Public|Private|Friend|Global)\s+)?(?:Static\s+)?"
                     rb"(?:Sub|Function|Property\s+(?:Get|Let|Set))\s+([A-Za-z\x80-\xff][\w\x80-\xff]*)",
                     re.IGNORECASE)


def read_vbp(path):
    keys, objects = {}, []
    with open(path, "rb") as f:
        for raw in f.read().splitlines():
            if raw.startswith(b"["):
                break
            key, sep, value = raw.partition(b"=")
            if not sep:
                continue
            key = key.decode("latin-1")
            if key in OBJECT_KEYS:
                objects.append((key, value.strip()))
            elif key not in ("Reference", "Object"):
                keys.setdefault(key, value.strip())
    return keys, objects


def object_names(folder, objects):
    """(kind, VB_Name, file) per object line."""
    out = []
    for key, value in objects:
        name, sep, file = value.partition(b";")
        if not sep:
            file, name = name, None
        file = file.strip().decode("latin-1").replace("\\", "/")
        path = os.path.join(folder, file)
        if os.path.exists(path):
            vb_name = module_attributes(path).get("VB_Name")
            if vb_name:
                name = vb_name.strip(b'"')
        out.append((key, (name or b"").strip().lower(), path))
    return out


def module_attributes(path):
    attrs = {}
    with open(path, "rb") as f:
        for raw in f.read().splitlines():
            m = ATTR_RE.match(raw)
            if m and m.group(1) not in attrs:
                attrs[m.group(1).decode()] = m.group(2)
    return attrs


def class_block(path):
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    if not lines or not lines[0].startswith(b"VERSION 1.0 CLASS"):
        return None
    end = lines.index(b"END") if b"END" in lines else 0
    return lines[:end + 1]


def procedures(path):
    with open(path, "rb") as f:
        return {m.group(1).lower() for m in map(PROC_RE.match, f.read().splitlines()) if m}


def check_project(dump, folder, exe, report):
    vbps = [f for f in os.listdir(folder) if f.lower().endswith(".vbp")]
    if not vbps:
        return
    src_keys, src_objects = read_vbp(os.path.join(folder, vbps[0]))
    with tempfile.TemporaryDirectory() as out_dir:
        r = subprocess.run([dump, "--export-project", out_dir, "--", os.path.join(folder, exe)],
                           capture_output=True)
        if b"no project to export" in r.stderr:
            report.note("project: " + r.stderr.decode(errors="replace").strip())
            return
        if r.returncode not in (0, 1):
            raise RuntimeError("--export-project failed: " + r.stderr.decode(errors="replace"))
        ours = [f for f in os.listdir(out_dir) if f.endswith(".vbp")]
        if not ours:
            raise RuntimeError("--export-project wrote no .vbp")
        keys, objects = read_vbp(os.path.join(out_dir, ours[0]))
        for key, value in keys.items():
            if key not in src_keys:
                PROJECT.fact("keys absent in the source", False,
                             ".vbp %s=%s: the source has no such key" % (key, value.decode("latin-1")), report)
                continue
            theirs = src_keys[key]
            ok = value == theirs or value.lower() == theirs.lower()
            PROJECT.fact(".vbp keys", ok, ".vbp %s: %s exported, %s in the source" % (
                key, value.decode("latin-1"), theirs.decode("latin-1")), report)
        src = {(k, n): p for k, n, p in object_names(folder, src_objects)}
        # A module of the Declares' own is the export's, not the sources'.
        mine = {(k, n): p for k, n, p in object_names(out_dir, objects)
                if not n.startswith(b"moddeclares")}
        for key in sorted(set(src) | set(mine)):
            PROJECT.fact("objects", key in src and key in mine, ".vbp object %s %s: %s" % (
                key[0], key[1].decode("latin-1"),
                "not in the source" if key not in src else "not exported"), report)
        for key in sorted(set(src) & set(mine)):
            s_path, m_path = src[key], mine[key]
            if not os.path.exists(s_path):
                continue
            theirs, ours_attrs = module_attributes(s_path), module_attributes(m_path)
            for attr, value in ours_attrs.items():
                if attr in theirs:
                    PROJECT.fact("module attributes", theirs[attr] == value, "%s: Attribute %s = %s exported, %s in the source" % (
                        os.path.basename(m_path), attr, value.decode("latin-1"), theirs[attr].decode("latin-1")), report)
            block = class_block(m_path)
            if block is not None:
                PROJECT.fact("class blocks", block == class_block(s_path),
                             "%s: the class BEGIN block differs" % os.path.basename(m_path), report)
            src_procs = procedures(s_path)
            for name in sorted(procedures(m_path)):
                PROJECT.fact("procedure names", name in src_procs, "%s: procedure %s not in the source" % (
                    os.path.basename(m_path), name.decode("latin-1")), report)
    print("  project   %s" % PROJECT.line())


def closing_note():
    return "project: " + PROJECT.line(PROJECT.total)
