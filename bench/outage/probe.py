#!/usr/bin/env python3
"""Asks each URL every 50 ms for SECONDS and prints one line per answer: the wall-clock time,
the URL's index and the status (0: no answer within 5 s).

usage: probe.py SECONDS URL...
"""
import sys
import time
import urllib.error
import urllib.request

seconds = float(sys.argv[1])
urls = sys.argv[2:]
end = time.time() + seconds
while time.time() < end:
    for i, url in enumerate(urls):
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                status = r.status
        except urllib.error.HTTPError as e:
            status = e.code
        except Exception:
            status = 0
        print(f"{time.time():.3f} {i} {status}", flush=True)
    time.sleep(0.05)
