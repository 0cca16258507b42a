#!/usr/bin/env python3
"""Draws the ORVA brand images and writes them as PNG files.

The mark is a shield in the two service accents (registry blue to usage cyan) carrying a
white play triangle, with a green check seal cut into its lower right corner: media that
has been checked. The logo sets the mark beside a geometric "ORVA" wordmark on a
transparent background.

Only the standard library is used (zlib + struct), so the generator runs anywhere Python 3
does. It is a developer tool: the build embeds the committed PNG files and never runs it.

The served files have fixed byte sizes. After the pixels are drawn, the encoder deflates the
image data and keeps the tail of it in stored (uncompressed) deflate blocks, choosing the
split so that the file reaches its exact size without altering any pixel or adding filler.

Usage: generate_brand.py [OUTPUT_DIR]   (default: internal/handler/landing/assets)
"""

import math
import os
import struct
import sys
import zlib

ICON = dict(name="ov-icon.png", width=330, height=248, size=72_999)
LOGO = dict(name="ov-transparent.png", width=649, height=263, size=154_691)

BLUE_LIGHT = (0x60, 0xA5, 0xFA)
BLUE = (0x3B, 0x82, 0xF6)
CYAN = (0x06, 0xB6, 0xD4)
GREEN_LIGHT = (0x34, 0xD3, 0x99)
GREEN = (0x10, 0xB9, 0x81)
GREEN_DARK = (0x05, 0x96, 0x69)
WHITE = (0xFF, 0xFF, 0xFF)
TEXT = (0xF8, 0xFA, 0xFC)
TEXT_LOW = (0xCB, 0xD5, 0xE1)
NAVY = (0x0B, 0x0F, 0x19)


# ---------------------------------------------------------------------------------------------
# Signed distance functions (negative inside). Coordinates are in the shape's own units.


def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_segment(x, y, ax, ay, bx, by, r):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    h = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * h, py - dy * h) - r


def sd_polygon(x, y, pts):
    d = (x - pts[0][0]) ** 2 + (y - pts[0][1]) ** 2
    inside = False
    n = len(pts)
    j = n - 1
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[j]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        h = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        qx, qy = wx - ex * h, wy - ey * h
        d = min(d, qx * qx + qy * qy)
        if (ay > y) != (by > y) and x < ax + (y - ay) * ex / ey:
            inside = not inside
        j = i
    d = math.sqrt(d)
    return -d if inside else d


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def gradient(stops, t):
    t = max(0.0, min(1.0, t))
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return lerp(c0, c1, (t - t0) / (t1 - t0) if t1 > t0 else 0.0)
    return stops[-1][1]


def quad_bezier(p0, p1, p2, steps):
    out = []
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        out.append((u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
                    u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]))
    return out


# ---------------------------------------------------------------------------------------------
# Canvas: premultiplied RGBA floats, painted back to front.


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def paint(self, box, coverage, colour, alpha=1.0):
        """Composites colour(x, y) over the canvas where coverage(x, y) > 0 inside box."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)) + 1)):
            cy = y + 0.5
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)) + 1)):
                cx = x + 0.5
                a = coverage(cx, cy) * alpha
                if a <= 0.0:
                    continue
                r, g, b = colour(cx, cy)
                p = self.px[y * self.w + x]
                k = 1.0 - a
                p[0] = r / 255.0 * a + p[0] * k
                p[1] = g / 255.0 * a + p[1] * k
                p[2] = b / 255.0 * a + p[2] * k
                p[3] = a + p[3] * k

    def erase(self, box, coverage):
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)) + 1)):
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)) + 1)):
                a = coverage(x + 0.5, y + 0.5)
                if a > 0.0:
                    p = self.px[y * self.w + x]
                    for i in range(4):
                        p[i] *= 1.0 - a

    def rgba_rows(self):
        rows = []
        for y in range(self.h):
            row = bytearray()
            for p in self.px[y * self.w:(y + 1) * self.w]:
                a = p[3]
                if a <= 0.0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes(min(255, max(0, round(c / a * 255.0))) for c in p[:3])
                row.append(min(255, max(0, round(a * 255.0))))
            rows.append(bytes(row))
        return rows


def fill(sdf, scale=1.0, soft=1.0):
    """Coverage of the shape whose distance sdf() returns in units of 1/scale pixels."""
    return lambda x, y: max(0.0, min(1.0, 0.5 - sdf(x, y) * scale / soft))


# ---------------------------------------------------------------------------------------------
# The mark, drawn in its own units: a shield 224 units tall centred on the origin.

SHIELD_RADIUS = 18.0


def shield_outline():
    w, top, shoulder, tip = 95.0 - SHIELD_RADIUS, -112.0 + SHIELD_RADIUS, -8.0, 112.0 - 26.0
    right = [(w, top), (w, shoulder)] + quad_bezier((w, shoulder), (w, 62.0), (0.0, tip), 24)
    left = [(-x, y) for (x, y) in reversed(right[:-1])]
    return right + left


SHIELD = shield_outline()
PLAY = [(-26.0, -46.0), (48.0, -4.0), (-26.0, 38.0)]
PLAY_RADIUS = 10.0
SEAL = (70.0, 70.0, 34.0)  # centre x, centre y, radius
SEAL_GAP = 8.0
CHECK = [(53.0, 70.0), (65.0, 82.0), (86.0, 58.0)]
MARK_BOX = (-95.0, -112.0, SEAL[0] + SEAL[2] + SEAL_GAP, SEAL[1] + SEAL[2] + SEAL_GAP)


def draw_mark(canvas, ox, oy, s):
    """Paints the mark with its origin at pixel (ox, oy), s pixels per unit."""

    def local(f):
        return lambda x, y: f((x - ox) / s, (y - oy) / s)

    def box(x0, y0, x1, y1, pad=3.0):
        return (ox + x0 * s - pad, oy + y0 * s - pad, ox + x1 * s + pad, oy + y1 * s + pad)

    shield = lambda u, v: sd_polygon(u, v, SHIELD) - SHIELD_RADIUS
    shield_box = box(-95, -112, 95, 112)
    diag = lambda u, v: ((u + 95) / 190 * 0.3 + (v + 112) / 224 * 0.7)
    stops = [(0.0, BLUE_LIGHT), (0.4, BLUE), (0.85, CYAN), (1.0, CYAN)]

    # Soft shadow under the shield keeps it legible on light pages as well as dark ones.
    canvas.paint(box(-95, -104, 95, 124, pad=10 * s),
                 local(lambda u, v: max(0.0, min(1.0, 0.5 - shield(u, v - 6) / 10))),
                 lambda x, y: NAVY, alpha=0.35)
    canvas.paint(shield_box, fill(local(shield), s),
                 lambda x, y: gradient(stops, diag((x - ox) / s, (y - oy) / s)))
    # Left facet a shade lighter: the classic two-tone shield.
    canvas.paint(shield_box, fill(local(lambda u, v: max(shield(u, v), u)), s),
                 lambda x, y: WHITE, alpha=0.12)
    # Inner bevel line.
    canvas.paint(shield_box, fill(local(lambda u, v: abs(shield(u, v) + 9.0) - 1.3), s),
                 lambda x, y: WHITE, alpha=0.35)

    play = lambda u, v: sd_polygon(u, v, PLAY) - PLAY_RADIUS
    play_box = box(-40, -60, 62, 52, pad=12 * s)
    canvas.paint(play_box, local(lambda u, v: max(0.0, min(1.0, 0.5 - play(u, v - 4) / 6))),
                 lambda x, y: NAVY, alpha=0.25)
    canvas.paint(play_box, fill(local(play), s), lambda x, y: WHITE)

    # The seal is cut out of the shield so it reads on any background.
    sx, sy, sr = SEAL
    seal_box = box(sx - sr - SEAL_GAP, sy - sr - SEAL_GAP, sx + sr + SEAL_GAP,
                   sy + sr + SEAL_GAP)
    canvas.erase(seal_box, fill(local(lambda u, v: sd_circle(u, v, sx, sy, sr + SEAL_GAP)), s))
    seal_stops = [(0.0, GREEN_LIGHT), (0.5, GREEN), (1.0, GREEN_DARK)]
    canvas.paint(seal_box, fill(local(lambda u, v: sd_circle(u, v, sx, sy, sr)), s),
                 lambda x, y: gradient(seal_stops, ((y - oy) / s - (sy - sr)) / (2 * sr)))
    (ax, ay), (bx, by), (cx, cy) = CHECK
    check = lambda u, v: min(sd_segment(u, v, ax, ay, bx, by, 5.5),
                             sd_segment(u, v, bx, by, cx, cy, 5.5))
    canvas.paint(seal_box, fill(local(check), s), lambda x, y: WHITE)


# ---------------------------------------------------------------------------------------------
# The wordmark: round-capped strokes on a centre line 100 units tall (0 = cap line).

STROKE = 13.0  # half width


def wordmark_strokes():
    """Returns (segments, rings, width): segments as (ax, ay, bx, by); rings as arcs."""
    segs, arcs = [], []
    x = 0.0
    # O: a ring.
    arcs.append((x + 50.0, 50.0, 50.0, None))
    x += 100.0 + 46.0
    # R: stem, bowl, leg.
    segs += [(x, 0.0, x, 100.0), (x, 0.0, x + 30.0, 0.0), (x, 56.0, x + 30.0, 56.0),
             (x + 34.0, 56.0, x + 66.0, 100.0)]
    arcs.append((x + 30.0, 28.0, 28.0, "right"))
    x += 66.0 + 44.0
    # V.
    segs += [(x, 0.0, x + 38.0, 100.0), (x + 38.0, 100.0, x + 76.0, 0.0)]
    x += 76.0 + 40.0
    # A, with its bar on the legs.
    bar = 66.0
    k = 38.0 * (bar / 100.0)
    segs += [(x, 100.0, x + 38.0, 0.0), (x + 38.0, 0.0, x + 76.0, 100.0),
             (x + k, bar, x + 76.0 - k, bar)]
    x += 76.0
    return segs, arcs, x


def sd_wordmark(u, v, segs, arcs):
    d = 1e9
    for ax, ay, bx, by in segs:
        d = min(d, sd_segment(u, v, ax, ay, bx, by, STROKE))
    for cx, cy, r, half in arcs:
        ring = abs(math.hypot(u - cx, v - cy) - r) - STROKE
        if half == "right":
            ring = max(ring, cx - u)
        d = min(d, ring)
    return d


def draw_wordmark(canvas, ox, oy, s):
    segs, arcs, width = wordmark_strokes()
    local = lambda u_f: (lambda x, y: u_f((x - ox) / s, (y - oy) / s))
    pad = STROKE * s + 3
    text_box = (ox - pad, oy - pad, ox + width * s + pad, oy + 100 * s + pad)
    canvas.paint(text_box, fill(local(lambda u, v: sd_wordmark(u, v, segs, arcs)), s),
                 lambda x, y: lerp(TEXT, TEXT_LOW, max(0.0, min(1.0, ((y - oy) / s) / 100))))
    # Accent rule under the wordmark, registry blue into usage cyan.
    rule_y = 100.0 + STROKE + 26.0
    rule = lambda u, v: sd_segment(u, v, 0.0, rule_y, width, rule_y, 4.0)
    canvas.paint((ox - pad, oy + (rule_y - 8) * s, ox + width * s + pad, oy + (rule_y + 8) * s),
                 fill(local(rule), s),
                 lambda x, y: gradient([(0.0, BLUE), (1.0, CYAN)], ((x - ox) / s) / width))
    return width, rule_y + 4.0


# ---------------------------------------------------------------------------------------------
# PNG encoding with an exact file size.


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def filtered(rows):
    """Applies the Up filter to every row (smooth gradients compress well with it)."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        out.append(2)
        out += bytes((a - b) & 0xFF for a, b in zip(row, prev))
        prev = row
    return bytes(out)


def zlib_stream(raw, stored):
    """A zlib stream whose last `stored` bytes of raw go into stored deflate blocks."""
    head = raw[:len(raw) - stored]
    tail = raw[len(raw) - stored:]
    comp = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    body = comp.compress(head)
    if not tail:
        body += comp.flush(zlib.Z_FINISH)
    else:
        body += comp.flush(zlib.Z_SYNC_FLUSH)
        for off in range(0, len(tail), 65535):
            block = tail[off:off + 65535]
            final = 1 if off + 65535 >= len(tail) else 0
            body += struct.pack("<BHH", final, len(block), len(block) ^ 0xFFFF) + block
    return b"\x78\xda" + body + struct.pack(">I", zlib.adler32(raw))


def encode(rows, width, height, size):
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    meta = chunk(b"tEXt", b"Software\0ORVA brand generator (tools/brand)")
    fixed = len(b"\x89PNG\r\n\x1a\n") + len(ihdr) + len(meta) + 12 + 12  # + IDAT/IEND framing
    raw = filtered(rows)
    budget = size - fixed

    def stream_len(k):
        return len(zlib_stream(raw, k))

    if stream_len(0) > budget:
        sys.exit(f"image data does not fit in {size} bytes")
    # The stream grows (almost) monotonically with the stored tail; bisect, then walk.
    lo, hi = 0, len(raw)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if stream_len(mid) <= budget:
            lo = mid
        else:
            hi = mid
    for k in list(range(lo, max(-1, lo - 4096), -1)) + list(range(lo + 1, lo + 4096)):
        data = zlib_stream(raw, k)
        if len(data) == budget:
            png = (b"\x89PNG\r\n\x1a\n" + ihdr + meta + chunk(b"IDAT", data) +
                   chunk(b"IEND", b""))
            assert len(png) == size
            assert zlib.decompress(data) == raw
            return png
    sys.exit(f"no exact encoding of {size} bytes found")


# ---------------------------------------------------------------------------------------------


def draw_icon(spec):
    canvas = Canvas(spec["width"], spec["height"])
    x0, y0, x1, y1 = MARK_BOX
    s = (spec["height"] - 16) / (y1 - y0)
    ox = spec["width"] / 2 - (x0 + x1) / 2 * s
    oy = spec["height"] / 2 - (y0 + y1) / 2 * s - 2
    draw_mark(canvas, ox, oy, s)
    return canvas


def draw_logo(spec):
    canvas = Canvas(spec["width"], spec["height"])
    x0, y0, x1, y1 = MARK_BOX
    s = (spec["height"] - 20) / (y1 - y0)
    margin = 10.0
    ox = margin - x0 * s
    oy = spec["height"] / 2 - (y0 + y1) / 2 * s - 2
    draw_mark(canvas, ox, oy, s)
    mark_right = ox + x1 * s
    _, _, width = wordmark_strokes()
    left = mark_right + 30.0
    ws = (spec["width"] - margin - left - 2 * STROKE * 0.6) / (width + 2 * STROKE)
    text_h = (100.0 + STROKE + 30.0 + STROKE) * ws
    draw_wordmark(canvas, left + STROKE * ws, spec["height"] / 2 - text_h / 2 + STROKE * ws, ws)
    return canvas


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "internal", "handler", "landing", "assets")
    for spec, draw in ((ICON, draw_icon), (LOGO, draw_logo)):
        canvas = draw(spec)
        png = encode(canvas.rgba_rows(), spec["width"], spec["height"], spec["size"])
        path = os.path.join(out_dir, spec["name"])
        with open(path, "wb") as f:
            f.write(png)
        print(f"{path}: {spec['width']}x{spec['height']} RGBA, {len(png)} bytes")


if __name__ == "__main__":
    main()
