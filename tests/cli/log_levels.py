#!/usr/bin/env python3
"""Every log line the programs write by hand begins with one of the four level tags.

Scans the C++ sources under cmd/ and internal/ (tests excluded) for the text literal that opens
a call of the process log (log::Print, Printf, PrintBuffered, Fatal, Fatalf) and for the drain
texts and fatal prefixes handed to the serving helpers, and fails on any that does not begin
with "[INFO] ", "[WARN] ", "[ERROR] " or "[FATAL] " (log::Fatal* only with "[FATAL] ").
Usage: log_levels.py SOURCE_ROOT
"""
import os
import re
import sys

LEVELS = ("[INFO] ", "[WARN] ", "[ERROR] ", "[FATAL] ")
# The call, optional white space and line breaks, then the first literal piece of its text.
CALL = re.compile(r'\blog::(Print|Printf|PrintBuffered|Fatal|Fatalf)\(\s*(?:fmt::runtime\(\s*)?"'
                  r'((?:[^"\\]|\\.)*)"')
# Drain texts (http/serve_until_signal.h) and the fatal prefix of a server's error.
DRAIN = re.compile(r'\.(received|forced|stopped)\s*=\s*"((?:[^"\\]|\\.)*)"')
FATAL_PREFIX = re.compile(r'(?:ServeUntilSignal|BackgroundServer)\b[^;]*?"((?:[^"\\]|\\.)*: )"',
                          re.S)


def problems(path, text):
    found = []
    for m in CALL.finditer(text):
        func, literal = m.group(1), m.group(2)
        line = text.count("\n", 0, m.start()) + 1
        wanted = ("[FATAL] ",) if func.startswith("Fatal") else LEVELS
        if not literal.startswith(wanted):
            found.append(f"{path}:{line}: log::{func} text {literal[:60]!r}")
    for m in DRAIN.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        if not m.group(2).startswith(LEVELS):
            found.append(f"{path}:{line}: drain text {m.group(2)[:60]!r}")
    for m in FATAL_PREFIX.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        if not m.group(1).startswith("[FATAL] "):
            found.append(f"{path}:{line}: fatal prefix {m.group(1)[:60]!r}")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    found, calls = [], 0
    for top in ("cmd", "internal"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                calls += len(CALL.findall(text))
                found += problems(os.path.relpath(path, root), text)
    if calls == 0:
        print("log_levels: no log calls found; is the source root right?", file=sys.stderr)
        return 1
    for p in found:
        print(p, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
