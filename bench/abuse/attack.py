#!/usr/bin/env python3
"""The attack of the load run under attack: anonymous clients on the loopback interface that
send what costs a server most to refuse, for a bounded time.

Bodies. For each JSON route that takes a body before any credential is checked (and the
protected analytics sync, sent without one), CLIENTS connections send, one request after the
other, a body just under the route's bound. The attack time is cut into one phase per shape,
and in each phase every client sends that shape, the hostile value standing in the member the
route decodes:

    numbers   {"records":[0,0,0,...]}
    strings   {"records":["","",...]}
    objects   {"records":[{},{},...]}
    members   {"records":{"k0000000":0,"k0000001":0,...}}
    nesting   {"records":[[[...]],[[...]],...]}   each nest reaching the reader's depth limit

The first request of each route's first client is over the bound (answered 413 on its
Content-Length). Each request has a connection of its own; the next starts when the answer
(its status line) is in.

Headers. HEADER_CONNS connections per program each send a request line and then "X-a: b"
fields up to just under HEADER_KIB KiB (the last HEADER_BEYOND of them up to BEYOND_KIB KiB,
past the limit) and never the blank line that ends the header. A connection the server closes
(431, or its read time-out without an answer) is replaced at once.

When the time is up no request is started; those under way get GRACE seconds to be answered
or closed (a header only the server's read time-out ends needs that long). Writes a summary to
OUT (JSON) and prints the answers per route and per header group. Touches the file STARTED
when the attack begins.

usage: attack.py --registry PORT --usage PORT --seconds S --out FILE --started FILE [options]
"""
import argparse
import json
import selectors
import socket
import time
from collections import Counter

MIB = 1 << 20
KIB = 1 << 10

# Program, path, the route's body bound, the member its decoder reads.
ROUTES = [
    ("registry", "/v1/certificates", 16 * MIB, "manifest_bytes"),
    ("registry", "/v1/certificates/batch", 256 * KIB, "certificate_ids"),
    ("usage", "/v1/usage/sync", 8 * MIB, "records"),
    ("registry", "/v1/analytics/sync", 8 * MIB, "events"),  # protected; sent without credentials
]
SHAPES = ["numbers", "strings", "objects", "members", "nesting"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--registry", type=int, required=True, help="the registry's port")
    p.add_argument("--usage", type=int, required=True, help="the usage service's port")
    p.add_argument("--seconds", type=float, default=60, help="attack time")
    p.add_argument("--clients", type=int, default=8, help="body clients per route")
    p.add_argument("--depth", type=int, default=1000, help="the reader's nesting limit")
    p.add_argument("--header-conns", type=int, default=200, help="header connections per program")
    p.add_argument("--header-kib", type=int, default=64, help="the header limit")
    p.add_argument("--header-beyond", type=int, default=50,
                   help="of the header connections, how many go beyond the limit")
    p.add_argument("--beyond-kib", type=int, default=1088, help="header size beyond the limit")
    p.add_argument("--request-timeout", type=float, default=30,
                   help="a body request not answered within this is counted and dropped")
    p.add_argument("--grace", type=float, default=20, help="wait for answers after the attack")
    p.add_argument("--out", required=True, help="JSON summary")
    p.add_argument("--started", required=True, help="touched when the attack begins")
    return p.parse_args()


def shape_units(shape, size, depth):
    """Units of a shape, each ending in ",", together at least `size` bytes; all units of a
    shape have one length, so any count of them is a prefix of the result."""
    if shape == "numbers":
        unit = b"0,"
    elif shape == "strings":
        unit = b'"",'
    elif shape == "objects":
        unit = b"{},"
    elif shape == "nesting":
        # The body's object and the array around the nests take two levels.
        k = depth - 2
        unit = b"[" * k + b"]" * k + b","
    else:  # members: distinct names of one length
        unit_len = len(b'"k%07x":0,' % 0)
        return b"".join(b'"k%07x":0,' % i for i in range(size // unit_len + 1)), unit_len
    return unit * (size // len(unit) + 1), len(unit)


class Bodies:
    """The body of each route and shape, built once, as memoryviews on shared unit buffers."""

    def __init__(self, depth):
        largest = max(bound for _, _, bound, _ in ROUTES) + 64 * KIB
        self.units = {s: shape_units(s, largest, depth) for s in SHAPES}

    def body(self, member, shape, size):
        """Segments of a body of `shape` of at most `size` bytes (as close to it as the shape's
        unit allows) around the member `member`."""
        units, unit_len = self.units["numbers" if shape == "over" else shape]
        opening, closing = (b"{", b"}") if shape == "members" else (b"[", b"]")
        head = b'{"' + member.encode() + b'":' + opening
        tail = closing + b"}"
        count = (size - len(head) - len(tail) + 1) // unit_len
        inner = memoryview(units)[: count * unit_len - 1]  # the last unit without its comma
        return [memoryview(head), inner, memoryview(tail)]


class Conn:
    def __init__(self, sock, kind, label, segments, slot):
        self.sock, self.kind, self.label, self.slot = sock, kind, label, slot
        self.segments, self.seg, self.off = segments, 0, 0
        self.t0 = time.monotonic()
        self.inbuf = b""


class Attack:
    def __init__(self, a):
        self.a = a
        self.ports = {"registry": a.registry, "usage": a.usage}
        self.bodies = Bodies(a.depth)
        self.sel = selectors.DefaultSelector()
        self.conns = {}
        self.answers = {}  # label -> Counter of outcomes
        self.latencies = {}  # label -> seconds from connect to answer
        self.phases = []
        self.bytes_sent = 0
        self.over_pending = {path for _, path, _, _ in ROUTES}
        lines = b"X-a: b\r\n"

        def header(kib):
            start = b"POST /v1/certificates HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            return start + lines * ((kib * KIB - 64 - len(start)) // len(lines))  # just under

        self.header_at = header(a.header_kib)
        self.header_beyond = header(a.beyond_kib)

    # -- connections -----------------------------------------------------------------------

    def open(self, program, kind, label, segments, slot):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.ports[program]))
        except BlockingIOError:
            pass
        c = Conn(s, kind, label, segments, slot)
        self.conns[s] = c
        self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)

    def open_body(self, route_index, client):
        program, path, bound, member = ROUTES[route_index]
        shape = self.shape_now()
        size = bound - 64  # just under the bound
        if client == 0 and path in self.over_pending:
            self.over_pending.discard(path)
            shape, size = "over", bound + 1 * KIB
        segments = self.bodies.body(member, shape, size)
        length = sum(len(m) for m in segments)
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()
        label = f"{program} POST {path}"
        self.open(program, "body", label, [memoryview(head)] + segments, (route_index, client))
        self.shapes_sent[(label, shape)] += 1

    def open_header(self, program, beyond):
        kib = self.a.beyond_kib if beyond else self.a.header_kib
        label = f"{program} header of {kib} KiB, never ended"
        data = self.header_beyond if beyond else self.header_at
        self.open(program, "header", label, [memoryview(data)], (program, beyond))

    def finish(self, c, outcome):
        self.answers.setdefault(c.label, Counter())[outcome] += 1
        if outcome[0].isdigit() or outcome.startswith("closed"):
            self.latencies.setdefault(c.label, []).append(time.monotonic() - c.t0)
        self.sel.unregister(c.sock)
        c.sock.close()
        del self.conns[c.sock]
        if time.monotonic() < self.end:  # replace it
            if c.kind == "body":
                self.open_body(*c.slot)
            else:
                self.open_header(*c.slot)

    def shape_now(self):
        elapsed = time.monotonic() - self.begin
        return SHAPES[min(len(SHAPES) - 1, int(elapsed / self.phase_secs))]

    # -- events ----------------------------------------------------------------------------

    def on_read(self, c):
        try:
            data = c.sock.recv(4096)
        except (ConnectionResetError, BlockingIOError):
            data = b""
        c.inbuf = (c.inbuf + data)[:4096]
        if b"\r\n" in c.inbuf:
            line = c.inbuf.split(b"\r\n", 1)[0].decode(errors="replace")
            parts = line.split(" ")
            ok = line.startswith("HTTP/") and len(parts) > 1
            self.finish(c, parts[1] if ok else "not HTTP")
        elif not data:
            self.finish(c, "closed by server" if c.kind == "header" else "closed without answer")

    def on_write(self, c):
        try:
            while c.seg < len(c.segments):
                view = c.segments[c.seg]
                n = c.sock.send(view[c.off : c.off + 256 * KIB])
                self.bytes_sent += n
                c.off += n
                if c.off == len(view):
                    c.seg, c.off = c.seg + 1, 0
        except (BlockingIOError, InterruptedError):
            return
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stopped reading: its answer may still be there to read
        self.sel.modify(c.sock, selectors.EVENT_READ, c)

    def run(self):
        a = self.a
        self.phase_secs = a.seconds / len(SHAPES)
        self.shapes_sent = Counter()
        self.cpu0 = time.process_time()
        self.begin = time.monotonic()
        self.end = self.begin + a.seconds
        wall0 = time.time()
        self.phases = [{"shape": s, "from": wall0 + i * self.phase_secs,
                        "to": wall0 + (i + 1) * self.phase_secs} for i, s in enumerate(SHAPES)]
        with open(a.started, "w") as f:
            f.write(f"{wall0}\n")
        for program in ("registry", "usage"):
            for i in range(a.header_conns):
                self.open_header(program, i >= a.header_conns - a.header_beyond)
        for r in range(len(ROUTES)):
            for client in range(a.clients):
                self.open_body(r, client)
        while self.conns:
            now = time.monotonic()
            if now > self.end + a.grace:
                break
            for key, mask in self.sel.select(timeout=0.2):
                c = key.data
                if c.sock not in self.conns:
                    continue  # closed by an earlier event of this round
                if mask & selectors.EVENT_READ:
                    self.on_read(c)
                elif mask & selectors.EVENT_WRITE:
                    self.on_write(c)
            now = time.monotonic()
            for c in [c for c in self.conns.values() if c.kind == "body"]:
                if now - c.t0 > a.request_timeout:
                    self.finish(c, f"no answer within {a.request_timeout:.0f} s")
        attack_end = time.time()
        for c in list(self.conns.values()):
            self.finish(c, "still open after the grace" if c.kind == "header"
                        else "unanswered at the end")
        return wall0, attack_end


def main():
    a = parse_args()
    attack = Attack(a)
    wall0, wall1 = attack.run()
    routes = {}
    order = [f"{program} POST {path}" for program, path, _, _ in ROUTES]  # bodies, then headers
    for label, counts in sorted(attack.answers.items(),
                                key=lambda kv: (order + sorted(attack.answers)).index(kv[0])):
        lat = sorted(attack.latencies.get(label, [0]))
        routes[label] = {"answers": dict(counts), "p50_ms": lat[len(lat) // 2] * 1000,
                         "max_ms": lat[-1] * 1000}
        kind = "header" if "header of" in label else "body"
        shown = ", ".join(f"{k} ×{v}" for k, v in sorted(counts.items()))
        print(f"{label}: {shown}; to answer or close p50 {routes[label]['p50_ms']:.0f} ms, "
              f"max {routes[label]['max_ms']:.0f} ms")
        routes[label]["kind"] = kind
    sent = ", ".join(f"{shape} ×{n}" for (label, shape), n in sorted(attack.shapes_sent.items())
                     if label.endswith("/v1/certificates"))
    print(f"bodies started on POST /v1/certificates, by shape: {sent}")
    print(f"bytes the attackers got onto the wire: {attack.bytes_sent / MIB:.0f} MiB "
          f"in {wall1 - wall0:.0f} s; the attacker's own CPU use: "
          f"{(time.process_time() - attack.cpu0) / (wall1 - wall0):.2f} cores")
    with open(a.out, "w") as f:
        json.dump({"begin": wall0, "end": wall1, "seconds": a.seconds, "phases": attack.phases,
                   "routes": routes}, f, indent=1)


if __name__ == "__main__":
    main()
