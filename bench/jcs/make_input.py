#!/usr/bin/env python3
"""Writes COUNT asset manifests as one compact JSON array to standard output.

Each manifest (about 437 bytes) has texts, a \\u escape of a non-ASCII letter, integers, two
fractions and a nested object; its members are not in canonical order. The output is the same
for the same COUNT.

    make_input.py COUNT > manifests.json      # 100000 -> about 44 MB
    make_input.py --one > manifest.json       # a single manifest (the first)
"""
import hashlib
import sys


def manifest(i):
    h = hashlib.sha256(str(i).encode()).hexdigest()
    return (
        '{"asset_name":"Harbour at dusk, take %d.mp4",'
        '"asset_size":%d,'
        '"asset_hash":"%s",'
        '"creator":"Studio M\\u00fcller & S\\u00f8n no. %d",'
        '"issuer":"orva-local",'
        '"created_at":"2025-03-%02dT12:%02d:%02dZ",'
        '"payload_format":"video/mp4",'
        '"usage_opt_in":%s,'
        '"duration_seconds":%d.%03d,'
        '"frame_rate":%s,'
        '"dimensions":{"width":%d,"height":%d,"bit_depth":%d},'
        '"tags":["harbour","%s"]}'
        % (
            i,
            7340032123 + i * 7919,
            h,
            i % 997,
            i % 28 + 1,
            i % 60,
            (i * 7) % 60,
            "true" if i % 3 else "false",
            i % 5000,
            (i * 37) % 1000,
            ["23.976", "24", "25", "29.97", "59.94", "0.5e2"][i % 6],
            [3840, 1920, 1280][i % 3],
            [2160, 1080, 720][i % 3],
            [8, 10][i % 2],
            h[:8],
        )
    )


def main():
    out = sys.stdout
    if sys.argv[1:] == ["--one"]:
        out.write(manifest(0) + "\n")
        return
    count = int(sys.argv[1])
    out.write("[")
    for i in range(count):
        if i:
            out.write(",\n")
        out.write(manifest(i))
    out.write("]\n")


if __name__ == "__main__":
    main()
