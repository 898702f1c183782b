"""floors_test.py -- includes and links go down the floors only:
app -> server -> websocket -> tls -> runtime. A file may include a header of
its own floor or of one below it, never of one above; a floor's library links
only libraries of the floors below it. Within a floor no unit (a header with
its source) includes, through any others, one that includes it back. Every
library has the whole source root on its include path, so the compiler
cannot tell; this test does.
Usage: floors_test.py SOURCE_ROOT"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1])
FLOORS = ["runtime", "tls", "websocket", "server", "app"]
RANK = {name: i for i, name in enumerate(FLOORS)}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
SUBSYSTEM = re.compile(r"^\s*ws_subsystem\s*\(\s*(\w+)([^)]*)\)")


def floor_of(rel):
    """The floor a path below the root lies on, or None."""
    first = rel.split(os.sep, 1)[0]
    return first if first in RANK else None


def included_floor(path, target):
    # a name without a folder, or one that climbs with "..", is found beside
    # the including file first; any other is found from the root
    if "/" not in target or target.startswith("."):
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
        return floor_of(os.path.relpath(resolved, root))
    return floor_of(os.path.normpath(target))


def includes():
    """(floor, file relative to the root, line number, included name) of
    every include in the floors' sources."""
    for floor in FLOORS:
        for dirpath, _, names in os.walk(os.path.join(root, floor)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line.split("//", 1)[0])
                        if m:
                            yield floor, rel, number, m.group(1)


def upward_includes():
    found = []
    for floor, rel, number, target in includes():
        to = included_floor(os.path.join(root, rel), target)
        if to is not None and RANK[to] > RANK[floor]:
            found.append("%s:%d: %s includes from %s, a floor above" % (rel, number, floor, to))
    return found


def unit_cycles():
    """Units (a header and its source: server/g_stop) that reach themselves
    again through the includes of the others."""
    unit = lambda rel: os.path.splitext(rel)[0]
    edges = {}
    for _, rel, _, target in includes():
        if "/" not in target or target.startswith("."):
            target = os.path.relpath(os.path.normpath(os.path.join(root, os.path.dirname(rel), target)), root)
        if floor_of(os.path.normpath(target)) is None or unit(target) == unit(rel):
            continue
        edges.setdefault(unit(rel), set()).add(unit(os.path.normpath(target)))
    found = []
    for start in sorted(edges):
        # the shortest way back to start, by a search in breadth
        back = {n: [start, n] for n in edges[start]}
        todo = sorted(back)
        while todo and start not in back:
            n = todo.pop(0)
            for m in sorted(edges.get(n, ())):
                if m not in back:
                    back[m] = back[n] + [m]
                    todo.append(m)
        if start in back:
            found.append("%s includes itself back: %s" % (start, " -> ".join(back[start])))
    return found


def upward_links():
    found = []
    for floor in FLOORS:
        path = os.path.join(root, floor, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = SUBSYSTEM.match(line.split("#", 1)[0])
                if not m:
                    continue
                for lib in m.group(2).split():
                    if lib in RANK and RANK[lib] > RANK[floor]:
                        found.append("%s/CMakeLists.txt:%d: %s links %s, a floor above" %
                                     (floor, number, floor, lib))
    return found


problems = upward_includes() + upward_links() + unit_cycles()
for p in problems:
    print("against the floors:", p)
sys.exit(1 if problems else 0)
