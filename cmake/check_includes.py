#!/usr/bin/env python3
"""Refuses an include that the layer rules forbid; the build runs this before it compiles.

  check_includes.py ROOT STAMP AREA...

ROOT is the source root, STAMP the file written when every include is allowed, AREA... the
engine's areas from the bottom of the stack up (engine/CMakeLists.txt's SORBEL_ENGINE_AREAS).
The rules:
  - an engine area includes only its own headers and those of the areas below it
    (engine/error.h belongs to base);
  - nothing in engine/ includes a header of a program or of a top-level folder (runner/, mcp/,
    console/, duckdb-shell/, secrets/);
  - secrets/ includes only the engine; console/ the engine and secrets/; mcp/ the engine,
    secrets/ and itself; duckdb-shell/ the engine and itself; runner/ the engine, secrets/,
    itself and console/, whose commands it hosts.
Each refusal names the file, the line, the include and the rule; the exit code is 1 then.
"""
import os
import re
import sys

TOP_FOLDERS = ("engine", "secrets", "console", "runner", "mcp", "duckdb-shell")
# What each top-level folder other than engine/ may include, besides itself.
ALLOWED = {
    "secrets": {"engine"},
    "console": {"engine", "secrets"},
    "runner": {"engine", "secrets", "console"},
    "mcp": {"engine", "secrets"},
    "duckdb-shell": {"engine"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def area_of(path, areas):
    """The engine area a path under engine/ belongs to: the longest area that prefixes it."""
    rest = path[len("engine/"):]
    if rest in ("error.h", "error.cpp"):
        return "base"
    best = None
    for area in areas:
        if rest.startswith(area + "/") and (best is None or len(area) > len(best)):
            best = area
    return best


def check(root, areas):
    rank = {area: i for i, area in enumerate(areas)}
    stack = " < ".join(areas)
    refusals = []
    for top in TOP_FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    to_top = target.split("/", 1)[0]
                    if "/" not in target or to_top not in TOP_FOLDERS:
                        continue  # a same-folder or library include
                    where = f'{path}:{number}: #include "{target}"'
                    if top == "engine":
                        if to_top != "engine":
                            refusals.append(f"{where}: nothing in engine/ includes a header of "
                                            f"{to_top}/ (programs and top-level folders sit above "
                                            "the engine); move the shared piece into the engine")
                            continue
                        here, there = area_of(path, areas), area_of(target, areas)
                        if here is None or there is None:
                            continue  # a folder that is no area (a bridge's own root, say)
                        if rank[there] > rank[here]:
                            refusals.append(f"{where}: the engine area {here} includes only its "
                                            f"own headers and those of the areas below it, and "
                                            f"{there} is above it ({stack}); move the shared "
                                            "piece down")
                    elif to_top != top and to_top not in ALLOWED[top]:
                        may = ", ".join(f"{t}/" for t in sorted(ALLOWED[top] | {top}))
                        refusals.append(f"{where}: {top}/ includes only headers of {may}")
    return refusals


def main():
    if len(sys.argv) < 4:
        print("usage: check_includes.py ROOT STAMP AREA...", file=sys.stderr)
        return 2
    root, stamp, areas = sys.argv[1], sys.argv[2], sys.argv[3:]
    refusals = check(root, areas)
    if refusals:
        for refusal in refusals:
            print(refusal, file=sys.stderr)
        print(f"{len(refusals)} include(s) break the layer rules (docs/architecture.md)",
              file=sys.stderr)
        return 1
    with open(stamp, "w") as f:
        f.write("includes follow the layer rules\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
