#!/usr/bin/env python3
"""rss_parts.py PID [PID...] -- where a process's resident memory goes, from
/proc/PID/smaps: resident kB per part (each shared library with all its
mappings, the executable, heap, main stack, thread stacks, other anonymous
memory, locale files, ...), largest first, with the total and VmHWM. Several
PIDs give one column each, so two builds can be put side by side."""
import re
import sys


def parts(pid):
    out = {}
    name = None
    prev_end = None
    with open("/proc/%s/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$", line)
            if m:
                start, end = int(m.group(1), 16), int(m.group(2), 16)
                path = m.group(4).strip()
                perms = m.group(3)
                if path == "[heap]":
                    name = "heap (brk)"
                elif path == "[stack]":
                    name = "main thread stack"
                elif path.startswith("["):
                    name = path
                elif path.startswith("/usr/lib/locale"):
                    name = "locale files"
                elif path:
                    name = path.rsplit("/", 1)[-1]
                    name = re.sub(r"\.so[.0-9]*$", ".so", name)
                elif perms == "---p":
                    # a thread stack's guard is a page or a few; the unused
                    # reserve of a malloc arena is megabytes
                    name = "guard pages" if end - start <= 64 * 1024 else "arena reserve"
                elif prev_end == start and name == "guard pages":
                    # an anonymous mapping right after a guard page: a thread stack
                    name = "thread stacks"
                else:
                    name = "anonymous (malloc arenas, mmap)"
                prev_end = end
                continue
            if line.startswith("Rss:") and name:
                out[name] = out.get(name, 0) + int(line.split()[1])
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(("VmHWM:", "VmRSS:", "Threads:")):
                k, v = line.split(":", 1)
                out["= " + k] = int(v.split()[0])
    return out


def main():
    pids = sys.argv[1:]
    tables = [parts(p) for p in pids]
    keys = set()
    for t in tables:
        keys.update(t)
    body = sorted((k for k in keys if not k.startswith("=")),
                  key=lambda k: -max(t.get(k, 0) for t in tables))
    print("%-36s" % "part (resident kB)" + "".join("%12s" % p for p in pids))
    for k in body:
        print("%-36s" % k + "".join("%12d" % t.get(k, 0) for t in tables))
    print("%-36s" % "= sum" + "".join("%12d" % sum(v for k, v in t.items() if not k.startswith("="))
                                       for t in tables))
    for k in ("= VmRSS", "= VmHWM", "= Threads"):
        print("%-36s" % k + "".join("%12d" % t.get(k, 0) for t in tables))


if __name__ == "__main__":
    main()
