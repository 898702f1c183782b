#!/usr/bin/env bash
# long-functions.sh -- lists the functions of the system's own folders that
# are longer than a limit (default 60 lines, from the line that names the
# function to its closing brace), longest first; exits 1 when there are any.
# Needs universal-ctags (Debian package universal-ctags).
#   scripts/long-functions.sh [LIMIT] [FOLDER...]
set -u
cd "$(dirname "$0")/.."
limit=${1:-60}
shift 2>/dev/null
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(app server websocket tls runtime)
command -v ctags >/dev/null || { echo "long-functions: ctags (universal-ctags) not found" >&2; exit 2; }
ctags -R --languages=C++ --langmap=C++:+.h --kinds-C++=f --fields=+ne --output-format=json -o - "${folders[@]}" |
  python3 -c '
import json, sys
limit = int(sys.argv[1])
long = []
for line in sys.stdin:
    t = json.loads(line)
    if t.get("_type") != "tag" or "end" not in t:
        continue
    n = t["end"] - t["line"] + 1
    if n > limit:
        scope = t.get("scope", "")
        name = (scope + "::" if t.get("scopeKind") == "class" else "") + t["name"]
        long.append((n, "%s:%d" % (t["path"], t["line"]), name))
for n, where, name in sorted(long, reverse=True):
    print("%4d  %s  %s" % (n, where, name))
sys.exit(1 if long else 0)
' "$limit"
