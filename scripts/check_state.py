#!/usr/bin/env python3
"""Checks that state lives with its owner.

    scripts/check_state.py [SRC_DIR]

Three rules, each listed with the files that break it:

1. Every variable declared in base/state.h is used by at least two source files
   of src/ (a .cpp or a .h; base/state.cpp, which defines the run's options, and
   front/reset.cpp, which only calls the resets, do not count). One that a
   single file uses belongs in that file as a static.
2. base/harness.h, the harnesses' header, is included in src/ only by the files
   that define what it declares, and each variable it declares is used by that
   one file alone.
3. Every file-scope static variable of a .cpp file is named in the comment at
   the head of the file, which says what state the file keeps.

Comments and string literals are ignored when looking for uses. The exit
status is 1 when a rule is broken, 0 otherwise.
"""
import os
import re
import sys

NOT_COUNTED = {"base/state.h", "base/state.cpp", "front/reset.cpp"}
EXTERN = re.compile(r"^\s*extern\s+([^;]*?)\s*;", re.M)
# A file-scope static variable: its type, then its name (or "(*name)[n]"), then
# array bounds and an initialiser.
STATIC_VAR = re.compile(
    r"^static\s+([^;(){}=]*?)"
    r"(?:\(\s*\*\s*(\w+)\s*\)\s*\[[^;]*?\]|\b(\w+)\s*(?:\[[^;]*?\]\s*)*)\s*(?:=[^;]*)?;",
    re.M)


def is_constant(type_text):
    """1 when a static of this type cannot change: const itself, not only what it points to."""
    if re.match(r"(?:constexpr|inline)\b", type_text):
        return True
    if "*" in type_text:
        return re.search(r"\*\s*const\b[^*]*$", type_text) is not None
    return re.search(r"\bconst\b", type_text) is not None


def strip(text):
    """The text without comments and with string and character literals emptied."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)


def declared(text):
    """Names of the variables an extern declaration of text introduces."""
    names = []
    for m in EXTERN.finditer(strip(text)):
        decl = m.group(1)
        pointer_to_array = re.search(r"\(\s*\*\s*(\w+)\s*\)", decl)
        if pointer_to_array:
            names.append(pointer_to_array.group(1))
            continue
        names.append(re.search(r"(\w+)\s*(?:\[[^\]]*\]\s*)*$", decl).group(1))
    return names


def head_comment(text):
    lines = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        lines.append(line)
    return "\n".join(lines)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    raw = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    raw[os.path.relpath(path, src)] = f.read()
    code = {rel: strip(text) for rel, text in raw.items()}

    def users(name, skip=()):
        word = re.compile(r"\b" + re.escape(name) + r"\b")
        return sorted(r for r, t in code.items() if r not in skip and word.search(t))

    bad = 0
    shared = declared(raw["base/state.h"])
    for name in shared:
        used = users(name, NOT_COUNTED)
        if len(used) >= 2:
            continue
        where = used[0] if used else "no file"
        bad += 1
        print(f"SINGLE   {name}: declared in base/state.h, used by {where} only")

    harness = declared(raw.get("base/harness.h", ""))
    owners = set()
    for name in harness:
        used = users(name, {"base/harness.h"})
        if len(used) != 1:
            bad += 1
            print(f"HARNESS  {name}: used by {', '.join(used) or 'no file'}; its owner alone may")
        owners.update(used)
    include = re.compile(r'^\s*#\s*include\s+"base/harness\.h"', re.M)
    for rel in sorted(raw):
        if include.search(raw[rel]) and rel not in owners:
            bad += 1
            print(f"HARNESS  {rel}: includes base/harness.h but owns nothing declared there")

    for rel in sorted(raw):
        if not rel.endswith(".cpp"):
            continue
        head = head_comment(raw[rel])
        for m in STATIC_VAR.finditer(code[rel]):
            if is_constant(m.group(1)):
                continue
            name = m.group(2) or m.group(3)
            if not re.search(r"\b" + re.escape(name) + r"\b", head):
                bad += 1
                print(f"UNNAMED  {rel}: static {name} is not named in the file's head")

    if bad:
        print(f"{bad} piece(s) of state away from their owner", file=sys.stderr)
        return 1
    print(f"{len(shared)} shared variables in base/state.h, {len(harness)} in base/harness.h")
    return 0


if __name__ == "__main__":
    sys.exit(main())
