#!/usr/bin/env python3
"""Lists C++ functions longer than a given number of lines.

A reading aid, not a check: it matches braces after blanking comments, string and
character literals and preprocessor lines, and treats a brace block at namespace or
class scope whose header ends in a parameter list (plus qualifiers, a trailing return
type or a constructor's initializer list) as a function body. A function's length runs
from the first line of its header to its closing brace, both included.

Usage: scripts/function_lengths.py [--max N] [--all] [PATH ...]
  PATH      files or folders (default: internal cmd)
  --max N   report functions longer than N lines (default 80)
  --all     also scan tests (*_test.cpp, tests/, bench/, fuzz/)
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
SCOPE_KEYWORDS = re.compile(r"\b(namespace|class|struct|union|enum)\b")
QUALIFIERS = re.compile(
    r"^(\s*(const|noexcept(\s*\([^()]*\))?|override|final|mutable|&&|&|"
    r"->\s*[\w:<>,\s*&]+|requires[^{]*))*\s*$")


def blank(text):
    """Returns text with comments, literals and preprocessor lines replaced by spaces,
    keeping every newline so that offsets map to the same lines."""
    out = list(text)
    i, n = 0, len(text)

    def wipe(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            wipe(i, min(j, n))
            i = j
            continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            wipe(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            wipe(i, j)
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (
                i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                or text[i - 1] in "u8LU"):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            close = text.find(")" + delim + '"', open_paren)
            j = n if close < 0 else close + len(delim) + 2
            wipe(i, j)
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            wipe(i + 1, j - 1)
            i = j
        else:
            i += 1
    return "".join(out)


def split_parameters(header):
    """Returns (before, after) around the last top-level parenthesised group, or None."""
    depth, end = 0, -1
    for k in range(len(header) - 1, -1, -1):
        ch = header[k]
        if ch == ")":
            if depth == 0 and end < 0:
                end = k
            depth += 1
        elif ch == "(":
            depth -= 1
            if depth == 0 and end >= 0:
                return header[:k], header[end + 1:]
    return None


def first_call_name(header):
    """The name before the header's first top-level '(' (the function's own name)."""
    call_operator = re.search(r"[\w:]*operator\s*\(\s*\)", header)
    if call_operator:
        return call_operator.group(0).replace(" ", "")
    for k, ch in enumerate(header):
        if ch == "(":
            m = re.search(r"(operator\s*\S+?|~?[\w:]+)\s*$", header[:k])
            return m.group(1) if m else None
    return None


def classify(header):
    """'function', 'scope' (namespace/class: look inside) or 'other'."""
    h = " ".join(header.split())
    if not h:
        return "other"
    if "=" in h.replace("==", "").replace("operator=", "") and not re.search(
            r"\boperator\s*[=!<>+\-*/]?=", h) and split_parameters(h) is None:
        return "other"
    parts = split_parameters(h)
    if parts is not None:
        before, after = parts
        name = first_call_name(h)
        if name is None or name in ("if", "for", "while", "switch", "catch", "return"):
            return "other"
        if "=" in before.split("(")[0] and "operator" not in before:
            return "other"  # a lambda or a brace initializer assigned to a variable
        if QUALIFIERS.match(after) or re.match(r"^\s*(noexcept\s*)?:[^:]", after):
            return "function"
        # A constructor's initializer list may hold parenthesised members of its own.
        m = re.search(r"\)\s*(noexcept\s*)?:(?!:)", h)
        if m and first_call_name(h[:m.end()]) and not SCOPE_KEYWORDS.match(h):
            return "function"
    if SCOPE_KEYWORDS.search(h) or h.startswith("extern"):
        return "scope"
    return "other"


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank(f.read())
    line_of = []
    line = 1
    for ch in text:
        line_of.append(line)
        if ch == "\n":
            line += 1

    found = []
    # The kind of each open block: 'scope', 'function' or 'other'.
    stack = []
    header_start = 0
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        inside_function = any(kind != "scope" for kind in stack)
        if ch == "{":
            if inside_function:
                stack.append("other")
            else:
                header = text[header_start:i]
                kind = classify(header)
                # A brace initializer inside a constructor's initializer list (x_{1}):
                # skip the braces and keep reading the header.
                if kind == "function" and is_member_init_brace(header):
                    depth = 1
                    i += 1
                    while i < n and depth:
                        depth += {"{": 1, "}": -1}.get(text[i], 0)
                        i += 1
                    continue
                stack.append(kind)
                if kind == "function":
                    start = header_start + len(header) - len(header.lstrip())
                    name = first_call_name(" ".join(header.split()))
                    found.append([name, line_of[start], None])
            header_start = i + 1
        elif ch == "}":
            if stack:
                kind = stack.pop()
                if kind == "function":
                    for entry in reversed(found):
                        if entry[2] is None:
                            entry[2] = line_of[i]
                            break
            header_start = i + 1
        elif ch == ";" and not inside_function:
            header_start = i + 1
        elif ch == ":" and not inside_function and re.search(
                r"\b(public|private|protected)\s*$", text[header_start:i]) and not text.startswith("::", i):
            header_start = i + 1
        i += 1
    return [(name, first, last) for name, first, last in found if last is not None]


def is_member_init_brace(header):
    """True when the '{' that ends header opens a member's brace initializer inside a
    constructor's initializer list rather than the constructor's body."""
    h = " ".join(header.split())
    m = re.search(r"\)\s*(noexcept\s*)?:(?!:)", h)
    if not m:
        return False
    tail = h[m.end():]
    # Balanced so far, and the brace follows a member name: "x_(1), y_" or "y_".
    return re.search(r"(^|,)\s*[\w:<>]+\s*$", tail) is not None


def is_test_path(path):
    parts = path.replace("\\", "/").split("/")
    name = parts[-1]
    return (name.endswith("_test.cpp") or name.endswith("_test.h") or "tests" in parts
            or "bench" in parts or "fuzz" in parts or "test_support" in name)


def sources(paths, include_tests):
    for root in paths:
        if os.path.isfile(root):
            yield root
            continue
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in ("build", ".git"))
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.endswith(SOURCE_SUFFIXES) and (include_tests or not is_test_path(path)):
                    yield path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", default=["internal", "cmd"])
    parser.add_argument("--max", type=int, default=80)
    parser.add_argument("--all", action="store_true")
    args = parser.parse_args()

    rows = []
    for path in sources(args.paths, args.all):
        for name, first, last in functions(path):
            length = last - first + 1
            if length > args.max:
                rows.append((length, path, first, name))
    for length, path, first, name in sorted(rows, key=lambda r: (-r[0], r[1], r[2])):
        print(f"{length:5d}  {path}:{first}  {name}")
    print(f"{len(rows)} function(s) over {args.max} lines", file=sys.stderr)


if __name__ == "__main__":
    main()
