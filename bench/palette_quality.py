#!/usr/bin/env python3
"""Picture quality of hiding in colour-mapped bitmaps.

For a few 256-colour pictures made by ImageMagick (rose:, logo: and a plasma
image), at 25 %, 50 % and 100 % of capacity, hides a random payload with the
default switches, -nc, -u and -nu, and prints the mean and the largest CIE76
colour difference (Delta E of CIE L*a*b*, D65 white) between each pixel's
colour before and after hiding. Beside them stands a naive scheme that sets
the lowest bit of each carrying pixel's index to the bit it carries, with the
colour table left as it was: the same pixels carry the same bits in both.

    bench/palette_quality.py [path/to/nimbrook]
    bench/palette_quality.py --speed [path/to/nimbrook]   # 4000 x 3000 timing
    bench/palette_quality.py --speed-only [path/to/nimbrook]   # the timing alone

With --speed it also times hiding at capacity and extracting on a 4000 by
3000 colour-mapped bitmap and reports nanoseconds per pixel and peak memory.
"""

import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from collections import Counter

PICTURES = [
    ("rose", ["rose:"]),
    ("logo", ["logo:"]),
    ("plasma", ["-size", "320x240", "-seed", "7", "plasma:fractal"]),
]
FILLS = [25, 50, 100]
SWITCHES = [("default", []), ("-nc", ["-nc"]), ("-u", ["-u"]), ("-nu", ["-nu"])]


def find_binary(args):
    if args:
        return args[0]
    here = os.path.dirname(os.path.abspath(__file__))
    for sub in ("bench", "default", "ci"):
        path = os.path.join(here, "..", "build", sub, "nimbrook")
        if os.path.exists(path):
            return path
    sys.exit("nimbrook binary not found: give its path")


# ---- bitmap reading -----------------------------------------------------------

def u16(d, at):
    return d[at] | d[at + 1] << 8


def u32(d, at):
    return u16(d, at) | u16(d, at + 2) << 16


def layout(d):
    """Colour-table position, entry size and count, and the pixel rows."""
    pixel_pos = u32(d, 10)
    header = u32(d, 14)
    if header == 12:
        width, height = u16(d, 18), u16(d, 20)
    else:
        width = struct.unpack_from("<i", d, 18)[0]
        height = struct.unpack_from("<i", d, 22)[0]
    entry = 3 if header == 12 else 4
    entries = min(256, (pixel_pos - 14 - header) // entry)
    return 14 + header, entry, entries, pixel_pos, width, abs(height)


def palette(d):
    table, entry, entries, _, _, _ = layout(d)
    return [(d[table + e * entry + 2], d[table + e * entry + 1], d[table + e * entry])
            for e in range(entries)]


def pixels(d):
    _, _, _, pos, width, rows = layout(d)
    stride = (width + 3) // 4 * 4
    out = bytearray()
    for r in range(rows):
        out += d[pos + r * stride: pos + r * stride + width]
    return out


# ---- colour difference --------------------------------------------------------

def srgb_to_lab(rgb):
    def linear(v):
        v /= 255.0
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4

    r, g, b = (linear(c) for c in rgb)
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883

    def f(t):
        return t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29

    fx, fy, fz = f(x), f(y), f(z)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


def delta_e(c1, c2, cache={}):
    key = (c1, c2)
    if key not in cache:
        l1, a1, b1 = srgb_to_lab(c1)
        l2, a2, b2 = srgb_to_lab(c2)
        cache[key] = ((l1 - l2) ** 2 + (a1 - a2) ** 2 + (b1 - b2) ** 2) ** 0.5
    return cache[key]


def difference(before_pal, before_px, after_pal, after_px):
    """Mean and largest Delta E over all pixels."""
    pairs = Counter(zip(before_px, after_px))
    total = 0.0
    largest = 0.0
    for (i, j), n in pairs.items():
        de = delta_e(before_pal[i], after_pal[j])
        total += de * n
        largest = max(largest, de)
    return total / len(before_px), largest


# ---- carrying pattern ---------------------------------------------------------

def prefix_bytes(length):
    return 1 if length < 64 else 2 if length < 41024 else 3 if length < 1089600 else 4


def capacity(n):
    best = 0
    for m in (1, 2, 3, 4):
        length = (n - 8 * m) // 8
        if length >= 0 and prefix_bytes(length) == m:
            best = max(best, length)
    return best


def carrying(n, length):
    """Which of n pixels carry a bit for a payload of length bytes."""
    m = prefix_bytes(length)
    out = [True] * min(n, 8 * m) + [False] * max(0, n - 8 * m)
    bits, slots = length * 8, n - 8 * m
    if slots <= 0:
        return out
    acc = slots >> 1
    for i in range(8 * m, n):
        acc += bits
        if acc >= slots:
            acc -= slots
            out[i] = True
    return out


def naive(before_pal, before_px, after_pal, after_px, carried):
    """The naive scheme's pixels: index lowest bit = the carried bit."""
    out = bytearray(before_px)
    for i, c in enumerate(carried):
        if c:
            bit = after_pal[after_px[i]][0] & 1
            out[i] = (before_px[i] & ~1) | bit
    return out


# ---- runs ---------------------------------------------------------------------

def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def quality(binary, work):
    print("Mean / largest CIE76 Delta E per pixel, before and after hiding")
    print()
    head = f"{'picture':<8} {'fill':>5}  " + "  ".join(f"{n:>13}" for n, _ in SWITCHES)
    head += f"  {'naive index':>13}"
    print(head)
    print("-" * len(head))
    for name, source in PICTURES:
        original = os.path.join(work, name + ".bmp")
        run(["convert", *source, "-colors", "256", "-type", "Palette", "-compress", "none",
             "BMP3:" + original])
        data = open(original, "rb").read()
        before_pal, before_px = palette(data), pixels(data)
        cap = capacity(len(before_px))
        for fill in FILLS:
            length = cap * fill // 100
            secret = os.path.join(work, "secret.bin")
            with open(secret, "wb") as f:
                f.write(random.Random(fill).randbytes(length))
            cells = []
            naive_cell = ""
            for label, switches in SWITCHES:
                media = os.path.join(work, "media.bmp")
                shutil.copyfile(original, media)
                run([binary, "-q", *switches, media, secret])
                after = open(media, "rb").read()
                after_pal, after_px = palette(after), pixels(after)
                mean, largest = difference(before_pal, before_px, after_pal, after_px)
                cells.append(f"{mean:6.3f}/{largest:6.2f}")
                if label == "default":
                    moved = naive(before_pal, before_px, after_pal, after_px,
                                  carrying(len(before_px), length))
                    mean, largest = difference(before_pal, before_px, before_pal, moved)
                    naive_cell = f"{mean:6.3f}/{largest:6.2f}"
            print(f"{name:<8} {fill:>4}%  " + "  ".join(f"{c:>13}" for c in cells) +
                  f"  {naive_cell:>13}")
    print()


def timed(cmd):
    """Wall time and the peak resident memory (KiB) of one run of cmd. The peak
    comes from /usr/bin/time where it exists: a child forked from this Python
    process would count the parent's pages until its exec."""
    wrapper = ["/usr/bin/time", "-f", "%M"] if os.path.exists("/usr/bin/time") else []
    start = time.perf_counter()
    proc = subprocess.run(wrapper + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd} failed: {proc.stderr}")
    peak = int(proc.stderr.strip().splitlines()[-1]) if wrapper else \
        resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return elapsed, peak


def speed(binary, work):
    width, height = 4000, 3000
    path = os.path.join(work, "big.bmp")
    run(["convert", "-size", f"{width}x{height}", "-seed", "3", "plasma:fractal", "-colors", "256",
         "-type", "Palette", "-compress", "none", "BMP3:" + path])
    n = width * height
    secret = os.path.join(work, "big.bin")
    with open(secret, "wb") as f:
        f.write(random.Random(1).randbytes(capacity(n)))
    media = os.path.join(work, "m.bmp")
    hide, extract = [], []
    for _ in range(5):
        shutil.copyfile(path, media)
        hide.append(timed([binary, "-q", media, secret]))
        extract.append(timed([binary, "-q", "-x", media, os.path.join(work, "out.bin")]))
    for label, runs in (("hide", hide), ("extract", extract)):
        best = min(t for t, _ in runs)
        peak = max(m for _, m in runs)
        print(f"{label:<8} {width}x{height}: best of 5 {best * 1000:7.1f} ms, "
              f"{best * 1e9 / n:5.2f} ns/pixel, peak resident {peak / 1024:5.1f} MiB")


def main():
    args = sys.argv[1:]
    speed_only = "--speed-only" in args
    do_speed = "--speed" in args or speed_only
    args = [a for a in args if a not in ("--speed", "--speed-only")]
    binary = find_binary(args)
    with tempfile.TemporaryDirectory() as work:
        if not speed_only:
            quality(binary, work)
        if do_speed:
            speed(binary, work)


if __name__ == "__main__":
    main()
