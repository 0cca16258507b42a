#!/usr/bin/env python3
"""Writes N issue request bodies into DIR (each a different manifest signed by one creator
key), like make_bodies.sh but in one process. Needs the `cryptography` package (Debian:
python3-cryptography).

usage: make_bodies.py [N [DIR]]     (default 20000 bodies into issue/)
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
key = Ed25519PrivateKey.generate()
public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
out = sys.argv[2] if len(sys.argv) > 2 else "issue"
os.makedirs(out, exist_ok=True)
for i in range(n):
    manifest = ('{"asset_name":"bench-%05d.mp4","asset_size":%d,"payload_format":"video/mp4"}'
                % (i, i)).encode()
    body = '{"manifest_signature":"%s","creator_public_key":"%s","manifest_bytes":"%s"}\n' % (
        key.sign(manifest).hex(), public_hex, base64.b64encode(manifest).decode())
    with open("%s/%05d.json" % (out, i), "w") as f:
        f.write(body)
print("%d issue bodies in %s/" % (n, out))
