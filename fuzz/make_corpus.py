#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds of the format targets (wav, voc, bmp) are small valid files of every kind
and malformed files of the kinds the tests check, each wrapped in the input
layout of tests/support/fuzz_cases.h: a switch byte, a payload length, the media
file and the payload. With --nimbrook PATH the script also adds files that hold
hidden data (made by that binary), so that extraction seeds get past the length
prefix.

Usage: fuzz/make_corpus.py [--nimbrook build/default/nimbrook]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from media import (VOC_HEAD, bmp, chunk, fmt_chunk, grey_table, noise, patch, u16, u24,  # noqa: E402
                   u32, voc, voc1, voc2, voc8, wav, wav8, wav16)

# switch byte: bits 0-1 mode (0 info, 1 extract, 2 hide), bits 2-3 (1 -q, 2 -v),
# bit 4 -nf, bit 5 -nc, bits 6-7 (1 -u, 2 -nu)
INFO, EXTRACT, HIDE = 0, 1, 2
QUIET, VERBOSE = 1 << 2, 2 << 2


def wav_seeds():
    good = {
        "wav8": wav8(200),
        "wav8-odd": wav8(151),
        "wav16": wav16(300),
        "wav16-stereo": wav([fmt_chunk(16, 2), chunk(b"data", noise(800, 3))]),
        "wav12": wav([fmt_chunk(12), chunk(b"data", noise(400, 4))]),
        "wav8-chunks": wav([chunk(b"LIST", b"INFOxx"), fmt_chunk(8), chunk(b"data", noise(65, 5)),
                            chunk(b"JUNK", b"abc"), chunk(b"data", noise(90, 6))]),
        "wav16-trailer": wav16(100) + b"trailing bytes",
        "wav8-data-first": wav([chunk(b"data", noise(20, 7)), fmt_chunk(8), chunk(b"data", noise(80, 8))]),
    }
    base8 = wav8(8)
    malformed = {
        # empty and cut headers
        "only-r": b"R",
        "cut-at-40": wav8(20)[:40],
        "rifx-tag": b"RIFX" + wav8(20)[4:],
        # RIFF size overflows, larger than the file
        "riff-size-ffffffff": patch(wav8(20), 4, b"\xff\xff\xff\xff"),
        "riff-size-7ffffff8": patch(wav8(20), 4, b"\xf8\xff\xff\x7f"),
        "riff-size-beyond-file": patch(wav8(20), 4, b"\x00\x00\x10\x00"),
        # walk that stands still or goes back
        "junk-standing-still": patch(base8 + b"JUNK" + b"\xf7\xff\xff\xff", 4, u32(len(base8) + 8 - 8)),
        "junk-stepping-back": wav([fmt_chunk(8), b"JUNK" + u32(0), b"JUNK" + b"\xef\xff\xff\xff", chunk(b"data", noise(8, 9))]),
        # data chunk larger than the file
        "data-size-near-2g": patch(wav8(100), 40, b"\xfe\xff\xff\x7f"),
        "data-cut-short": patch(patch(wav8(1500), 40, u32(20000)), 4, u32(36 + 1500)),
        # fmt chunk too short, its bits field inside the samples
        "fmt-of-2-bytes": wav([b"fmt " + u32(2) + u16(1), b"data" + u32(16) + b"\0\0\0\0\x0c\0" + noise(10, 10)]),
        # odd header values
        "float-samples": patch(wav8(20), 20, u16(3)),
        "bits-24": patch(wav8(20), 34, u16(24)),
        "bits-0": patch(wav8(20), 34, u16(0)),
        "zero-channels-rate-align": patch(patch(patch(wav8(20), 22, u16(0)), 24, u32(0)), 32, u16(0)),
        "bits-12-in-16-bit-file": patch(wav16(40), 34, u16(12)),
        "data-size-2-30": patch(wav16(40), 40, u32(0x40000000)),
    }
    # a backward step puts a data block over the headers
    back = bytearray(wav8(8))
    back += b"JUNK" + b"\xdb\xff\xff\xff"
    back[24:28] = b"data"
    back[28:32] = u32(8)
    back[44:52] = b"\x00\x00\x10\x00\x80\x80\x80\x80"
    back[4:8] = u32(0x34)
    malformed["step-back-onto-headers"] = bytes(back)
    # a data size that is negative as a signed count
    minus7 = bytearray(wav([fmt_chunk(8), chunk(b"data", noise(15, 11))]) + b"data" + b"\xf9\xff\xff\xff")
    minus7[4:8] = u32(54)
    malformed["data-size-minus-7"] = bytes(minus7)
    # a 16-bit file of 9 samples
    malformed["wav16-nine-samples"] = wav16(9)
    return good, malformed


# ---- VOC --------------------------------------------------------------------

def voc_seeds():
    good = {
        "voc1": voc(voc1(noise(120, 20))),
        "voc1-2": voc(voc1(noise(60, 21)), voc2(noise(70, 22))),
        "voc8-1": voc(voc8(), voc1(noise(100, 23))),
        "voc8-1-stereo": voc(voc8(mode=1), voc1(noise(100, 24))),
        "voc-text-9": voc(b"\x05" + u24(6) + b"hello\0", voc1(noise(50, 25)),
                          b"\x09" + u24(16) + u32(11025) + b"\x08\x01\0\0\0\0\0\0" + noise(4, 26),
                          voc2(noise(30, 27))),
        "voc8-2": voc(voc8(), voc2(noise(40, 28))),
        "voc8-8-1": voc(voc8(), voc8(0xFFFF, mode=1), voc1(noise(40, 29))),
        "voc-version": patch(voc(voc1(noise(30, 30))), 22, b"\x14\x01"),
    }
    malformed = {
        "only-creati": b"C" + b"reati",
        "no-terminator": voc(voc1(noise(40, 31)), end=b""),
        "block-size-ffffff": (VOC_HEAD + b"\x01\xff\xff\xff" + b"\x9c\x00" + noise(28, 32))[:60],
        "first-block-at-ffff": patch(voc(voc1(noise(20, 33))), 20, b"\xff\xff"),
        "second-block-size-0": VOC_HEAD + b"\x01" + u24(12) + b"\x9c\x00" + noise(10, 34) + b"\x01\x00\x00\x00" + b"\x00\x00",
        "second-block-size-1": VOC_HEAD + b"\x01" + u24(12) + b"\x9c\x00" + noise(10, 35) + b"\x01\x01\x00\x00" + b"\x00\x00",
        "time-constant-ff": voc(voc1(noise(20, 36), tc=0xFF)),
        "extended-time-constant-ffff": voc(voc8(0xFFFF, mode=1), voc1(noise(20, 37))),
        "packed-sound": voc(voc1(noise(20, 38), pack=1)),
        "packed-extended": voc(voc8(pack=1), voc1(noise(20, 39))),
        "sound-block-without-samples": voc(b"\x01" + u24(2) + b"\x9c\x00", voc1(noise(20, 40))),
        "empty-continuation": voc(voc2(b""), voc1(noise(20, 41))),
        "first-block-inside-header": patch(voc(voc1(noise(20, 42))), 20, u16(4)),
    }
    return good, malformed


# ---- BMP --------------------------------------------------------------------

def bmp_seeds():
    good = {
        "bmp24-4x4": bmp(4, 4),
        "bmp24-3x5": bmp(3, 5),
        "bmp24-1x7": bmp(1, 7),
        "bmp24-os2-1": bmp(5, 3, header=12),
        "bmp24-os2-2": bmp(6, 2, header=64),
        "bmp24-top-down": bmp(4, -3),
        "bmp8-grey": bmp(7, 4, bits=8, table=grey_table()),
        "bmp8-grey-os2": bmp(5, 4, bits=8, header=12, table=grey_table(3)),
        "bmp8-colour": bmp(8, 8, bits=8),
        "bmp8-colour-os2": bmp(8, 6, bits=8, header=12),
        "bmp8-colour-64": bmp(5, 5, bits=8, header=64),
    }
    base8 = bmp(64, 64, bits=8)
    short = bytearray(b"")
    for i in range(16):
        short += noise(3, 60 + i) + b"\0"
    malformed = {
        "bm-and-8-zeros": b"BM" + b"\0" * 8,
        "bitmap-array": b"BA" + bmp(4, 4)[2:],
        "info-header-108": patch(bmp(4, 4), 14, u32(108)),
        "info-header-124": patch(bmp(4, 4), 14, u32(124)),
        "top-down-2-rows": bmp(4, -2),
        "height-int-min": patch(bmp(4, 2), 22, b"\x00\x00\x00\x80"),
        "negative-width": patch(patch(bmp(4, 4), 18, b"\xff\xff\xff\xff"), 22, b"\x9c\xff\xff\xff"),
        "row-size-wraps": patch(bmp(4, 4), 18, b"\x56\x55\x55\x55"),
        "image-size-wraps": patch(patch(bmp(4, 4), 18, b"\x56\x55\x00\x00"), 22, b"\x00\x00\x01\x00"),
        "rows-cut-short": bmp(100, 1000, pixels=noise(300 * 10, 61)),
        "pixel-offset-0": patch(bmp(4, 4), 10, u32(0)),
        "pixel-offset-past-end": patch(bmp(4, 4), 10, u32(5000)),
        "short-colour-table": bmp(16, 16, bits=8, table=bytes(short), used=16,
                              pixels=bytes(x % 16 for x in noise(256, 62))),
        "short-colour-table-os2": bmp(8, 8, bits=8, header=12, table=bytes(short[:48]),
                                  pixels=bytes(x % 16 for x in noise(64, 63))),
        "compressed-rle": bmp(4, 4, bits=8, compression=1),
        "compressed-bitfields": bmp(4, 4, bits=16, compression=3),
        "bits-16": bmp(4, 4, bits=16),
        "bits-32": bmp(4, 4, bits=32),
        "bits-4": bmp(8, 4, bits=4),
        "planes-0": bmp(4, 4, planes=0),
        "width-0": patch(bmp(4, 4), 18, u32(0)),
        "colour-mapped-2x2": bmp(2, 2, bits=8),
        "colours-out-of-gamut": bmp(2, 1, bits=8, table=(b"\xff\x00\xff\0" + b"\xff\xcd\xff\0") + b"\0" * 1016,
                               pixels=b"\x00\x01\0\0"),
        "bmp8-grey-broken-once": bmp(4, 4, bits=8, table=patch(grey_table(), 400, b"\x07")),
    }
    del base8
    return good, malformed


# ---- inputs ------------------------------------------------------------------

def wrap(switches, media, payload=b""):
    return bytes([switches, len(payload)]) + media + payload


def format_inputs(good, malformed):
    out = {}
    payload = b"secret payload!"
    for name, media in good.items():
        out[name + "-info"] = wrap(INFO | VERBOSE, media)
        out[name + "-extract"] = wrap(EXTRACT | QUIET, media)
        out[name + "-hide"] = wrap(HIDE | VERBOSE, media, payload)
        out[name + "-hide-empty"] = wrap(HIDE | QUIET | 0x10, media)
    for name, media in malformed.items():
        out[name + "-hide"] = wrap(HIDE | VERBOSE, media, payload[:1])
        out[name + "-info"] = wrap(INFO | VERBOSE, media)
        out[name + "-extract"] = wrap(EXTRACT, media)
    return out


def hidden_inputs(good, nimbrook):
    """Extraction seeds whose media really holds a payload."""
    out = {}
    with tempfile.TemporaryDirectory() as d:
        for name, media in good.items():
            m = os.path.join(d, "m")
            p = os.path.join(d, "p")
            with open(m, "wb") as f:
                f.write(media)
            with open(p, "wb") as f:
                f.write(b"hi")
            run = subprocess.run([nimbrook, "-q", m, p], stderr=subprocess.DEVNULL)
            if run.returncode == 0:
                with open(m, "rb") as f:
                    out[name + "-holds-data"] = wrap(EXTRACT | VERBOSE, f.read())
    return out


def palette_inputs():
    # 0 switches, 1 payload length, 2 header kind, 3 width-1, 4 height-1, 5 table
    # entries (0 = 256), 6 flags; then table and pixels (generated past the end)
    out = {}
    for kind in range(4):
        for entries, flags in ((0, 0), (16, 2), (2, 0), (200, 3)):
            for switches in (HIDE | QUIET, HIDE | VERBOSE | 0x40, HIDE | 0x80 | 0x20):
                name = "k%d-e%d-f%d-s%02x" % (kind, entries, flags, switches)
                head = bytes([switches, 12, kind, 7, 5, entries, flags])
                out[name] = head + noise(64, kind * 7 + entries) + b"payload-tail"
    out["tiny-empty"] = bytes([HIDE, 0, 1, 0, 0, 0, 0])
    # wide pictures: rows longer than a chunk of samples
    for kind, width, entries in ((1, 230, 0), (0, 255, 2), (2, 214, 16)):
        out["wide-k%d-w%d-e%d" % (kind, width, entries)] = (
            bytes([HIDE | QUIET, 40, kind, width, 3, entries, 4]) + noise(96, width) + b"x" * 40)
    return out


def roundtrip_inputs():
    # 0 kind, 1..3 layout, 4 payload share (255 = one past capacity), 5 switches
    # (bit 0: -p, bit 1: -m), 6..9 seed, 10 large carrier from 224 up
    out = {}
    for kind in range(12):
        for share in (1, 254):
            out["kind%02d-match-share%03d" % (kind, share)] = bytes(
                [kind, kind * 53 % 256, 30, 7, share, QUIET | 2, 5, 6, 7, kind, 0])
        out["kind%02d-match-large" % kind] = bytes([kind, kind * 53 % 256, 250, 3, 254, QUIET | 2,
                                                    8, 7, 6, kind, 240])
        for share in (0, 1, 127, 254, 255):
            out["kind%02d-share%03d" % (kind, share)] = bytes([kind, kind * 37 % 256, 20, 9, share,
                                                              QUIET | (kind % 4) << 6, 1, 2, 3, kind, 0])
        out["kind%02d-large" % kind] = bytes([kind, kind * 37 % 256, 250, 3, 200, QUIET, 4, 3, 2, kind, 240])
    return out


def png_chunk(kind, data):
    body = kind + data
    return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")


def png_picture(colour, depth, width, height, seed, extra=b"", interlace=0):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = width * channels * depth // 8
    pixels = noise(row * height, seed)
    if colour == 3:
        pixels = bytes(v % 9 for v in pixels)
    raw = b"".join(b"\0" + pixels[y * row:(y + 1) * row] for y in range(height))
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([depth, colour, 0, 0, interlace])
    plte = png_chunk(b"PLTE", noise(27, seed + 1)) if colour == 3 else b""
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra + plte +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"tEXt", b"a\0b") + png_chunk(b"IEND", b""))


def png_inputs(nimbrook=None):
    # 0 switches, 1 payload length, 2 flags (bit 0: CRCs made right, bit 1: -m),
    # then the picture after its signature, then the payload
    good = {}
    for colour, depth in ((0, 8), (0, 16), (2, 8), (2, 16), (3, 8), (4, 8), (4, 16), (6, 8), (6, 16)):
        good["c%d-d%d" % (colour, depth)] = png_picture(colour, depth, 7, 5, colour * 3 + depth)
    good["wide-rgb"] = png_picture(2, 8, 400, 2, 9)
    malformed = {
        "depth4": png_picture(0, 4, 8, 4, 1),
        "interlaced": png_picture(2, 8, 5, 5, 2, interlace=1),
        "trns-key": png_picture(2, 8, 5, 5, 3, png_chunk(b"tRNS", bytes(6))),
        "unsafe-chunk": png_picture(2, 8, 5, 5, 4, png_chunk(b"prVT", b"x")),
        "animated": png_picture(2, 8, 5, 5, 5, png_chunk(b"acTL", bytes(8))),
    }
    out = {}
    payload = b"secret payload!"
    for name, media in list(good.items()) + list(malformed.items()):
        body = media[8:]
        out[name + "-info"] = bytes([INFO | VERBOSE, 0, 1]) + body
        out[name + "-extract"] = bytes([EXTRACT | QUIET, 0, 1]) + body
        out[name + "-hide"] = bytes([HIDE | VERBOSE, len(payload), 1]) + body + payload
        out[name + "-hide-m"] = bytes([HIDE | QUIET, 3, 3]) + body + payload[:3]
    if nimbrook:
        with tempfile.TemporaryDirectory() as d:
            for name, media in good.items():
                m, p = os.path.join(d, "m.png"), os.path.join(d, "p")
                with open(m, "wb") as f:
                    f.write(media)
                with open(p, "wb") as f:
                    f.write(b"hi")
                if subprocess.run([nimbrook, "-q", m, p], stderr=subprocess.DEVNULL).returncode == 0:
                    with open(m, "rb") as f:
                        out[name + "-holds-data"] = bytes([EXTRACT | VERBOSE, 0, 1]) + f.read()[8:]
    return out


def write_dir(target, inputs):
    d = os.path.join(OUT, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in sorted(inputs.items()):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    print("%-10s %4d seeds" % (target, len(inputs)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nimbrook", help="built binary, for seeds that hold hidden data")
    args = ap.parse_args()
    for target, seeds in (("wav", wav_seeds), ("voc", voc_seeds), ("bmp", bmp_seeds)):
        good, malformed = seeds()
        inputs = format_inputs(good, malformed)
        if args.nimbrook:
            inputs.update(hidden_inputs(good, args.nimbrook))
        write_dir(target, inputs)
    write_dir("palette", palette_inputs())
    write_dir("roundtrip", roundtrip_inputs())
    write_dir("png", png_inputs(args.nimbrook))
    return 0


if __name__ == "__main__":
    sys.exit(main())
