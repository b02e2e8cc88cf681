#!/usr/bin/python3
"""An outside reader and writer of the keyed payloads of -p.

Written from docs/format.md (sections 5 and 8) and docs/stc.md alone, with
libsodium through python3-nacl: it shares no code with the program, so that a
test can check that the document says enough.

    keyed_reader.py extract MEDIA OUT [--set N]
    keyed_reader.py hide MEDIA IN [--set N] [--salt HEX]

The passphrase comes from NIMBROOK_PASSPHRASE. Hiding changes each sample
whose parity must flip by +1 (by -1 at the top of its range); it solves the
code stretch by stretch rather than at least cost, which any reader accepts.
In a colour-mapped bitmap it first gives every entry a pixel shows a partner
of the other parity (shown entries paired by nearest colour, a leftover one
with a copy of itself in an entry no pixel shows, else with its nearest
neighbour), writes those parities into the red bytes, and then switches a
pixel to its entry's partner.
Carriers: 24-bit, grey and colour-mapped 8-bit bitmaps, colour-mapped PNG
pictures, 8- and 16-bit PCM WAV.
"""
import argparse
import os
import struct
import sys
import zlib

import nacl.bindings as na

STC_TABLE = {
    1: [0x5F],
    2: [0x6D, 0x47],
    3: [0x6D, 0x43, 0x5F],
    4: [0x4F, 0x7B, 0x69, 0x53],
    5: [0x79, 0x7D, 0x57, 0x53, 0x4F],
    6: [0x75, 0x5F, 0x41, 0x7B, 0x6F, 0x49],
    7: [0x53, 0x4F, 0x75, 0x7D, 0x43, 0x5F, 0x6D],
    8: [0x4B, 0x67, 0x7B, 0x41, 0x6B, 0x5D, 0x4F, 0x75],
    9: [0x6B, 0x65, 0x6D, 0x53, 0x51, 0x7F, 0x47, 0x73, 0x49],
    10: [0x6D, 0x55, 0x47, 0x45, 0x4F, 0x61, 0x6B, 0x5B, 0x73, 0x79],
    11: [0x75, 0x73, 0x79, 0x5B, 0x5D, 0x57, 0x63, 0x4F, 0x45, 0x7D, 0x6F],
    12: [0x67, 0x43, 0x53, 0x7B, 0x7F, 0x59, 0x7D, 0x79, 0x75, 0x6F, 0x71, 0x57],
    13: [0x7D, 0x4F, 0x55, 0x65, 0x4B, 0x7F, 0x5B, 0x71, 0x5F, 0x69, 0x43, 0x57, 0x73],
    14: [0x43, 0x71, 0x6B, 0x75, 0x6D, 0x7F, 0x5B, 0x57, 0x5F, 0x79, 0x73, 0x69, 0x65, 0x49],
    15: [0x43, 0x45, 0x7D, 0x7F, 0x4F, 0x69, 0x6B, 0x5B, 0x5F, 0x75, 0x55, 0x77, 0x53, 0x59, 0x61],
    16: [0x71, 0x7B, 0x4D, 0x67, 0x57, 0x43, 0x5B, 0x47, 0x51, 0x45, 0x69, 0x65, 0x7F, 0x61, 0x55, 0x5D],
    17: [0x51, 0x61, 0x5F, 0x73, 0x4F, 0x59, 0x75, 0x79, 0x7D, 0x55, 0x61, 0x47, 0x63, 0x53, 0x6F, 0x5B, 0x4B],
    18: [0x6F, 0x41, 0x63, 0x51, 0x4F, 0x69, 0x4B, 0x5F, 0x53, 0x6B, 0x7D, 0x59, 0x55, 0x75, 0x7D, 0x79, 0x73, 0x71],
    19: [0x59, 0x5F, 0x45, 0x67, 0x77, 0x7D, 0x6D, 0x69, 0x4B, 0x49, 0x47, 0x75, 0x4B, 0x5D, 0x61, 0x73, 0x51, 0x6F, 0x5B],
    20: [0x7F, 0x55, 0x6F, 0x77, 0x71, 0x6D, 0x5F, 0x5B, 0x51, 0x65, 0x43, 0x57, 0x4B, 0x61, 0x6F, 0x6B, 0x63, 0x5D, 0x4D, 0x73],
    21: [0x59, 0x67, 0x5F, 0x75, 0x77, 0x5D, 0x69, 0x45, 0x47, 0x4F, 0x55, 0x77, 0x7D, 0x51, 0x6B, 0x71, 0x7B, 0x73, 0x4D, 0x43, 0x6F],
    22: [0x6F, 0x6B, 0x7D, 0x53, 0x55, 0x57, 0x5D, 0x41, 0x5D, 0x71, 0x77, 0x49, 0x4F, 0x45, 0x67, 0x6D, 0x5F, 0x47, 0x65, 0x57, 0x7B, 0x4F],
    23: [0x69, 0x7D, 0x41, 0x6D, 0x5F, 0x6F, 0x75, 0x43, 0x49, 0x77, 0x71, 0x7F, 0x7F, 0x59, 0x79, 0x51, 0x5D, 0x4F, 0x65, 0x63, 0x7B, 0x4D, 0x53],
    24: [0x49, 0x65, 0x69, 0x47, 0x63, 0x41, 0x4F, 0x53, 0x5B, 0x45, 0x5F, 0x51, 0x7F, 0x55, 0x4B, 0x77, 0x6B, 0x5D, 0x7D, 0x7B, 0x51, 0x59, 0x63, 0x79],
    25: [0x5B, 0x53, 0x79, 0x43, 0x51, 0x7D, 0x77, 0x55, 0x65, 0x49, 0x7F, 0x4F, 0x6D, 0x69, 0x7D, 0x6D, 0x6B, 0x57, 0x55, 0x73, 0x4D, 0x47, 0x41, 0x63, 0x79],
    26: [0x65, 0x4D, 0x5D, 0x73, 0x6B, 0x4B, 0x5F, 0x5B, 0x41, 0x7B, 0x55, 0x67, 0x6D, 0x59, 0x5B, 0x71, 0x65, 0x6F, 0x79, 0x63, 0x43, 0x7D, 0x57, 0x53, 0x47, 0x77],
    27: [0x5F, 0x51, 0x79, 0x6B, 0x61, 0x71, 0x7B, 0x5D, 0x73, 0x4B, 0x57, 0x43, 0x43, 0x53, 0x79, 0x4F, 0x6F, 0x43, 0x71, 0x75, 0x69, 0x5B, 0x63, 0x7D, 0x45, 0x67, 0x59],
    28: [0x63, 0x51, 0x51, 0x41, 0x7D, 0x73, 0x67, 0x41, 0x6F, 0x49, 0x69, 0x5B, 0x7F, 0x43, 0x7B, 0x53, 0x71, 0x63, 0x5F, 0x79, 0x4F, 0x7F, 0x55, 0x6D, 0x65, 0x57, 0x61, 0x75],
    29: [0x73, 0x5F, 0x55, 0x51, 0x71, 0x77, 0x43, 0x5D, 0x5F, 0x47, 0x65, 0x63, 0x59, 0x45, 0x61, 0x57, 0x67, 0x53, 0x73, 0x6D, 0x49, 0x7F, 0x6F, 0x49, 0x6B, 0x57, 0x79, 0x41, 0x75],
    30: [0x71, 0x7D, 0x4F, 0x6D, 0x55, 0x63, 0x41, 0x7B, 0x5B, 0x53, 0x6F, 0x79, 0x51, 0x41, 0x63, 0x41, 0x5F, 0x7D, 0x4B, 0x7B, 0x49, 0x47, 0x7F, 0x7B, 0x45, 0x5D, 0x51, 0x77, 0x67, 0x69],
    31: [0x57, 0x67, 0x65, 0x71, 0x6D, 0x73, 0x4D, 0x59, 0x77, 0x43, 0x55, 0x79, 0x47, 0x77, 0x69, 0x75, 0x4F, 0x6B, 0x71, 0x7B, 0x75, 0x69, 0x61, 0x47, 0x53, 0x41, 0x5F, 0x5D, 0x6B, 0x77, 0x7F],
    32: [0x51, 0x57, 0x73, 0x4B, 0x7F, 0x69, 0x41, 0x5B, 0x75, 0x43, 0x6B, 0x53, 0x45, 0x41, 0x57, 0x5F, 0x6F, 0x6F, 0x7B, 0x53, 0x7D, 0x63, 0x7F, 0x5D, 0x79, 0x5D, 0x47, 0x71, 0x7D, 0x77, 0x65, 0x63],
}

M64 = (1 << 64) - 1


def mix64(x):
    z = (x + 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


# ---- the syndrome-trellis code (docs/stc.md section 1) ----

def columns(w):
    if w <= 32:
        return STC_TABLE[w]
    return [((mix64(((w << 32) ^ k) & M64) >> 32) & 0x7F) | 0x41 for k in range(w)]


def starts(n, m):
    return [j * n // m for j in range(m + 1)]


def syndrome(y, m):
    n = len(y)
    if m == 0:
        return []
    w = -(-n // m)
    c = columns(w)
    st = starts(n, m)
    rows, out = 0, []
    for j in range(m):
        for i in range(st[j], st[j + 1]):
            if y[i]:
                rows ^= c[i - st[j]]
        out.append(rows & 1)
        rows >>= 1
    return out


def solve(y, bits):
    """Parities with syndrome bits: stretch by stretch, flipping a stretch's
    first element (its column has the row's bit) where the row comes out wrong."""
    n, m = len(y), len(bits)
    y = list(y)
    if m == 0:
        return y
    w = -(-n // m)
    c = columns(w)
    st = starts(n, m)
    rows = 0
    for j in range(m):
        for i in range(st[j], st[j + 1]):
            if y[i]:
                rows ^= c[i - st[j]]
        if (rows & 1) != bits[j]:
            y[st[j]] ^= 1
            rows ^= c[0]
        rows >>= 1
    return y


# ---- media (docs/format.md section 5) ----

class Media:
    """The samples of a carrier: runs of (file offset, count), width in bytes."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray(open(path, "rb").read())
        d = self.data
        if d[:2] == b"BM":
            self._bmp()
        elif d[:8] == b"\x89PNG\r\n\x1a\n":
            self._png()
        elif d[:4] == b"RIFF" and d[8:12] == b"WAVE":
            self._wav()
        else:
            raise SystemExit("unknown media")
        self.n = sum(c for _, c in self.runs)

    def _bmp(self):
        d = self.data
        off, hsize = struct.unpack_from("<II", d, 10)
        if hsize == 12:
            w, h, _, bits = struct.unpack_from("<HHHH", d, 18)
        else:
            w, h, _, bits = struct.unpack_from("<iiHH", d, 18)
        h = abs(h)
        entries = 3 if hsize == 12 else 4
        self.entry_parity = None
        if bits == 8:
            table = d[14 + hsize:off]
            count = min(256, len(table) // entries)
            grey = count == 256 and all(
                table[i * entries:i * entries + 3] == bytes([i] * 3) for i in range(256))
            if not grey:
                # colour-mapped: a pixel carries its entry's parity, the red
                # byte's lowest bit (0 beyond a short table)
                self.table, self.table_at, self.entry_bytes = d, 14 + hsize, entries
                self.entries, self.rgb, self.header_size = count, (2, 1, 0), hsize
                self.entry_parity = [table[e * entries + 2] & 1 if e < count else 0
                                     for e in range(256)]
        row = w * (3 if bits == 24 else 1)
        stride = (row + 3) & ~3
        self.width = 1
        self.runs = [(off + r * stride, row) for r in range(h)]

    def _png(self):
        """Colour-mapped PNG: the samples are the pixels' indices, row by row
        from the top; an entry's parity is its PLTE red byte's lowest bit."""
        d, pos, self.chunks = bytes(self.data), 8, []
        while pos + 12 <= len(d):
            n = struct.unpack_from(">I", d, pos)[0]
            self.chunks.append((d[pos + 4:pos + 8], d[pos + 8:pos + 8 + n]))
            pos += 12 + n
        kinds = dict(self.chunks)
        w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", kinds[b"IHDR"])
        if colour != 3 or depth != 8 or interlace != 0:
            raise SystemExit("of PNG pictures only colour-mapped 8-bit ones are written here")
        if any(a != 255 for a in kinds.get(b"tRNS", b"")):
            raise SystemExit("transparent entries are not carried")
        raw = zlib.decompress(b"".join(c for t, c in self.chunks if t == b"IDAT"))
        rows, prior = bytearray(), bytearray(w)
        for y in range(h):
            kind, line = raw[y * (w + 1)], bytearray(raw[y * (w + 1) + 1:(y + 1) * (w + 1)])
            for i in range(w):
                a = line[i - 1] if i > 0 else 0
                b = prior[i]
                c = prior[i - 1] if i > 0 else 0
                if kind == 1:
                    line[i] = (line[i] + a) & 255
                elif kind == 2:
                    line[i] = (line[i] + b) & 255
                elif kind == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                elif kind == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            rows += line
            prior = line
        self.png_width, self.png_height = w, h
        self.data, self.runs, self.width = rows, [(0, w * h)], 1
        self.table, self.table_at, self.entry_bytes = bytearray(kinds[b"PLTE"]), 0, 3
        self.entries, self.rgb, self.header_size = len(self.table) // 3, (0, 1, 2), None
        self.entry_parity = [self.table[3 * e] & 1 if e < self.entries else 0 for e in range(256)]

    def _save_png(self):
        w, out, done = self.png_width, bytearray(b"\x89PNG\r\n\x1a\n"), False
        raw = b"".join(b"\0" + self.data[y * w:(y + 1) * w] for y in range(self.png_height))
        for kind, body in self.chunks:
            if kind == b"IDAT":
                if done:
                    continue
                body, done = zlib.compress(raw, 6), True
            elif kind == b"PLTE":
                body = bytes(self.table)
            out += struct.pack(">I", len(body)) + kind + body
            out += struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
        return out

    def _wav(self):
        d = self.data
        end = struct.unpack_from("<I", d, 4)[0] + 8
        pos, fmt = 12, None
        self.runs = []
        while pos + 8 <= min(end, len(d)):
            tag = bytes(d[pos:pos + 4])
            size = struct.unpack_from("<I", d, pos + 4)[0]
            if fmt is None and tag == b"fmt ":
                fmt = struct.unpack_from("<HHIIHH", d, pos + 8)
                self.width = 1 if fmt[5] == 8 else 2
            elif fmt is not None and tag == b"data":
                count = size // self.width
                if count == 0:
                    break
                self.runs.append((pos + 8, count))
            pos += 8 + size + (size & 1)

    def offset(self, i):
        for off, count in self.runs:
            if i < count:
                return off + i * self.width
            i -= count
        raise IndexError(i)

    def parities(self):
        out = []
        for off, count in self.runs:
            values = self.data[off:off + count * self.width:self.width]
            if getattr(self, "entry_parity", None) is not None:
                out.extend(self.entry_parity[b] for b in values)
            else:
                out.extend(b & 1 for b in values)
        return out

    def colour(self, e):
        at = self.table_at + e * self.entry_bytes
        return tuple(self.table[at + c] for c in self.rgb)

    def pair_entries(self):
        """Colour-mapped: a partner of the other parity for every entry a pixel
        shows, and the parities written into the table's red bytes."""
        if getattr(self, "entry_parity", None) is None:
            return
        shown = sorted({b for off, count in self.runs for b in self.data[off:off + count]})
        if shown and shown[-1] >= self.entries:
            raise SystemExit("a pixel refers to an entry beyond the colour table")
        free = [e for e in range(self.entries) if e not in set(shown)]

        def far(a, b):
            return sum((x - y) ** 2 for x, y in zip(self.colour(a), self.colour(b)))

        parity, self.partner = {}, {}
        left = list(shown)
        while left:
            e = left.pop(0)
            if left:
                q = min(left, key=lambda c: far(e, c))
                left.remove(q)
                parity[e], parity[q] = self.entry_parity[e], 1 - self.entry_parity[e]
                self.partner[e], self.partner[q] = q, e
            elif free:
                q = free.pop(0)
                at, src = self.table_at + q * self.entry_bytes, self.table_at + e * self.entry_bytes
                self.table[at:at + 3] = self.table[src:src + 3]
                parity[e], parity[q] = self.entry_parity[e], 1 - self.entry_parity[e]
                self.partner[e] = q
            elif len(shown) > 1:
                q = min((c for c in shown if c != e), key=lambda c: far(e, c))
                parity[e] = 1 - parity[q]
                self.partner[e] = q
            else:
                raise SystemExit("a picture of one colour has no partner to switch to")
        for e, p in parity.items():
            at = self.table_at + e * self.entry_bytes + self.rgb[0]
            self.table[at] = (self.table[at] & 0xFE) | p
            self.entry_parity[e] = p
        # A bitmap header with colour counts must count every entry now shown.
        if self.header_size is not None and self.header_size > 12:
            most = max(shown + list(self.partner.values())) + 1
            for at in (46, 50):
                n = struct.unpack_from("<I", self.data, at)[0]
                if n != 0 and n < most:
                    struct.pack_into("<I", self.data, at, most)

    def flip(self, i):
        """Moves sample i by one so that its parity flips: up, or down at the
        top; a colour-mapped pixel switches to its entry's partner."""
        if getattr(self, "entry_parity", None) is not None:
            at = self.offset(i)
            self.data[at] = self.partner[self.data[at]]
            return
        at = self.offset(i)
        if self.width == 1:
            v = self.data[at]
            self.data[at] = v + 1 if v < 255 else 254
        else:
            v = struct.unpack_from("<h", self.data, at)[0]
            struct.pack_into("<h", self.data, at, v + 1 if v < 32767 else 32766)

    def save(self):
        open(self.path, "wb").write(self._save_png() if hasattr(self, "chunks") else self.data)


# ---- the layout (docs/format.md section 8) ----

class Shape:
    def __init__(self, n):
        self.n = n
        self.k = min(4096, n // 8)
        self.e = n - self.k
        self.h = min(4096, self.e // 4)
        self.p = self.e - self.h
        self.s = max(1, -(-self.e // (1 << 20)))
        self.usable = self.k >= 256 and self.h >= 512

    def salt_positions(self):
        out = []
        for j in range(self.k):
            lo, hi = j * self.n // self.k, (j + 1) * self.n // self.k
            out.append(lo + mix64(j) % (hi - lo))
        return out

    def salt_order(self):
        w = [mix64((1 << 63) + i) for i in range(self.k - 1)]
        return shuffle(range(self.k), w)

    def segment(self, t):
        return t * self.e // self.s, (t + 1) * self.e // self.s

    def room(self):
        if not self.usable:
            return 0
        best = 0
        lo, hi = 0, self.p // 8
        while lo <= hi:
            mid = (lo + hi) // 2
            if 8 * sealed_bytes(mid) <= self.p:
                best, lo = mid, mid + 1
            else:
                hi = mid - 1
        return min(best, 268435455)


def sealed_bytes(plain):
    return plain + 16 * (-(-plain // 65536))


PARAMETER_SETS = {1: (2, 67108864), 0: (1, 8192)}
PASSES = 4  # passes of a segment's payload stretch, each cut into blocks of at most 2^15


class Keys:
    def __init__(self, passphrase, salt, parameter_set):
        ops, mem = PARAMETER_SETS[parameter_set]
        self.key = na.crypto_pwhash_alg(32, passphrase, salt, ops, mem,
                                        na.crypto_pwhash_ALG_ARGON2ID13)
        self.set = parameter_set

    def sub(self, ident):
        return na.crypto_generichash_blake2b_salt_personal(
            b"", digest_size=32, key=self.key,
            salt=ident.to_bytes(8, "little") + bytes(8), person=b"nimbrook" + bytes(8))

    def words(self, ident, count):
        if count <= 0:
            return []
        raw = na.randombytes_buf_deterministic(8 * count, self.sub(ident))
        return [int.from_bytes(raw[8 * i:8 * i + 8], "little") for i in range(count)]


def pick(x, b):
    return (x * b) >> 64


def shuffle(a, w):
    a = list(a)
    c = len(a)
    for i in range(c - 1, 0, -1):
        j = pick(w[c - 1 - i], i + 1)
        a[i], a[j] = a[j], a[i]
    return a


def visits(keys, t, c):
    """Segment t's c elements in visiting order."""
    r = max(1, -(-c // 1024))
    g = -(-c // r)
    w = keys.words((1 << 32) + t, (r - 1) + (g - 1) + r + g)
    rho = shuffle(range(r), w[:r - 1])
    pi = shuffle(range(g), w[r - 1:r + g - 2])
    turn = [pick(w[r + g - 2 + q], g) for q in range(r)]
    tau = [pick(w[2 * r + g - 2 + i], r) for i in range(g)]
    out = []
    for q in range(r):
        for k in range(g):
            tile = pi[(k + turn[q]) % g]
            e = tile * r + (rho[q] + tau[tile]) % r
            if e < c:
                out.append(e)
    return out


def bits_of(data):
    return [(data[i // 8] >> (i % 8)) & 1 for i in range(8 * len(data))]


def bytes_of(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        out[i // 8] |= b << (i % 8)
    return bytes(out)


class Layout:
    """Where every element lies, and the blocks in order."""

    def __init__(self, media, keys):
        self.shape = sh = Shape(media.n)
        salt_set = set(sh.salt_positions())
        self.element_sample = [i for i in range(media.n) if i not in salt_set]
        self.sigma = shuffle(range(sh.s), keys.words(3, sh.s - 1))
        self.order = {}
        for t in range(sh.s):
            a, z = sh.segment(t)
            self.order[t] = [a + e for e in visits(keys, t, z - a)]

    def header(self):
        return self.order[self.sigma[0]][:self.shape.h]

    def blocks(self, m_bits):
        """(global elements, first bit, bit count) of every payload block, in order."""
        sh, at, out = self.shape, 0, []
        for rank, t in enumerate(self.sigma):
            stretch = self.order[t][sh.h:] if rank == 0 else self.order[t]
            c = len(stretch)
            per = -(-(-(-c // PASSES)) // (1 << 15))
            for q in range(PASSES):
                base = q * c // PASSES
                cq = (q + 1) * c // PASSES - base
                for i in range(per):
                    lo, hi = base + i * cq // per, base + (i + 1) * cq // per
                    a, z = at + lo, at + hi
                    first = m_bits * a // sh.p
                    out.append((stretch[lo:hi], first, m_bits * z // sh.p - first))
            at += c
        return out


def read_salt(media, shape):
    par = media.parities()
    r = shape.salt_positions()
    return bytes_of(syndrome([par[r[j]] for j in shape.salt_order()], 128))


def header_bytes(plain, n, parameter_set, keys):
    text = bytes([1, parameter_set]) + bytes(6) + plain.to_bytes(8, "little")
    return na.crypto_aead_xchacha20poly1305_ietf_encrypt(text, n.to_bytes(8, "little"), bytes(24),
                                                        keys.sub(1))


def extract(media, passphrase, parameter_set):
    shape = Shape(media.n)
    if not shape.usable:
        raise SystemExit("no hidden data")
    keys = Keys(passphrase, read_salt(media, shape), parameter_set)
    lay = Layout(media, keys)
    par = media.parities()
    ep = lay.element_sample
    sealed = bytes_of(syndrome([par[ep[e]] for e in lay.header()], 256))
    try:
        text = na.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, media.n.to_bytes(8, "little"),
                                                            bytes(24), keys.sub(1))
    except Exception:
        raise SystemExit("no hidden data")
    if text[0] != 1 or text[1] != parameter_set or any(text[2:8]):
        raise SystemExit("no hidden data")
    plain = int.from_bytes(text[8:16], "little")
    if plain > shape.room():
        raise SystemExit("no hidden data")
    m_bits = 8 * sealed_bytes(plain)
    bits = []
    for elements, _, m in lay.blocks(m_bits):
        bits.extend(syndrome([par[ep[e]] for e in elements], m))
    stored = bytes_of(bits)
    out = bytearray()
    for i in range(-(-plain // 65536)):
        chunk = stored[i * 65552:(i + 1) * 65552]
        nonce = i.to_bytes(8, "little") + bytes(16)
        out += na.crypto_aead_xchacha20poly1305_ietf_decrypt(chunk, None, nonce, keys.sub(2))
    return bytes(out)


def hide(media, passphrase, payload, parameter_set, salt):
    shape = Shape(media.n)
    if len(payload) > shape.room():
        raise SystemExit("payload too large")
    keys = Keys(passphrase, salt, parameter_set)
    lay = Layout(media, keys)
    media.pair_entries()  # before any parity is read: the table holds them
    par = media.parities()
    ep = lay.element_sample
    sealed = b""
    for i in range(-(-len(payload) // 65536)):
        nonce = i.to_bytes(8, "little") + bytes(16)
        sealed += na.crypto_aead_xchacha20poly1305_ietf_encrypt(
            payload[i * 65536:(i + 1) * 65536], None, nonce, keys.sub(2))
    stored = bits_of(sealed)
    jobs = [(lay.header(), bits_of(header_bytes(len(payload), media.n, parameter_set, keys)))]
    for elements, first, m in lay.blocks(len(stored)):
        jobs.append((elements, stored[first:first + m]))
    for elements, bits in jobs:
        y = [par[ep[e]] for e in elements]
        for e, old, new in zip(elements, y, solve(y, bits)):
            if old != new:
                media.flip(ep[e])
    positions = [shape.salt_positions()[j] for j in shape.salt_order()]
    y = [par[r] for r in positions]
    for r, old, new in zip(positions, y, solve(y, bits_of(salt))):
        if old != new:
            media.flip(r)
    media.save()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("extract", "hide"))
    ap.add_argument("media")
    ap.add_argument("payload")
    ap.add_argument("--set", type=int, default=1, dest="parameter_set")
    ap.add_argument("--salt", help="16 bytes in hexadecimal (default: random)")
    a = ap.parse_args()
    passphrase = os.environb[b"NIMBROOK_PASSPHRASE"]
    media = Media(a.media)
    if a.what == "extract":
        open(a.payload, "wb").write(extract(media, passphrase, a.parameter_set))
    else:
        salt = bytes.fromhex(a.salt) if a.salt else os.urandom(16)
        hide(media, passphrase, open(a.payload, "rb").read(), a.parameter_set, salt)


if __name__ == "__main__":
    try:
        main()
    except SystemExit as e:
        if isinstance(e.code, str):
            print(e.code, file=sys.stderr)
            sys.exit(9)
        raise
