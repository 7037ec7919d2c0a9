#!/usr/bin/env python3
"""Checks the include direction between the app's area folders.

`app/` (the composition root, the entry, the local world) sits on top and may
use every area; no other area includes it. `core/` (store, preferences,
logging, consent, device id, ...) sits at the bottom and includes no other
area. Tests, fuzz targets and benchmarks stand outside the areas.

Usage: area_includes.py <apps/lumaris folder>
Before it trusts a clean tree, the check runs itself on a small tree with one
include of each wrong kind and fails unless it finds both.
"""

import os
import re
import sys
import tempfile

TOP = "app"
BOTTOM = "core"
OUTSIDE = {"tests", "fuzz", "bench", "qml"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def areas_of(root):
    return sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and d not in OUTSIDE and not d.startswith("."))


def area_of_include(root, areas, own_area, name):
    """The area an include names, or None for anything outside the app."""
    first = name.split("/", 1)[0]
    if "/" in name:
        return first if first in areas else None
    # A bare name: the own folder first, then every area folder (the library
    # puts them all on its include path for the QML registration).
    if os.path.exists(os.path.join(root, own_area, name)):
        return own_area
    for area in areas:
        if os.path.exists(os.path.join(root, area, name)):
            return area
    return None


def violations(root):
    areas = areas_of(root)
    found = []
    for area in areas:
        for folder, _, files in os.walk(os.path.join(root, area)):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, file)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = area_of_include(root, areas, area, m.group(1))
                        if target is None or target == area:
                            continue
                        where = f"{os.path.relpath(path, root)}:{number}: {m.group(1)}"
                        if target == TOP:
                            found.append(f"{where}: {area}/ includes {TOP}/, which sits above every area")
                        elif area == BOTTOM:
                            found.append(f"{where}: {BOTTOM}/ includes {target}/, but depends on no area")
    return found


def proves_it_can_fail():
    with tempfile.TemporaryDirectory() as root:
        files = {
            "app/composition_root.h": "",
            "core/consent.h": '#include "app/composition_root.h"\n',
            "core/preferences.h": '#include "vpn/controller.h"\n',
            "vpn/controller.h": '#include "composition_root.h"\n#include "core/consent.h"\n',
        }
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        found = violations(root)
        expected = ["core/consent.h:1", "core/preferences.h:1", "vpn/controller.h:1"]
        return all(any(v.startswith(e) for v in found) for e in expected) and len(found) == len(expected)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if not proves_it_can_fail():
        print("area_includes: the check misses the includes of its own sample tree", file=sys.stderr)
        return 1
    found = violations(sys.argv[1])
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} include(s) run the wrong way between the app's areas", file=sys.stderr)
        return 1
    print("the app's areas include downward only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
