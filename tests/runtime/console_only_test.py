"""console_only_test.py -- every line of the system leaves through the
console streams of runtime/g_console: no stdio printing, no stream of the C++
library and no write to a descriptor anywhere else in the sources.
Usage: console_only_test.py SOURCE_ROOT"""
import os
import re
import sys

root = sys.argv[1]
ALLOWED = {os.path.join("runtime", "g_console.cpp")}
FORBIDDEN = re.compile(
    r"\b(w?printf|fw?printf|vw?printf|vfw?printf|puts|fputs|fputws|putchar|putwchar|fputc|perror)\s*\("
    r"|std::(cout|cerr|clog|wcout|wcerr)"
    r"|\b(write|writev)\s*\("
    r"|\b(stdout|stderr|fflush)\b")

found = []
for sub in ("app", "server", "tls", "websocket", "runtime"):
    for dirpath, _, names in os.walk(os.path.join(root, sub)):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel in ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    if FORBIDDEN.search(code):
                        found.append("%s:%d: %s" % (rel, number, line.strip()))
for line in found:
    print("prints past the console:", line)
sys.exit(1 if found else 0)
