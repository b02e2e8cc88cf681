#!/usr/bin/env python3
"""Lists the include arrows between the folders of src/ and fails on any that
points up the floors: base < engine < formats/palette < formats < front.

    scripts/check_floors.py [SRC_DIR]

Every "#include" of a project header is an arrow from the including file's
folder to the header's folder; arrows inside one folder are not listed. The
exit status is 1 when an arrow points up (or sideways into a folder that is
not a floor), 0 otherwise.
"""
import os
import re
import sys

# Lowest first. A folder's files may include its own folder and those below.
FLOORS = ["base", "engine", "formats/palette", "formats", "front"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(path):
    """The floor a path below src/ belongs to (its longest matching folder), or None."""
    best = None
    for f in FLOORS:
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    arrows = {}  # (from, to) -> example "file: include"
    strays = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            here = floor_of(os.path.dirname(rel))
            if here is None:
                strays.append(f"{rel}: not on any floor")
                continue
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    there = floor_of(os.path.dirname(m.group(1)))
                    if there is None:
                        strays.append(f"{rel}: includes {m.group(1)}, which is on no floor")
                    elif there != here:
                        arrows.setdefault((here, there), f"{rel}: {m.group(1)}")
    bad = 0
    for (a, b), example in sorted(arrows.items()):
        up = FLOORS.index(b) > FLOORS.index(a)
        bad += up
        print(f"{'UP  ' if up else 'down'} {a} -> {b}   (e.g. {example})")
    for s in strays:
        print("STRAY", s)
    if bad or strays:
        print(f"{bad} arrow(s) against the floors {' < '.join(FLOORS)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
