#!/usr/bin/env python3
"""Refuses includes between src/ areas that break the layer order of src/LAYERS.

Usage: check-layers.py [TREE]   (TREE defaults to the tree this script is in)

Rules, each named in the message of a file that breaks it:
  listed     every folder of src/ has a place in src/LAYERS
  downward   an area includes only areas on lower lines of src/LAYERS
  siblings   areas on one line do not include each other
  deps       an area's CMakeLists.txt declares exactly the areas it includes
             (vv_area(<name> DEPS ...)), so the link order follows the layers
Exits 1 and prints one line per offence ("file:line: ..."), else prints a
one-line summary and exits 0.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*"')
AREA_CALL = re.compile(r'vv_area\(\s*([A-Za-z0-9_]+)([^)]*)\)', re.S)
SOURCES = {".h", ".hpp", ".cpp", ".cc", ".inc"}


def read_layers(path):
    ranks = {}
    rank = 0
    for text in path.read_text(encoding="utf-8").splitlines():
        names = text.split("#", 1)[0].split()
        if not names:
            continue
        for name in names:
            if name in ranks:
                raise SystemExit(f"{path}: area '{name}' is listed twice")
            ranks[name] = rank
        rank += 1
    return ranks


def declared_deps(cmake_file):
    """The DEPS of the vv_area() call, or None when the file has none."""
    if not cmake_file.is_file():
        return None
    m = AREA_CALL.search(cmake_file.read_text(encoding="utf-8"))
    if not m:
        return None
    words = m.group(2).split()
    deps, on = set(), False
    for w in words:
        if w in ("DEPS", "LIBS"):
            on = w == "DEPS"
        elif on:
            deps.add(w)
    return deps


def check(tree):
    src = tree / "src"
    ranks = read_layers(src / "LAYERS")
    offences = []
    areas = sorted(p for p in src.iterdir() if p.is_dir())
    for area_dir in areas:
        area = area_dir.name
        rel_dir = area_dir.relative_to(tree)
        if area not in ranks:
            offences.append(f"{rel_dir}/: area '{area}' has no place in src/LAYERS (rule: listed)")
            continue
        included = set()
        for f in sorted(area_dir.rglob("*")):
            if f.suffix not in SOURCES or not f.is_file():
                continue
            rel = f.relative_to(tree)
            for no, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                other = m.group(1)
                if other == area:
                    continue
                if other not in ranks:
                    if (src / other).is_dir():
                        offences.append(f"{rel}:{no}: includes \"{other}/\", an area with no place in "
                                        f"src/LAYERS (rule: listed)")
                    continue  # not one of ours (a library's own folder)
                included.add(other)
                if ranks[other] > ranks[area]:
                    offences.append(f"{rel}:{no}: '{area}' (layer {ranks[area]}) includes \"{other}/\" "
                                    f"(layer {ranks[other]}) above it (rule: downward)")
                elif ranks[other] == ranks[area]:
                    offences.append(f"{rel}:{no}: '{area}' includes its sibling \"{other}/\" on layer "
                                    f"{ranks[area]} (rule: siblings)")
        deps = declared_deps(area_dir / "CMakeLists.txt")
        if deps is None:
            continue
        cm = (area_dir / "CMakeLists.txt").relative_to(tree)
        for d in sorted(included - deps):
            offences.append(f"{cm}: '{area}' includes \"{d}/\" but does not declare it in DEPS (rule: deps)")
        for d in sorted(deps - included):
            offences.append(f"{cm}: '{area}' declares DEPS {d} but includes nothing of it (rule: deps)")
    return offences, len(areas)


def main():
    tree = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    offences, count = check(tree.resolve())
    for o in offences:
        print(o)
    if offences:
        print(f"layers: {len(offences)} offence(s) against src/LAYERS")
        return 1
    print(f"layers: {count} areas follow src/LAYERS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
