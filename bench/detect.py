#!/usr/bin/python3
"""Detectability of low-bit changes: the classic statistical detectors, run on
the samples of a 24-bit or grey bitmap or a WAV file, per colour channel or
sound channel, and the distortion a hide caused.

    bench/detect.py MEDIA [COVER]

prints, per channel and as a mean: RS analysis (groups of four, mask 0110 and
its negative), sample pair analysis and the chi-square attack on pairs of
values (p of embedding), and the same chi-square on groups of four values for
two changed bits. RS and pair analysis estimate the share of samples whose
lowest bit was replaced: about 0 for an untouched file, about 1 when every
lowest bit was replaced. With COVER, also PSNR (pictures) or SNR (sound) and
the mean CIE76 colour difference of the pictures' pixels.

    bench/detect.py --self-check MEDIA ...

runs the detectors on each file and on a copy whose every lowest bit (and, for
the groups of four, every two lowest bits) was replaced by random bits: the
first should read near 0, the second near 1.

Needs numpy (Debian python3-numpy). Imported by bench/concealment.py.
"""
import math
import struct
import sys

import numpy as np


# ---- reading media -------------------------------------------------------------

class Media:
    """Samples of one file: channels as 2-D arrays (rows of samples, a sound is
    one row), their value range, and whether they are colour bytes."""

    def __init__(self, kind, channels, names, low, high, width=0, height=0):
        self.kind = kind          # "rgb", "grey" or "sound"
        self.channels = channels  # list of 2-D int64 arrays
        self.names = names
        self.low, self.high = low, high
        self.width, self.height = width, height


def read_bmp(data):
    offset, = struct.unpack_from("<I", data, 10)
    header, = struct.unpack_from("<I", data, 14)
    if header == 12:
        width, height, _, bits = struct.unpack_from("<HHHH", data, 18)
        height = height if height < 0x8000 else height - 0x10000
    else:
        width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    rows = abs(height)
    if bits == 24:
        stride = (3 * width + 3) // 4 * 4
        px = np.frombuffer(data, np.uint8, stride * rows, offset).reshape(rows, stride)
        px = px[:, :3 * width].reshape(rows, width, 3).astype(np.int64)
        if height > 0:
            px = px[::-1]  # top row first
        return Media("rgb", [px[:, :, 0], px[:, :, 1], px[:, :, 2]], ["blue", "green", "red"],
                     0, 255, width, rows)
    if bits == 8:
        stride = (width + 3) // 4 * 4
        px = np.frombuffer(data, np.uint8, stride * rows, offset).reshape(rows, stride)
        px = px[:, :width].astype(np.int64)
        if height > 0:
            px = px[::-1]
        return Media("grey", [px], ["grey"], 0, 255, width, rows)
    raise ValueError("only 24-bit and 8-bit grey bitmaps are measured")


def read_wav(data):
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body, 0)
        elif tag == b"data" and fmt is not None and samples is None:
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError("no fmt or data chunk")
    channels, bits = fmt[1], fmt[5]
    if bits == 8:
        x = np.frombuffer(samples, np.uint8).astype(np.int64)
        low, high = 0, 255
    else:
        x = np.frombuffer(samples[:len(samples) // 2 * 2], "<i2").astype(np.int64)
        low, high = -32768, 32767
    x = x[:len(x) // channels * channels].reshape(-1, channels)
    return Media("sound", [x[:, c].reshape(1, -1) for c in range(channels)],
                 ["channel %d" % c for c in range(channels)], low, high)


def read_media(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"BM":
        return read_bmp(data)
    if data[:4] == b"RIFF":
        return read_wav(data)
    raise ValueError("%s: not a bitmap or WAV file" % path)


# ---- chi-square attack ---------------------------------------------------------

def chi2_survival(stat, dof):
    """1 - CDF of chi-square with dof degrees of freedom at stat: the upper
    regularised incomplete gamma function Q(dof/2, stat/2)."""
    if dof <= 0:
        return float("nan")
    a, x = dof / 2.0, stat / 2.0
    if x <= 0:
        return 1.0
    lg = math.lgamma(a)
    if x < a + 1:  # series for the lower function
        term = total = 1.0 / a
        n = a
        for _ in range(100000):
            n += 1
            term *= x / n
            total += term
            if abs(term) < abs(total) * 1e-15:
                break
        return max(0.0, 1.0 - total * math.exp(-x + a * math.log(x) - lg))
    # continued fraction for the upper function (modified Lentz)
    tiny = 1e-300
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < 1e-15:
            break
    return min(1.0, math.exp(-x + a * math.log(x) - lg) * h)


def chi_square(x, low, group=2):
    """p of embedding from the histogram. Pairs (group 2): for each pair of
    values 2k, 2k+1 with mean count e of at least 5, (h[2k] - e)^2 / e, with
    pairs - 1 degrees of freedom. Groups of four (4k..4k+3, for two changed
    bits): the first three counts of each group against the group's mean, 3
    degrees of freedom per group. Random low bits make the counts of a group
    equal up to sampling noise, which these sums hold well below their
    degrees of freedom (p near 1); a natural histogram puts them far above
    (p near 0)."""
    h = np.bincount((x.ravel() - low).astype(np.int64))
    h = np.concatenate([h, np.zeros((-len(h)) % group, np.int64)]).reshape(-1, group)
    h = h.astype(np.float64)
    e = h.mean(axis=1)
    keep = e >= 5
    kept = int(keep.sum())
    if kept < 2:
        return float("nan")
    stat = (((h[keep, :group - 1] - e[keep, None]) ** 2) / e[keep, None]).sum()
    dof = kept - 1 if group == 2 else 3 * kept
    return chi2_survival(stat, dof)


# ---- RS analysis ---------------------------------------------------------------

def rs_counts(x):
    """Shares R_M, S_M, R_-M, S_-M of the groups of four consecutive samples
    (each row cut into groups) under the mask 0110."""
    w = x.shape[1] // 4 * 4
    g = x[:, :w].reshape(-1, 4)

    def smooth(v):
        return np.abs(np.diff(v, axis=1)).sum(axis=1)

    f0 = smooth(g)
    pos = g.copy()
    pos[:, 1:3] ^= 1
    neg = g.copy()
    neg[:, 1:3] = ((neg[:, 1:3] + 1) ^ 1) - 1
    fp, fn = smooth(pos), smooth(neg)
    n = float(len(g))
    return ((fp > f0).sum() / n, (fp < f0).sum() / n, (fn > f0).sum() / n, (fn < f0).sum() / n)


def rs_estimate(x):
    r_m, s_m, r_n, s_n = rs_counts(x)
    r_m1, s_m1, r_n1, s_n1 = rs_counts(x ^ 1)
    d0, e0 = r_m - s_m, r_n - s_n
    d1, e1 = r_m1 - s_m1, r_n1 - s_n1
    # 2(d1 + d0) z^2 + (e0 - e1 - d1 - 3 d0) z + (d0 - e0) = 0 with
    # z = p / (2(p - 1)), multiplied out by 4(p - 1)^2 to stay finite near p = 1.
    a2, b2, c2 = 2 * (d1 + d0), e0 - e1 - d1 - 3 * d0, d0 - e0
    a, b, c = a2 + 2 * b2 + 4 * c2, -2 * b2 - 8 * c2, 4 * c2
    roots = solve_quadratic(a, b, c)
    if not roots:
        return float("nan")

    def z_of(p):
        return abs(p) / (2 * abs(p - 1)) if p != 1 else float("inf")

    return min(roots, key=z_of)


def solve_quadratic(a, b, c):
    if abs(a) < 1e-12:
        return [-c / b] if abs(b) > 1e-12 else []
    disc = b * b - 4 * a * c
    if disc < 0:
        return [-b / (2 * a)]
    s = math.sqrt(disc)
    return [(-b - s) / (2 * a), (-b + s) / (2 * a)]


# ---- sample pair analysis ------------------------------------------------------

def spa_estimate(x):
    """Pairs of horizontally adjacent samples (consecutive ones in a sound)."""
    u = x[:, :-1].ravel()
    v = x[:, 1:].ravel()
    even = (v & 1) == 0
    X = int(((even & (u < v)) | (~even & (u > v))).sum())
    Y = int(((even & (u > v)) | (~even & (u < v))).sum())
    Z = int((u == v).sum())
    W = int(((u != v) & ((u >> 1) == (v >> 1))).sum())
    P = len(u)
    roots = solve_quadratic((W + Z) / 2.0, 2.0 * X - P, float(Y - X))
    if not roots:
        return float("nan")
    return min(roots)


# ---- distortion ----------------------------------------------------------------

def srgb_to_lab(rgb):
    c = rgb.astype(np.float64) / 255.0
    c = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    m = np.array([[0.4124564, 0.3575761, 0.1804375],
                  [0.2126729, 0.7151522, 0.0721750],
                  [0.0193339, 0.1191920, 0.9503041]])
    xyz = c @ m.T / np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]),
                     200 * (f[..., 1] - f[..., 2])], axis=-1)


def rgb_of(media):
    if media.kind == "rgb":
        b, g, r = media.channels
        return np.stack([r, g, b], axis=-1)
    grey = media.channels[0]
    return np.stack([grey, grey, grey], axis=-1)


def distortion(media, cover):
    """(PSNR or SNR in dB, mean CIE76 delta E or None)."""
    x = np.concatenate([c.ravel() for c in cover.channels]).astype(np.float64)
    y = np.concatenate([c.ravel() for c in media.channels]).astype(np.float64)
    err = ((x - y) ** 2).sum()
    if media.kind == "sound":
        centre = 128.0 if cover.low == 0 else 0.0
        signal = ((x - centre) ** 2).sum()
        snr = float("inf") if err == 0 else 10 * math.log10(signal / err)
        return snr, None
    mse = err / len(x)
    psnr = float("inf") if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    de = np.sqrt(((srgb_to_lab(rgb_of(media)) - srgb_to_lab(rgb_of(cover))) ** 2).sum(axis=-1))
    return psnr, float(de.mean())


# ---- reports -------------------------------------------------------------------

DETECTORS = ("rs", "spa", "chi2", "chi2x4")


def detect_channel(x, low):
    return {"rs": rs_estimate(x), "spa": spa_estimate(x), "chi2": chi_square(x, low, 2),
            "chi2x4": chi_square(x, low, 4)}


def detect(media):
    """Per channel, and the mean over the channels under "mean"."""
    per = [detect_channel(c, media.low) for c in media.channels]
    mean = {k: float(np.mean([p[k] for p in per])) for k in DETECTORS}
    return per, mean


def replaced(media, bits, rng):
    """A copy whose lowest bits bits of every sample are random."""
    mask = (1 << bits) - 1
    out = []
    for c in media.channels:
        r = rng.integers(0, 1 << bits, size=c.shape)
        out.append((c & ~mask) | r)
    return Media(media.kind, out, media.names, media.low, media.high, media.width, media.height)


def show(label, media, cover=None):
    per, mean = detect(media)
    print("%s" % label)
    print("  %-10s %8s %8s %8s %8s" % ("channel", "RS", "SPA", "chi2", "chi2x4"))
    for name, p in zip(media.names, per):
        print("  %-10s %8.3f %8.3f %8.3f %8.3f" % ((name,) + tuple(p[k] for k in DETECTORS)))
    print("  %-10s %8.3f %8.3f %8.3f %8.3f" % (("mean",) + tuple(mean[k] for k in DETECTORS)))
    if cover is not None:
        q, de = distortion(media, cover)
        what = "SNR" if media.kind == "sound" else "PSNR"
        print("  %s %.1f dB%s" % (what, q, "" if de is None else ", mean delta E %.3f" % de))


def main(argv):
    if len(argv) >= 2 and argv[0] == "--self-check":
        rng = np.random.default_rng(1)
        for path in argv[1:]:
            m = read_media(path)
            show("%s: as it is" % path, m)
            show("%s: every lowest bit replaced" % path, replaced(m, 1, rng))
            show("%s: every two lowest bits replaced" % path, replaced(m, 2, rng))
        return 0
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    media = read_media(argv[0])
    show(argv[0], media, read_media(argv[1]) if len(argv) == 2 else None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
