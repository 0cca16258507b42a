#!/usr/bin/env python3
"""Splits a process's resident set into malloc heap, thread stacks and the rest (MiB).

usage: rss_parts.py PID   prints "HEAP/STACKS/OTHER", e.g. "12.3/4.5/20.1"

Read from /proc/PID/smaps. glibc lays the two anonymous kinds out recognisably:
- a thread stack is one mapping with its guard page (no access) directly below the writable part;
- a malloc arena is a 64 MiB reservation whose writable part grows upwards, so its unused rest
  (no access) lies directly above it; the main arena is "[heap]".
Everything else (program, libraries, other mappings) is "other".
"""
import sys


def mappings(pid):
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
                if current:
                    yield current
                start, end = (int(x, 16) for x in fields[0].split("-"))
                current = {"start": start, "end": end, "perms": fields[1],
                           "name": fields[5] if len(fields) > 5 else "", "rss": 0}
            elif fields[0] == "Rss:":
                current["rss"] = int(fields[1])
    if current:
        yield current


def main():
    maps = list(mappings(sys.argv[1]))
    heap = stacks = other = 0
    for i, m in enumerate(maps):
        below = maps[i - 1] if i > 0 else None
        above = maps[i + 1] if i + 1 < len(maps) else None
        anon_rw = m["name"] == "" and m["perms"].startswith("rw")
        if m["name"] == "[heap]":
            heap += m["rss"]
        elif anon_rw and below and below["end"] == m["start"] and below["perms"].startswith("---") \
                and below["name"] == "" and below["end"] - below["start"] <= 64 * 1024:
            stacks += m["rss"]
        elif anon_rw and above and above["start"] == m["end"] and above["perms"].startswith("---") \
                and above["name"] == "":
            heap += m["rss"]
        else:
            other += m["rss"]
    print(f"{heap / 1024:.1f}/{stacks / 1024:.1f}/{other / 1024:.1f}")


main()
