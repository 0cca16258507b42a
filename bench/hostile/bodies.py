#!/usr/bin/env python3
"""Hostile uploads against a running registry: CLIENTS connections without credentials at all
times, each declaring a BODY_MIB body to POST /v1/analytics/sync and sending it as fast as the
registry takes it; an answered connection is replaced by a new one at once, for SECONDS.
Samples the registry's resident memory every 20 ms and prints the answers, the time from
connecting to the answer, and the peak memory.

usage: bodies.py PORT REGISTRY_PID [CLIENTS] [BODY_MIB] [SECONDS]
"""
import selectors
import socket
import sys
import threading
import time

port = int(sys.argv[1])
pid = int(sys.argv[2])
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 200
body_mib = int(sys.argv[4]) if len(sys.argv) > 4 else 60
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


stop = threading.Event()
rss_before = rss_kib()
peak = [rss_before]


def sampler():
    while not stop.is_set():
        peak[0] = max(peak[0], rss_kib())
        time.sleep(0.02)


threading.Thread(target=sampler, daemon=True).start()

declared = body_mib << 20
head = (f"POST /v1/analytics/sync HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        f"Content-Length: {declared}\r\n\r\n").encode()
chunk = b" " * 65536
sel = selectors.DefaultSelector()
conns = {}


def open_one():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    conns[s] = {"out": head, "sent": 0, "in": b"", "t0": time.monotonic()}
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)


statuses = {}
latencies = []
sent_total = 0
begin = time.monotonic()
for _ in range(clients):
    open_one()
first_wave = None
while conns:
    running = time.monotonic() - begin < seconds
    if not running and time.monotonic() - begin > seconds + 30:
        break
    for key, mask in sel.select(timeout=0.5):
        s = key.fileobj
        c = conns[s]
        if mask & selectors.EVENT_READ:
            try:
                data = s.recv(65536)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            c["in"] += data
            if b"\r\n" in c["in"] or not data:
                line = c["in"].split(b"\r\n", 1)[0].decode(errors="replace")
                status = line.split(" ")[1] if line.startswith("HTTP/") else "no answer"
                statuses[status] = statuses.get(status, 0) + 1
                latencies.append(time.monotonic() - c["t0"])
                if first_wave is None and len(latencies) == clients:
                    first_wave = time.monotonic() - begin
                sent_total += c["sent"]
                sel.unregister(s)
                s.close()
                del conns[s]
                if time.monotonic() - begin < seconds:
                    open_one()
                continue
        if mask & selectors.EVENT_WRITE:
            try:
                if c["out"]:
                    n = s.send(c["out"])
                    c["out"] = c["out"][n:]
                elif c["sent"] < declared:
                    n = s.send(chunk[: min(len(chunk), declared - c["sent"])])
                    c["sent"] += n
                else:
                    sel.modify(s, selectors.EVENT_READ)
            except (BlockingIOError, InterruptedError):
                pass
            except (BrokenPipeError, ConnectionResetError):
                sel.modify(s, selectors.EVENT_READ)
elapsed = time.monotonic() - begin
stop.set()
statuses["unanswered"] = len(conns)
for s in list(conns):
    s.close()
latencies.sort()


def pct(p):
    return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000


print(f"{clients} hostile connections at all times for {seconds:.0f} s, each declaring "
      f"{body_mib} MiB: {len(latencies)} answered ({len(latencies) / elapsed:.0f}/s); "
      f"the first {clients} all answered after {first_wave or float('nan'):.2f} s")
print(f"answers: {statuses}")
print(f"connect to answer: p50 {pct(0.5):.0f} ms, p99 {pct(0.99):.0f} ms, max {pct(1):.0f} ms")
print(f"body bytes the clients got onto the wire: {sent_total / (1 << 20):.0f} MiB in total")
print(f"registry RSS: {rss_before / 1024:.1f} MiB before, peak {peak[0] / 1024:.1f} MiB during")
