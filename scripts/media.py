#!/usr/bin/env python3
"""Makes media files: WAV, VOC and BMP carriers for the benchmarks, the scripts and the fuzz seeds.

As a module it offers two kinds of builders:
  - byte strings from their fields (wav, fmt_chunk, chunk, voc, voc1, voc2, voc8,
    bmp, grey_table ...), small enough to patch, for seeds and test inputs;
  - writers of large noise carriers in pieces (write_wav, write_voc, write_bmp),
    each returning the number of carrier samples it wrote.

As a program it writes one large carrier and prints its sample count:
  scripts/media.py wav PATH --mib N|--bytes N [--bits 16] [--channels 2] [--rate 44100]
  scripts/media.py voc PATH --mib N|--bytes N [--tc 0x9C] [--block-max N]
  scripts/media.py bmp PATH --width W --height H [--bits 24] [--palette grey|ramp|random]
  scripts/media.py noise PATH|- --bytes N   (just the noise; "-" is standard output)
with --seed S for contents from a seeded stream (the same file on every run),
--repeat for a 1 MiB piece of that stream repeated, and neither for a 1 MiB
piece of system randomness repeated (the fastest to make).
"""
import argparse
import os
import random
import struct
import sys

# ---- little-endian fields ----------------------------------------------------


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u24(v):
    return struct.pack("<I", v & 0xFFFFFF)[:3]


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def patch(data, offset, value):
    """data with value written over it at offset."""
    b = bytearray(data)
    b[offset:offset + len(value)] = value
    return bytes(b)


def noise(n, seed):
    """n bytes of a small xorshift generator: the same bytes everywhere, for any Python."""
    out = bytearray()
    x = seed * 2654435761 % 2**32 or 1
    for _ in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out.append(x & 0xFF)
    return bytes(out)


# ---- WAV -----------------------------------------------------------------------


def fmt_chunk(bits, channels=1, rate=8000, tag=1):
    """A 16-byte "fmt " chunk with consistent byte rate and alignment (12 bits take two bytes)."""
    width = 2 if bits > 8 else 1
    body = (u16(tag) + u16(channels) + u32(rate) + u32(rate * width * channels) +
            u16(width * channels) + u16(bits))
    return b"fmt " + u32(16) + body


def chunk(tag, body):
    """A chunk with its size and, after an odd body, the pad byte."""
    return tag + u32(len(body)) + body + (b"\0" if len(body) % 2 else b"")


def wav(chunks, riff_size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + u32(len(body) if riff_size is None else riff_size) + body


def wav8(n, seed=1):
    return wav([fmt_chunk(8), chunk(b"data", noise(n, seed))])


def wav16(n, seed=2):
    return wav([fmt_chunk(16), chunk(b"data", noise(2 * n, seed))])


# ---- VOC -----------------------------------------------------------------------

VOC_HEAD = b"Creative Voice File\x1a" + u16(26) + b"\x0a\x01" + b"\x29\x11"


def voc1(samples, tc=0x9C, pack=0):
    """A sound block (type 1): time constant, packing, samples."""
    return b"\x01" + u24(len(samples) + 2) + bytes([tc, pack]) + samples


def voc2(samples):
    """A continuation block (type 2)."""
    return b"\x02" + u24(len(samples)) + samples


def voc8(tc16=0xD2C0, pack=0, mode=0):
    """An extended block (type 8) describing the next sound block."""
    return b"\x08" + u24(4) + u16(tc16) + bytes([pack, mode])


def voc(*blocks, end=b"\x00"):
    return VOC_HEAD + b"".join(blocks) + end


# ---- BMP -----------------------------------------------------------------------


def grey_table(entry=4):
    """The identity grey ramp of 256 entries, of 4 bytes (or 3 for a 12-byte header)."""
    return b"".join(bytes([i, i, i]) + (b"\0" if entry == 4 else b"") for i in range(256))


def ramp_table():
    """256 distinct colours that are no grey ramp."""
    return b"".join(bytes([(i * 37) % 256, (i * 91) % 256, i, 0]) for i in range(256))


def random_table(rng):
    """256 colours drawn from rng (a random.Random)."""
    return b"".join(bytes([rng.randrange(256) for _ in range(3)]) + b"\0" for _ in range(256))


def bmp_headers(width, height, bits, header, offset, image_size, compression=0, planes=1,
                used=0):
    """File header and info header (12, 40 or a longer size padded with zeros)."""
    if header == 12:
        info = u32(12) + u16(width) + u16(height) + u16(planes) + u16(bits)
    else:
        info = (u32(header) + u32(width) + u32(height) + u16(planes) + u16(bits) +
                u32(compression) + u32(image_size) + u32(2835) + u32(2835) + u32(used) + u32(0))
        info += b"\0" * (header - 40)
    return info


def bmp(width, height, bits=24, header=40, table=None, offset=None, pixels=None,
        compression=0, planes=1, used=0, seed=50):
    """A whole bitmap as bytes; the colour table and the pixels are noise unless given."""
    entry = 3 if header == 12 else 4
    if table is None:
        table = b""
        if bits == 8:
            for i in range(256):
                c = noise(3, seed + i)
                table += c + (b"\0" if entry == 4 else b"")
    row = width * bits // 8
    stride = (row + 3) & ~3
    rows = abs(height)
    if pixels is None:
        pixels = noise(stride * rows, seed)
    if offset is None:
        offset = 14 + header + len(table)
    body = bmp_headers(width, height, bits, header, offset, len(pixels), compression, planes,
                       used) + table
    return b"BM" + u32(14 + len(body) + len(pixels)) + u32(0) + u32(offset) + body + pixels


# ---- large carriers, written in pieces --------------------------------------------


class Fill:
    """Noise for a large carrier. With a seed: that seed's stream (whole, or
    repeat=True: its first MiB over and over); without: one MiB of system
    randomness over and over."""

    PIECE = 1 << 20

    def __init__(self, seed=None, repeat=False):
        self.rng = random.Random(seed) if seed is not None else None
        self.block = None
        if self.rng is None:
            self.block = os.urandom(self.PIECE)
        elif repeat:
            self.block = self.rng.randbytes(self.PIECE)
        self.at = 0

    def write(self, f, n):
        if self.block is None:
            f.write(self.rng.randbytes(n))
            return
        while n > 0:
            k = min(n, len(self.block) - self.at)
            f.write(self.block[self.at:self.at + k])
            self.at = (self.at + k) % len(self.block)
            n -= k


def write_wav(f, nbytes, fill, bits=16, channels=2, rate=44100):
    """PCM WAV with one data chunk of nbytes bytes of samples."""
    width = 2 if bits > 8 else 1
    f.write(b"RIFF" + u32(36 + nbytes) + b"WAVE")
    f.write(fmt_chunk(bits, channels, rate))
    f.write(b"data" + u32(nbytes))
    fill.write(f, nbytes)
    return nbytes // width


def write_voc(f, nbytes, fill, tc=0x9C, block_max=None):
    """VOC of nbytes 8-bit samples: a sound block, then continuation blocks, each
    of at most block_max samples (default: as many as a 24-bit size allows)."""
    f.write(VOC_HEAD)
    left, first = nbytes, True
    while left > 0:
        most = block_max or ((1 << 24) - 3 if first else (1 << 24) - 1)
        n = min(left, most)
        if first:
            f.write(b"\x01" + u24(n + 2) + bytes([tc, 0]))
        else:
            f.write(b"\x02" + u24(n))
        fill.write(f, n)
        left -= n
        first = False
    f.write(b"\0")
    return nbytes


def write_bmp(f, width, height, fill, bits=24, table=b""):
    """Windows 3 bitmap, bottom-up rows of noise padded with zero bytes."""
    row = width * bits // 8
    stride = (row + 3) & ~3
    offset = 54 + len(table)
    f.write(b"BM" + u32(offset + stride * height) + u32(0) + u32(offset))
    f.write(bmp_headers(width, height, bits, 40, offset, stride * height))
    f.write(table)
    pad = bytes(stride - row)
    for _ in range(height):
        fill.write(f, row)
        f.write(pad)
    return row * height


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kind", choices=("wav", "voc", "bmp", "noise"))
    ap.add_argument("path")
    ap.add_argument("--mib", type=int, help="MiB of samples (wav, voc)")
    ap.add_argument("--bytes", type=int, help="bytes of samples (wav, voc), instead of --mib")
    ap.add_argument("--bits", type=int, help="bits per sample (wav: 16; bmp: 24)")
    ap.add_argument("--channels", type=int, default=2)
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--tc", type=lambda s: int(s, 0), default=0x9C, help="VOC time constant")
    ap.add_argument("--block-max", type=int, help="most samples in one VOC block")
    ap.add_argument("--width", type=int)
    ap.add_argument("--height", type=int)
    ap.add_argument("--palette", choices=("grey", "ramp", "random"), default="grey",
                    help="colour table of an 8-bit bitmap")
    ap.add_argument("--seed", type=int, help="contents from this seed's stream")
    ap.add_argument("--repeat", action="store_true", help="repeat the first MiB of the stream")
    a = ap.parse_args()
    fill = Fill(a.seed, a.repeat)
    nbytes = a.bytes if a.bytes is not None else (a.mib or 0) << 20
    if a.kind == "noise":
        if a.path == "-":
            fill.write(sys.stdout.buffer, nbytes)
        else:
            with open(a.path, "wb") as f:
                fill.write(f, nbytes)
        return 0
    with open(a.path, "wb") as f:
        if a.kind == "wav":
            samples = write_wav(f, nbytes, fill, a.bits or 16, a.channels, a.rate)
        elif a.kind == "voc":
            samples = write_voc(f, nbytes, fill, a.tc, a.block_max)
        else:
            bits = a.bits or 24
            table = b""
            if bits == 8:
                table = {"grey": grey_table, "ramp": ramp_table,
                         "random": lambda: random_table(fill.rng or random.Random())}[a.palette]()
            samples = write_bmp(f, a.width, a.height, fill, bits, table)
    print(samples)
    return 0


if __name__ == "__main__":
    sys.exit(main())
