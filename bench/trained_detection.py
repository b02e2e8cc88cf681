#!/usr/bin/python3
"""How well a trained detector tells covers from hides: P_E of the ensemble
of bench/steganalysis.py on photograph patches (bench/photo_patches.py),
for the program's own hides and for simulated reference senders.

    bench/trained_detection.py [--bin BIN] [--dir DIR] [--jobs N] [--splits N]
                               [--split photograph|pair]
                               [--patches N] [--redo ROW ...] [--skip ROW ...]
                               [--only grey|colour ...] [--costs NAME[#k] ...]
                               [--heights H[#k] ...] [--sim SIM]

Settings: grey patches at 0.1 and 0.2 bits per pixel, colour patches at 0.1
bits per colour sample (0.3 per pixel). Rows:

- replacement: the program's plain hide (BIN FILE PAYLOAD), run through a
  bitmap of the patch;
- m: the same with -m;
- bound: simulated +-1 at the coding bound: every sample changes with the
  probability b of H(b) = payload per sample (H the binary entropy), up or
  down at random (inwards at 0 and 255);
- hill: simulated content-adaptive sender: the payload-limited sender's
  change probabilities p_i = e^(-l c_i) / (1 + e^(-l c_i)) with HILL costs c_i,
  l chosen so that the entropy of the changes is the payload, changes drawn at
  random, +-1 as above; for colour patches channel by channel. A binary
  sender, as one carrying bit per sample is;
- hill3: the same sender with ternary changes, +1 and -1 each carrying
  (p_i = e^(-l c_i) / (1 + 2 e^(-l c_i)) each way): fewer changes for the
  same payload, the reference of published figures;
- p: the program's hide with -p (NIMBROOK_PASSPHRASE set);
- cost-NAME, only with --costs NAME: the hill row's sender with a variant of
  the costs (COST_VARIANTS: other sizes of the averages, other residuals or
  the mean or least of several residuals' textures, a power of the cost,
  costs from the residual's local variance (flat or Gaussian weights, of one
  residual or two, other floors and powers, mixed with HILL's), a
  model-based sender, textures that see the other channels), drawn with the
  hill row's random numbers so that the rows compare pair by pair;
  cost-NAME#k draws another set (k = 1, 2, ...). With the subspace
  dimension searched, P_E moves by up to 0.02
  between rows that differ only in their draws, mostly through the dimension
  the search picks, so a variant counts only against several sets;
- cost-steered-binary, cost-steered-ternary: a simulated sender with the
  costs of going up and down that the program gives (grey: 1 / (mean over
  9 x 9 of (k/4)^2 + 0.01); colour: the texture that sees the other channels,
  with the lean towards them; infinite where the 3 x 3 neighbourhood is flat
  and past the range) and a perfect code, in the program's 4 steered passes:
  the samples cut into 4 disjoint random quarters, each carrying a quarter of
  the payload with its own l, and before each later pass the cost of going up
  divided by 9 where the changes so far next to the sample (its 4
  neighbouring pixels; in colour also its pixel's other channels) sum to more
  than 0, of going down where they sum to less. Binary: one carrying bit per
  sample, p = e^(-l r) / (1 + e^(-l r)) with r the cheaper direction's cost,
  the change going that way (a coin on ties), as -p does; ternary: +1 and -1
  carry different symbols, p+- = e^(-l r+-) / (1 + e^(-l r+) + e^(-l r-)).
  cost-flat-binary and cost-flat-ternary are the same senders in one
  unsteered pass; cost-keyed-binary and cost-keyed-ternary code what -p
  codes on the patch (keyed_stages: the sealed payload in the 4 passes, the
  sealed header with the first, the salt last and unsteered; the quarters
  random). Variants of the keyed sender: -late codes the header and the salt
  after the passes, steered; -spread spreads the same bits over all samples
  in 4 random quarters; -nochunk leaves out the chunk's 16 bytes; -tiles cuts
  the passes from the layout's visiting order (tiles of R consecutive
  elements, round q at offset rho[q] of every tile), -shifted from the same
  order with a random shift of the offset per tile.
- stc-hH, only with --heights H (grey patches): the program's coding without
  its layout, nimbrook_stc_sim (--sim) on a bitmap of the patch: the engine's
  costs steered in 4 passes, a syndrome-trellis code of constraint height H
  (7: the engine's coder; others the exact coder of the simulator), samples in
  a random order, random message bits at the payload plus the 64 bytes -p
  adds to it (sealed header, salt, one chunk's tag) over all samples: 0.108
  and 0.208 bits per pixel (the fixed places of the salt and the header are
  not modelled). stc-hH#k runs it with another seed (order and message).

Training and test halves: with --split photograph (the default) every
photograph's patches go together to one half, so that the detector is tested
on pictures it has never seen a part of; with --split pair only each patch's
cover and hide stay together, and patches of one photograph fall on both
sides (the detector then also learns each photograph's own look, and reads
lower P_E). P_E is kept per split kind.

Every hide by the program is extracted again and compared with the payload.
Payloads are random bytes from fixed seeds, payload bytes = rate x samples / 8.
Features and P_E are kept in DIR (default /tmp/nimbrook-trained-detection): a
second run computes only what is missing and prints the whole table again;
--redo ROW recomputes a row (after the program changed, e.g. --redo p), --skip
ROW leaves one out, --only KIND keeps to grey or colour patches. Uses at most --jobs processes (default 4), one thread each.
Prints Markdown on standard output; progress goes to standard error.
"""
import argparse
import json
import os
import subprocess
import sys
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import multiprocessing  # noqa: E402

import numpy as np  # noqa: E402

import concealment  # noqa: E402
import detect  # noqa: E402
import photo_patches  # noqa: E402
import steganalysis  # noqa: E402

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTINGS = (("grey", 0.1), ("grey", 0.2), ("colour", 0.1))
ROWS = ("replacement", "m", "bound", "hill", "hill3", "p")
PROGRAM_ROWS = {"replacement": [], "m": ["-m"], "p": ["-p"]}
PASSPHRASE = "trained detector's passphrase"
FEATURE_SETS = {"grey": (("SPAM", ("SPAM",)), ("SPAM + rich", ("SPAM", "rich"))),
                "colour": (("SPAM", ("SPAM",)), ("SPAM + rich", ("SPAM", "rich")),
                           ("SPAM + inter-channel", ("SPAM", "cross")),
                           ("SPAM + rich + inter-channel", ("SPAM", "rich", "cross")))}


# ---- simulated senders ---------------------------------------------------------

def binary_entropy(p):
    p = np.clip(p, 1e-300, 1 - 1e-16)
    return -(p * np.log2(p) + (1 - p) * np.log2(1 - p))


def inverse_entropy(h):
    lo, hi = 0.0, 0.5
    for _ in range(60):
        mid = (lo + hi) / 2
        if binary_entropy(mid) < h:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


def plus_minus(x, change, rng):
    """x with +-1 where change is set, the direction at random, inwards at
    the ends of the range."""
    step = np.where(rng.integers(0, 2, x.shape) == 1, 1, -1)
    step = np.where(x == 0, 1, np.where(x == 255, -1, step))
    return (x.astype(np.int16) + np.where(change, step, 0)).astype(np.uint8)


def _box(a, k):
    """Mean over k x k windows, mirrored at the border, same size as a."""
    r = k // 2
    p = np.pad(a, r, mode="symmetric")
    c = np.cumsum(np.cumsum(p, axis=0), axis=1)
    c = np.pad(c, ((1, 0), (1, 0)))
    h, w = a.shape
    s = c[k:k + h, k:k + w] - c[:h, k:k + w] - c[k:k + h, :w] + c[:h, :w]
    return s / (k * k)


def hill_costs(x):
    """HILL: the 3 x 3 high-pass residual's magnitude, averaged over 3 x 3,
    inverted, and the cost averaged over 15 x 15."""
    xf = np.pad(x.astype(np.float64), 1, mode="symmetric")
    r = np.abs(steganalysis._conv(xf, steganalysis.KB))
    return _box(1.0 / (_box(r, 3) + 1e-10), 15)


# Variants of the content-adaptive costs, simulated as the hill row is (the
# payload-limited binary sender with a perfect code). Each texture is a
# residual's magnitude divided by the residual's step, so that textures of
# different kernels can be combined.
D_RIGHT = np.array([[0, 0, 0], [0, -1, 1], [0, 0, 0]], float)
D_DOWN = D_RIGHT.T.copy()
D_DIAG = np.array([[0, 0, 0], [0, -1, 0], [0, 0, 1]], float)
D_ANTI = np.array([[0, 0, 0], [0, -1, 0], [1, 0, 0]], float)
FIRST_ORDER = ((D_RIGHT, 1.0), (D_DOWN, 1.0), (D_DIAG, 1.0), (D_ANTI, 1.0))
KB4 = ((steganalysis.KB, 4.0),)
KV12 = ((steganalysis.KV, 12.0),)


def texture(x, kernel, step, small=3):
    """|kernel * x| / step averaged over small x small, mirrored at the border."""
    r = kernel.shape[0] // 2
    xf = np.pad(x.astype(np.float64), r, mode="symmetric")
    return _box(np.abs(steganalysis._conv(xf, kernel)) / step, small)


def adaptive_costs(x, kernels=((steganalysis.KB, 4.0),), combine="mean", small=3, large=15,
                   power=1.0, eps=1e-10):
    """HILL-style costs: the textures of one or more residuals (their mean or
    least), inverted, averaged over large x large, raised to power."""
    t = [texture(x, k, q, small) for k, q in kernels]
    t = t[0] if len(t) == 1 else (np.mean(t, axis=0) if combine == "mean" else np.min(t, axis=0))
    return _box(1.0 / (t + eps), large) ** power


def _gauss(a, window, sigma):
    """Weighted mean over window x window, the weights a Gaussian of the
    distance with the given sigma, mirrored at the border."""
    r = window // 2
    g = np.exp(-0.5 * (np.arange(-r, r + 1) / sigma) ** 2)
    g /= g.sum()
    p = np.pad(a, r, mode="symmetric")
    h, w = a.shape
    rows = sum(g[i] * p[i:i + h, :] for i in range(window))
    return sum(g[j] * rows[:, j:j + w] for j in range(window))


def local_variance(x, kernels=KB4, combine="mean", window=9, sigma=0.0):
    """The local variance s2 of one or more residuals (each divided by its
    step): the mean of the squares over window x window (Gaussian-weighted
    with sigma if given), of several residuals their mean, larger or smaller."""
    s = []
    for k, q in kernels:
        r = texture(x, k, q, 1)
        s.append(_gauss(r * r, window, sigma) if sigma else _box(r * r, window))
    if len(s) == 1:
        return s[0]
    return {"mean": np.mean, "max": np.max, "min": np.min}[combine](s, axis=0)


def variance_costs(x, window=9, floor=0.01, power=2.0, large=1, offset=0.0, hill=0.0, **var):
    """Costs 1 / s2^power, s2 the variance of the 3 x 3 square predictor's
    error over window x window (as variance_probabilities has it; other
    residuals and weights through local_variance), plus offset and floored,
    averaged over large x large; with hill h > 0 the weighted geometric mean
    HILL^h x (1 / s2^power)^(1 - h)."""
    s2 = local_variance(x, window=window, **var)
    c = _box(1.0 / np.maximum(s2 + offset, floor) ** power, large)
    if hill:
        h = hill_costs(x)
        c = np.exp(hill * np.log(h / h.mean())
                   + (1 - hill) * np.log(c / c.mean()))
    return c


def probabilities_for(probs, entropy, bits, steps):
    """probs(l) for the l whose changes' entropy is bits: probs falls with
    l, so l is bracketed by doubling and then halved steps times."""
    lo, hi = 0.0, 1.0
    while entropy(probs(hi)).sum() > bits:
        hi *= 2
    for _ in range(steps):
        mid = (lo + hi) / 2
        if entropy(probs(mid)).sum() > bits:
            lo = mid
        else:
            hi = mid
    return probs((lo + hi) / 2)


def variance_probabilities(x, bits, window=5, floor=0.01):
    """A model-based sender: each sample's residual (the 3 x 3 square
    predictor's error) is taken as Gaussian with the variance s2 of its
    window x window neighbourhood; the change probabilities p_i minimise the
    detectability sum p_i^2 / s2_i^2 for the payload, which gives
    p_i w_i c = ln((1 - p_i) / p_i) with w_i = 1 / s2_i^2 and c set by the
    payload (solved per sample by bisection)."""
    r = texture(x, steganalysis.KB, 4.0, 1)
    s2 = np.maximum(_box(r * r, window), floor)
    w = 1.0 / (s2 * s2)
    w = w / w.mean()

    # p from u = w c through a table of u(p) = ln((1 - p) / p) / p, which
    # falls from infinity at p = 0 to 0 at p = 1/2
    grid = np.concatenate([np.logspace(-15, np.log10(0.45), 3000),
                           np.linspace(0.45, 0.5, 200)[1:-1]])
    log_u = np.log(np.log((1 - grid) / grid) / grid)[::-1]
    log_p = np.log(grid)[::-1]

    def probs(c):
        return np.exp(np.interp(np.log(w * c), log_u, log_p, left=np.log(0.5), right=-40))

    return probabilities_for(probs, binary_entropy, bits, 40)


EDGES = tuple((np.rot90(steganalysis.KE, k).copy(), 4.0) for k in range(4))
def colour_textures(rgb):
    """Per channel the texture that sees the other channels: (2 |k_c| + |k_G -
    k_B| + |k_R - k_G|) / 4 of the 3 x 3 square residuals k, divided by its
    step."""
    k = [steganalysis._conv(np.pad(rgb[:, :, c].astype(np.float64), 1, mode="symmetric"),
                            steganalysis.KB) / 4.0 for c in range(3)]
    across = np.abs(k[1] - k[2]) + np.abs(k[0] - k[1])
    return [(2 * np.abs(k[c]) + across) / 4 for c in range(3)]


def colour_costs(rgb, variance=False, floor=0.01):
    """Costs of the three channels from colour_textures: HILL's averages
    (3 x 3, inverted, 15 x 15), or the inverse of the texture's mean square
    over 9 x 9."""
    if variance:
        return [1.0 / (_box(t * t, 9) + floor) for t in colour_textures(rgb)]
    return [_box(1.0 / (_box(t, 3) + 1e-10), 15) for t in colour_textures(rgb)]


def grey_direction_costs(x, window=9, eps=0.01):
    """The costs of going up and of going down by 1 that the program gives
    grey levels: 1 / (mean over window x window of (k / 4)^2 + eps), k the
    3 x 3 square residual (mirrored at the border), infinite both ways where
    the 3 x 3 neighbourhood is flat, upwards at 255, downwards at 0."""
    xi = x.astype(np.int32)
    padded = np.pad(xi, 1, mode="symmetric")
    k = steganalysis._conv(padded.astype(np.float64), steganalysis.KB) / 4.0
    cost = 1.0 / (_box(k * k, window) + eps)
    h, w = x.shape
    flat = np.ones(x.shape, bool)
    for dy in range(3):
        for dx in range(3):
            flat &= padded[dy:dy + h, dx:dx + w] == xi
    plus = np.where(flat | (x == 255), np.inf, cost)
    minus = np.where(flat | (x == 0), np.inf, cost)
    return plus, minus


COLOUR_LEAN = 1.2


def colour_direction_costs(rgb, eps=0.01):
    """The costs of going up and of going down by 1 that the program gives
    the channels of a colour picture (h x w x 3): with k_c the 3 x 3 square
    residual of channel c, the texture t_c = (2 |k_c| + |k_G - k_B| + |k_R -
    k_G|) / 4, cost = average over 15 x 15 of 1 / (average over 3 x 3 of t_c
    + eps); the direction towards the pixel's other channels (up where
    2 k_c - the other two k > 0, down where < 0) divided by COLOUR_LEAN, the
    other multiplied by it; infinite as grey_direction_costs has it, per
    channel."""
    k = [steganalysis._conv(np.pad(rgb[:, :, c].astype(np.float64), 1, mode="symmetric"),
                            steganalysis.KB) for c in range(3)]
    across = np.abs(k[1] - k[2]) + np.abs(k[0] - k[1])
    plus, minus = np.empty(rgb.shape), np.empty(rgb.shape)
    for c in range(3):
        cost = _box(1.0 / (_box((2 * np.abs(k[c]) + across) / 4, 3) + eps), 15)
        lean = 3 * k[c] - (k[0] + k[1] + k[2])
        up = np.where(lean > 0, cost / COLOUR_LEAN, np.where(lean < 0, cost * COLOUR_LEAN, cost))
        down = np.where(lean < 0, cost / COLOUR_LEAN, np.where(lean > 0, cost * COLOUR_LEAN, cost))
        wet_up, wet_down = grey_direction_costs(rgb[:, :, c])
        plus[:, :, c] = np.where(np.isinf(wet_up), np.inf, up)
        minus[:, :, c] = np.where(np.isinf(wet_down), np.inf, down)
    return plus, minus


def neighbour_sum(change):
    """Per sample the sum of change at its 4 neighbouring pixels (none
    beyond the border), in its own channel; for a colour picture (h x w x 3)
    plus the changes of its pixel's other channels."""
    c = np.pad(change.astype(np.int32), ((1, 1), (1, 1)) + ((0, 0),) * (change.ndim - 2))
    d = c[:-2, 1:-1] + c[2:, 1:-1] + c[1:-1, :-2] + c[1:-1, 2:]
    if change.ndim == 3:
        d = d + change.sum(axis=2, keepdims=True, dtype=np.int32) - change
    return d


def direction_probabilities(plus, minus, bits, ways):
    """Change probabilities (up, down) of the payload-limited sender for the
    costs of the two directions. ways 1: one carrying bit per sample, the
    change going the cheaper way: p = e^(-l r) / (1 + e^(-l r)) with r =
    min(plus, minus), given to the cheaper direction (on a tie to up; the
    caller draws the direction of ties). ways 2: +1 and -1 carry different
    symbols, p+- = e^(-l r+-) / (1 + e^(-l r+) + e^(-l r-)). l such that the
    entropy of the changes is bits; infinite costs never change."""
    finite = np.isfinite(np.minimum(plus, minus))
    scale = np.minimum(plus, minus)[finite].mean() if finite.any() else 1.0
    up_cost, down_cost = plus / scale, minus / scale

    def weight(lam, c):
        with np.errstate(invalid="ignore", over="ignore"):
            return np.where(np.isfinite(c), np.exp(-np.minimum(lam * c, 700)), 0.0)

    if ways == 1:
        cheaper = np.minimum(up_cost, down_cost)
        up = up_cost <= down_cost

        def probs(lam):
            e = weight(lam, cheaper)
            p = e / (1.0 + e)
            return np.stack([np.where(up, p, 0.0), np.where(up, 0.0, p)])

        def entropy(p):
            return binary_entropy(p[0] + p[1])
    else:
        def probs(lam):
            eu, ed = weight(lam, up_cost), weight(lam, down_cost)
            return np.stack([eu, ed]) / (1.0 + eu + ed)

        def entropy(p):
            q = np.clip(np.concatenate([p, [1 - p[0] - p[1]]]), 1e-300, 1)
            return -(q * np.log2(q)).sum(axis=0)

    if not finite.any() or bits <= 0:
        return np.zeros((2,) + plus.shape)
    return probabilities_for(probs, entropy, bits, 60)


def keyed_stages(n, rate, rng, how=True):
    """The stages in which -p codes a carrier of n samples (one segment) and
    a payload of rate x n / 8 bytes, as (pass, samples, bits) with the
    samples in random places: the salt's 128 bits in one sample of each of
    K = min(4096, n / 8) equal stretches, coded last (pass None: unsteered,
    steering nothing); the sealed header's 256 bits in H = min(4096, E / 4)
    of the other E samples, coded with pass 0; the sealed payload, its bytes
    plus 16 per chunk of 65536, a quarter of its bits in each pass over a
    quarter of the remaining E - H samples."""
    k = min(4096, n // 8)
    j = np.arange(k, dtype=np.int64)
    lo, hi = j * n // k, (j + 1) * n // k
    salt = lo + (rng.random(k) * (hi - lo)).astype(np.int64)
    elements = np.setdiff1d(np.arange(n), salt)
    order = rng.permutation(elements)
    if how in ("tiles", "shifted"):
        # the visiting order of the layout: tiles of rows consecutive
        # elements, round q at offset rho[q] of every tile (shifted: plus a
        # random shift per tile), the tiles in a random order turned per round
        c = len(elements)
        rows = -(-c // 1024)
        tiles = -(-c // rows)
        rho = rng.permutation(rows)
        rank = np.empty(rows, np.int64)
        rank[rho] = np.arange(rows)
        pi_rank = np.empty(tiles, np.int64)
        pi_rank[rng.permutation(tiles)] = np.arange(tiles)
        turn = rng.integers(0, tiles, rows)
        tau = rng.integers(0, rows, tiles) if how == "shifted" else np.zeros(tiles, np.int64)
        e = np.arange(c)
        g, o = e // rows, e % rows
        q = rank[(o - tau[g]) % rows]
        k = (pi_rank[g] - turn[q]) % tiles
        order = elements[np.lexsort((k, q))]
    h = min(4096, len(elements) // 4)
    header, rest = order[:h], order[h:]
    size = int(rate * n) // 8
    bits = 8 * (size + 16 * -(-size // 65536))
    if how == "nochunk":
        bits = 8 * size
    if how == "spread":
        # the same bits, header and salt included, spread over all samples
        order = rng.permutation(n)
        total = bits + 256 + 128
        return [(q, order[q * n // 4:(q + 1) * n // 4], total * (q + 1) // 4 - total * q // 4)
                for q in range(4)]
    p = len(rest)
    stages = [(0, header, 256)] if how != "late" else []
    for q in range(4):
        a, z = q * p // 4, (q + 1) * p // 4
        stages.append((q, rest[a:z], bits * z // p - bits * a // p))
    if how == "late":
        return stages + [(4, header, 256), (5, salt, 128)]
    return stages + [(None, salt, 128)]


def steered_sender(x, rate, rng, ways=1, passes=4, factor=9.0, keyed=False, eps=0.01):
    """Stego of the grey (h x w) or colour (h x w x 3) picture x by a
    simulated steered sender with a perfect code: the samples cut into
    passes disjoint random parts, each pass carrying its share rate x
    samples / passes of the payload with direction_probabilities over the
    program's costs (grey_direction_costs, colour_direction_costs). Before
    each later pass a sample's cost of going up is divided by factor where
    the changes made so far next to it (neighbour_sum) sum to more than 0,
    the cost of going down where they sum to less. Binary ties (both
    directions equally dear) take a coin. passes 1 is the unsteered
    sender. keyed: in the stages of keyed_stages instead, -p's added bytes in
    their fixed places, 4 passes. eps: the grey costs' floor."""
    plus, minus = grey_direction_costs(x, eps=eps) if x.ndim == 2 else colour_direction_costs(x)
    n = x.size
    if keyed:
        stages = keyed_stages(n, rate, rng, keyed)
    else:
        part = (rng.permutation(n) * passes) // n
        stages = [(p, np.flatnonzero(part == p), rate * n / passes) for p in range(passes)]
    coin = rng.integers(0, 2, n) == 1
    draw = rng.random(n)
    change = np.zeros(n, np.int8)
    for p, idx, bits in stages:
        up, down = plus.flat[idx], minus.flat[idx]
        if p and factor != 1:
            d = neighbour_sum(change.reshape(x.shape)).flat[idx]
            up = np.where(d > 0, up / factor, up)
            down = np.where(d < 0, down / factor, down)
        pr = direction_probabilities(up, down, bits, ways)
        if ways == 1:
            # the binary sender's change goes the cheaper way, a coin on ties
            tie = (up == down) & coin[idx]
            pr = np.stack([np.where(tie, pr[1], pr[0]), np.where(tie, pr[0], pr[1])])
        u = draw[idx]
        change[idx] = np.where(u < pr[0], 1, np.where(u < pr[0] + pr[1], -1, 0))
    return (x.astype(np.int16) + change.reshape(x.shape)).astype(np.uint8)


# name: (label, kind, parameters). Kinds: "adaptive" (adaptive_costs), "variance"
# (the model-based sender), "variance cost" (variance_costs), "colour"
# (colour_costs, for colour patches), "steered" (steered_sender: the program's
# costs, binary or ternary, in passes).
COST_VARIANTS = {
    "hill": ("HILL (3 x 3 residual, 3 x 3, 15 x 15)", "adaptive", dict()),
    "large7": ("large average 7 x 7", "adaptive", dict(large=7)),
    "large11": ("large average 11 x 11", "adaptive", dict(large=11)),
    "large21": ("large average 21 x 21", "adaptive", dict(large=21)),
    "small5": ("small average 5 x 5", "adaptive", dict(small=5)),
    "small1": ("no small average", "adaptive", dict(small=1)),
    "kv": ("5 x 5 residual", "adaptive", dict(kernels=KV12)),
    "kbkv-mean": ("mean of the 3 x 3 and 5 x 5 residuals' textures", "adaptive", dict(kernels=KB4 + KV12)),
    "kbkv-min": ("least of the 3 x 3 and 5 x 5 residuals' textures", "adaptive", dict(kernels=KB4 + KV12,
                                                                          combine="min")),
    "d4-min": ("least of 4 first-order differences' textures", "adaptive", dict(kernels=FIRST_ORDER,
                                                                    combine="min")),
    "d4-mean": ("mean of 4 first-order differences' textures", "adaptive", dict(kernels=FIRST_ORDER)),
    "all-min": ("least of the 3 x 3, 5 x 5 and 4 first-order textures",
                "adaptive", dict(kernels=KB4 + KV12 + FIRST_ORDER, combine="min")),
    "edge-min": ("least of the 3 x 3 residual's and 4 edge residuals' textures",
                 "adaptive", dict(kernels=KB4 + EDGES, combine="min")),
    "power1.5": ("HILL cost^1.5", "adaptive", dict(power=1.5)),
    "power0.7": ("HILL cost^0.7", "adaptive", dict(power=0.7)),
    "var5": ("variance-based, 5 x 5 window", "variance", dict(window=5)),
    "var9": ("variance-based, 9 x 9 window", "variance", dict(window=9)),
    "var9-cost2": ("cost 1 / variance^2, 9 x 9 window", "variance cost", dict(window=9)),
    "var9-cost1": ("cost 1 / variance, 9 x 9 window", "variance cost", dict(window=9, power=1.0)),
    "colour-hill": ("HILL on textures that see the other channels", "colour", dict()),
    "colour-var9": ("cost 1 / mean square over 9 x 9 of textures that see the other channels",
                    "colour", dict(variance=True)),
    "var5-cost1": ("cost 1 / variance, 5 x 5 window", "variance cost", dict(window=5, power=1.0)),
    "var7-cost1": ("cost 1 / variance, 7 x 7 window", "variance cost", dict(window=7, power=1.0)),
    "var11-cost1": ("cost 1 / variance, 11 x 11 window", "variance cost",
                    dict(window=11, power=1.0)),
    "var15-cost1": ("cost 1 / variance, 15 x 15 window", "variance cost",
                    dict(window=15, power=1.0)),
    "var9-cost05": ("cost 1 / standard deviation, 9 x 9 window", "variance cost",
                    dict(window=9, power=0.5)),
    "var9-cost1-l7": ("cost 1 / variance, 9 x 9 window, averaged over 7 x 7", "variance cost",
                      dict(window=9, power=1.0, large=7)),
    "var9-cost1-l15": ("cost 1 / variance, 9 x 9 window, averaged over 15 x 15",
                       "variance cost", dict(window=9, power=1.0, large=15)),
    "var9-cost1-l5": ("cost 1 / variance, 9 x 9 window, averaged over 5 x 5", "variance cost",
                      dict(window=9, power=1.0, large=5)),
    "var9-cost1-off0.1": ("cost 1 / (variance + 0.1), 9 x 9 window", "variance cost",
                          dict(window=9, power=1.0, offset=0.1)),
    "var9-cost1-off0.3": ("cost 1 / (variance + 0.3), 9 x 9 window", "variance cost",
                          dict(window=9, power=1.0, offset=0.3)),
    "var9-cost1-off1": ("cost 1 / (variance + 1), 9 x 9 window", "variance cost",
                        dict(window=9, power=1.0, offset=1.0)),
    "var9-cost0.8": ("cost 1 / variance^0.8, 9 x 9 window", "variance cost",
                     dict(window=9, power=0.8)),
    "var9-cost1.25": ("cost 1 / variance^1.25, 9 x 9 window", "variance cost",
                      dict(window=9, power=1.25)),
    "kbkv-var-mean": ("cost 1 / variance, the mean of the 3 x 3 and 5 x 5 residuals' variances "
                      "over 9 x 9", "variance cost",
                      dict(window=9, power=1.0, kernels=KB4 + KV12, combine="mean")),
    "kbkv-var-max": ("cost 1 / variance, the larger of the 3 x 3 and 5 x 5 residuals' variances "
                     "over 9 x 9", "variance cost",
                     dict(window=9, power=1.0, kernels=KB4 + KV12, combine="max")),
    "gauss9-s2": ("cost 1 / variance, Gaussian weights (sigma 2) over 9 x 9", "variance cost",
                  dict(window=9, power=1.0, sigma=2.0)),
    "gauss13-s3": ("cost 1 / variance, Gaussian weights (sigma 3) over 13 x 13",
                   "variance cost", dict(window=13, power=1.0, sigma=3.0)),
    "hill-var9": ("geometric mean of HILL's cost and 1 / variance over 9 x 9", "variance cost",
                  dict(window=9, power=1.0, hill=0.5)),
    "flat-binary": ("the program's costs, binary, unsteered", "steered",
                    dict(ways=1, passes=1)),
    "flat-ternary": ("the program's costs, ternary, unsteered", "steered",
                     dict(ways=2, passes=1)),
    "steered-binary": ("the program's costs, binary, 4 steered passes", "steered",
                       dict(ways=1, passes=4)),
    "steered-ternary": ("the program's costs, ternary, 4 steered passes", "steered",
                        dict(ways=2, passes=4)),
    "keyed-binary": ("the program's costs, binary, 4 steered passes, with -p's added bytes "
                     "in their places", "steered", dict(ways=1, keyed=True)),
    "steered-binary-off0.3": ("the program's costs with the grey floor 0.3, binary, 4 steered "
                              "passes", "steered", dict(ways=1, passes=4, eps=0.3)),
    "flat-binary-off0.3": ("the program's costs with the grey floor 0.3, binary, unsteered",
                           "steered", dict(ways=1, passes=1, eps=0.3)),
    "keyed-binary-late": ("the same, the header and the salt coded last, steered",
                          "steered", dict(ways=1, keyed="late")),
    "keyed-binary-spread": ("the same bits, spread over all samples", "steered",
                            dict(ways=1, keyed="spread")),
    "keyed-binary-nochunk": ("the same without the chunk's 16 bytes", "steered",
                             dict(ways=1, keyed="nochunk")),
    "keyed-binary-tiles": ("the same in the layout's visiting order", "steered",
                           dict(ways=1, keyed="tiles")),
    "keyed-binary-shifted": ("the same in the visiting order with a shift per tile", "steered",
                             dict(ways=1, keyed="shifted")),
    "keyed-ternary": ("the program's costs, ternary, 4 steered passes, with -p's added bytes "
                      "in their places", "steered", dict(ways=2, keyed=True)),
}


def variant_probabilities(name, x, bits):
    _, kind, params = COST_VARIANTS[name]
    if kind == "variance":
        return variance_probabilities(x, bits, **params)
    if kind == "variance cost":
        return payload_probabilities(variance_costs(x, **params), bits)
    return payload_probabilities(adaptive_costs(x, **params), bits)


def ternary_entropy(p):
    """Entropy of a change of +1 and of -1 each with probability p."""
    p = np.clip(p, 1e-300, 0.5 - 1e-16)
    return -(2 * p * np.log2(p) + (1 - 2 * p) * np.log2(1 - 2 * p))


def payload_probabilities(cost, bits, ways=1):
    """Change probabilities of the payload-limited sender: p_i = e^(-l c_i) /
    (1 + ways e^(-l c_i)) for each of ways directions, l such that the
    entropy of the changes is bits."""
    c = cost / cost.mean()
    entropy = binary_entropy if ways == 1 else ternary_entropy

    def probs(lam):
        e = np.exp(-np.minimum(lam * c, 700))
        return e / (1.0 + ways * e)

    return probabilities_for(probs, entropy, bits, 60)


def simulate(row, x, rate, rng):
    """Stego of the 2-D channel x (uint8) at rate bits per sample."""
    if row.startswith("cost-"):
        name = row[5:].split("#")[0]
        change = rng.random(x.shape) < variant_probabilities(name, x, rate * x.size)
    elif row == "bound":
        change = rng.random(x.shape) < inverse_entropy(rate)
    elif row == "hill":
        change = rng.random(x.shape) < payload_probabilities(hill_costs(x), rate * x.size)
    else:
        # ternary: +1 with p, -1 with p; at the ends of the range the one
        # direction left takes both shares
        change = rng.random(x.shape) < 2 * payload_probabilities(hill_costs(x), rate * x.size, 2)
    return plus_minus(x, change, rng)


# ---- the program's hides -------------------------------------------------------

def write_bmp(path, patch):
    if patch.ndim == 2:
        concealment.write_grey_bmp(path, patch)
        return
    h, w, _ = patch.shape
    stride = (3 * w + 3) // 4 * 4
    rows = np.zeros((h, stride), np.uint8)
    rows[:, :3 * w] = patch[:, :, ::-1].reshape(h, 3 * w)  # B, G, R
    head = b"BM" + np.array([54 + stride * h, 0, 54, 40], "<u4").tobytes()
    info = (np.array([w, h], "<i4").tobytes() + np.array([1, 24], "<u2").tobytes() +
            np.array([0, stride * h, 2835, 2835, 0, 0], "<u4").tobytes())
    with open(path, "wb") as f:
        f.write(head + info + rows[::-1].tobytes())


def read_patch(path, colour):
    m = detect.read_media(path)
    if colour:
        b, g, r = m.channels
        return np.stack([r, g, b], axis=-1).astype(np.uint8)
    return m.channels[0].astype(np.uint8)


def stc_sim_hide(sim, work, row, patch, rate, i):
    """The simulator's stego of a grey patch: the row stc-hH[#k] gives the
    code's height H and the set of draws k."""
    name, _, draw = row[5:].partition("#")
    base = os.path.join(work, "s%d" % os.getpid())
    write_bmp(base + ".bmp", patch)
    payload_bytes = int(rate * patch.size) // 8 + 64
    alpha = 8.0 * payload_bytes / patch.size
    seed = 1 + i + 1000 * int(rate * 1000) + 10 ** 7 * int(draw or 0)
    run = subprocess.run([sim, base + ".bmp", base + ".out.bmp", "%.6f" % alpha, "steered",
                          str(seed), "4", name], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s failed: %s" % (row, run.stderr.strip()))
    return read_patch(base + ".out.bmp", False)


def program_hide(binary, work, row, patch, payload):
    switches = PROGRAM_ROWS[row]
    env = dict(os.environ, NIMBROOK_PASSPHRASE=PASSPHRASE)
    base = os.path.join(work, "p%d" % os.getpid())
    write_bmp(base + ".bmp", patch)
    with open(base + ".payload", "wb") as f:
        f.write(payload)
    run = subprocess.run([binary, "-q"] + switches + [base + ".bmp", base + ".payload"],
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s hide failed: %s" % (row, run.stderr.strip()))
    if os.path.exists(base + ".out"):
        os.remove(base + ".out")
    x = subprocess.run([binary, "-q", "-x"] + [s for s in switches if s == "-p"] +
                       [base + ".bmp", base + ".out"], env=env, capture_output=True, text=True)
    with open(base + ".out", "rb") as f:
        back = f.read()
    if x.returncode != 0 or back != payload:
        raise RuntimeError("%s: extraction differs from the payload" % row)
    return read_patch(base + ".bmp", patch.ndim == 3)


# ---- workers -------------------------------------------------------------------

G = {}  # set before the pools fork: patches, binary, work directory, features


def features(kind, x):
    return steganalysis.grey_features(x) if kind == "grey" else steganalysis.colour_features(x)


def cover_job(kind, i):
    return features(kind, G[kind][i]).astype(np.float32)


def stego_job(kind, rate, row, i):
    x = G[kind][i]
    if row.startswith("cost-"):
        # the same draws as the hill row (draw 0) or another set of draws
        # (cost-NAME#k), so that variants are compared on paired draws
        draw = int(row.split("#")[1]) if "#" in row else 0
        seed = [ROWS.index("hill"), int(rate * 1000), 0 if kind == "grey" else 1, i] + (
            [draw] if draw else [])
    elif row.startswith("stc-h"):
        seed = [len(ROWS), int(rate * 1000), 0, i]  # unused: the simulator draws its own
    else:
        seed = [ROWS.index(row), int(rate * 1000), 0 if kind == "grey" else 1, i]
    rng = np.random.default_rng(seed)
    if row in PROGRAM_ROWS:
        payload = rng.integers(0, 256, int(rate * x.size) // 8, dtype=np.uint8).tobytes()
        y = program_hide(G["bin"], G["work"], row, x, payload)
    elif row.startswith("cost-") and COST_VARIANTS[row[5:].split("#")[0]][1] == "steered":
        y = steered_sender(x, rate, rng, **COST_VARIANTS[row[5:].split("#")[0]][2])
    elif row.startswith("stc-h"):
        y = stc_sim_hide(G["sim"], G["work"], row, x, rate, i)
    elif x.ndim == 2:
        y = simulate(row, x, rate, rng)
    elif row.startswith("cost-") and COST_VARIANTS[row[5:].split("#")[0]][1] == "colour":
        cost = colour_costs(x, **COST_VARIANTS[row[5:].split("#")[0]][2])
        y = np.stack([plus_minus(x[:, :, c], rng.random(x.shape[:2]) <
                                 payload_probabilities(cost[c], rate * cost[c].size), rng)
                      for c in range(3)], axis=-1)
    else:
        y = np.stack([simulate(row, x[:, :, c], rate, rng) for c in range(3)], axis=-1)
    d = y.astype(np.int16) - x.astype(np.int16)
    stats = {"changed": float(np.count_nonzero(d)) / x.size}
    if d.ndim == 3:
        # pixels with two or three channels changed, and among those the ones
        # whose changes all go the same way
        many = np.count_nonzero(d, axis=2) >= 2
        s = np.sign(d[many])
        same = np.all(s >= 0, axis=1) | np.all(s <= 0, axis=1)
        stats["multi"] = float(many.sum()) / many.size
        stats["same"] = float(same.sum()) / max(int(many.sum()), 1)
    return features(kind, y).astype(np.float32), stats


def pe_job(cover_key, stego_key, cols, mask, seed, d_sub):
    c = G["feat"][cover_key][:, cols].astype(np.float64)
    s = G["feat"][stego_key][:, cols].astype(np.float64)
    rng = np.random.default_rng(seed)
    mu, sd = c[mask].mean(axis=0), c[mask].std(axis=0)
    keep = sd > 1e-9
    c, s = (c[:, keep] - mu[keep]) / sd[keep], (s[:, keep] - mu[keep]) / sd[keep]
    model, d = steganalysis.train_ensemble(c[mask], s[mask], rng, d_sub=d_sub)
    pe = steganalysis.pe_of(steganalysis.votes(model, c[~mask]), steganalysis.votes(model, s[~mask]))
    return pe, d


# ---- the run -------------------------------------------------------------------

def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def columns(kind, parts):
    groups = dict(steganalysis.feature_groups(kind))
    return np.concatenate([np.arange(groups[p].start, groups[p].stop) for p in parts])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(HERE, "build", "ci", "nimbrook"))
    ap.add_argument("--dir", default="/tmp/nimbrook-trained-detection")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--splits", type=int, default=0,
                    help="random splits (default 12 by photograph, 6 by pair)")
    ap.add_argument("--split", default="photograph", choices=("photograph", "pair"))
    ap.add_argument("--patches", type=int, default=0, help="use only the first N patches")
    ap.add_argument("--redo", nargs="*", default=[], choices=ROWS)
    ap.add_argument("--skip", nargs="*", default=[], choices=ROWS)
    ap.add_argument("--costs", nargs="*", default=[],
                    help="add simulated rows with these cost variants (%s; NAME#k for "
                    "another set of draws)" % ", ".join(COST_VARIANTS))
    ap.add_argument("--heights", nargs="*", default=[],
                    help="add rows stc-hH of the simulated coder of these constraint heights "
                    "(grey only; H#k for another seed)")
    ap.add_argument("--sim", default=os.path.join(HERE, "build", "bench", "bench",
                                                  "nimbrook_stc_sim"))
    ap.add_argument("--only", nargs="*", default=[], choices=[k for k, _ in SETTINGS],
                    help="hide, measure and print only these kinds of patch")
    ap.add_argument("--dim", type=int, default=0,
                    help="the ensemble's subspace dimension, fixed (default: searched by the "
                    "out-of-bag error on the first split)")
    args = ap.parse_args()
    args.splits = args.splits or default_splits(args.split)
    settings = [(k, r) for k, r in SETTINGS if not args.only or k in args.only]
    os.makedirs(args.dir, exist_ok=True)
    try:
        grey, colour, names = photo_patches.load(os.path.join(args.dir, "patches.npz"))
    except FileNotFoundError as e:
        print(e, file=sys.stderr)
        return 2
    if args.patches:
        grey, colour, names = grey[:args.patches], colour[:args.patches], names[:args.patches]
    for c in args.costs:
        if c.split("#")[0] not in COST_VARIANTS:
            ap.error("unknown cost variant %s" % c)
    rows = ([r for r in ROWS if r not in args.skip] + ["cost-" + c for c in args.costs] +
            ["stc-h" + h for h in args.heights])
    if args.heights and any(k != "grey" for k, _ in settings):
        ap.error("--heights needs --only grey")
    if args.heights and not os.access(args.sim, os.X_OK):
        ap.error("no simulator at %s (cmake --preset bench && cmake --build --preset bench)"
                 % args.sim)
    if any(r in PROGRAM_ROWS for r in rows) and not os.access(args.bin, os.X_OK):
        print("no nimbrook binary at %s (build it, or --skip replacement m p)" % args.bin,
              file=sys.stderr)
        return 2
    G.update(grey=grey, colour=colour, bin=os.path.abspath(args.bin), work=args.dir, feat={},
             sim=os.path.abspath(args.sim))
    n = len(grey)
    tag = "n%d" % n
    results_path = os.path.join(args.dir, "results-%s.json" % tag)
    results = json.load(open(results_path)) if os.path.exists(results_path) else {}

    def fpath(key):
        return os.path.join(args.dir, "features-%s-%s.npy" % (tag, key.replace(" ", "_")))

    # features: covers, then every hide that is missing or redone
    with multiprocessing.Pool(args.jobs) as pool:
        for kind in ("grey", "colour"):
            key = "%s cover" % kind
            if not os.path.exists(fpath(key)):
                log("features of %d %s covers" % (n, kind))
                np.save(fpath(key), np.array(pool.starmap(cover_job, [(kind, i) for i in range(n)])))
        for kind, rate in settings:
            for row in rows:
                key = "%s %.1f %s" % (kind, rate, row)
                if os.path.exists(fpath(key)) and row not in args.redo:
                    continue
                log("hides and features: %s" % key)
                out = pool.starmap(stego_job, [(kind, rate, row, i) for i in range(n)])
                np.save(fpath(key), np.array([o[0] for o in out]))
                results[key] = {k: float(np.mean([o[1][k] for o in out])) for k in out[0][1]}
                json.dump(results, open(results_path, "w"), indent=1)
    for kind in ("grey", "colour"):
        G["feat"]["%s cover" % kind] = np.load(fpath("%s cover" % kind))
    for kind, rate in settings:
        for row in rows:
            key = "%s %.1f %s" % (kind, rate, row)
            G["feat"][key] = np.load(fpath(key))

    # P_E: the subspace dimension from the out-of-bag error on the first split,
    # then every split with it
    masks = split_masks(args.split, photo_patches.photograph_of(names), args.splits)
    pe_key = pe_key_of(args.split, args.dim, args.splits)
    todo = []
    for kind, rate in settings:
        for row in rows:
            key = "%s %.1f %s" % (kind, rate, row)
            for fs_name, parts in FEATURE_SETS[kind]:
                if pe_key + fs_name not in results.get(key, {}):
                    todo.append((key, kind, fs_name, columns(kind, parts)))
    if todo:
        with multiprocessing.Pool(args.jobs) as pool:
            if args.dim:
                dims = [(None, args.dim)] * len(todo)
            else:
                log("subspace dimensions for %d detectors" % len(todo))
                dims = pool.starmap(pe_job, [("%s cover" % k, key, cols, masks[0], 1, None)
                                             for key, k, _, cols in todo])
            log("P_E over %d splits" % args.splits)
            jobs = [("%s cover" % k, key, cols, masks[s], 100 + s, d[1])
                    for (key, k, _, cols), d in zip(todo, dims) for s in range(args.splits)]
            pes = pool.starmap(pe_job, jobs)
        for j, (key, _, fs_name, _) in enumerate(todo):
            got = [p[0] for p in pes[j * args.splits:(j + 1) * args.splits]]
            results[key][pe_key + fs_name] = [float(np.mean(got)), float(np.std(got)),
                                             int(dims[j][1])]
        json.dump(results, open(results_path, "w"), indent=1)
    print(report(results, rows, n, args.splits, settings, args.split, args.dim))
    return 0


LABELS = {"replacement": "replacement (plain hide)", "m": "`-m`",
          "bound": "simulated ±1 at the coding bound", "hill": "simulated HILL",
          "hill3": "simulated HILL, ternary",
          "p": "`-p`"}


def split_masks(kind, photograph, splits):
    """The training halves of the random splits, as boolean masks over the
    patches. By photograph: the photographs in a random order, each one's
    patches all going to training until half the patches are there (the rest
    are the test half). By pair: half the patches at random."""
    n = len(photograph)
    rng = np.random.default_rng(2026)
    masks = []
    for _ in range(splits):
        m = np.zeros(n, bool)
        if kind == "pair":
            m[rng.permutation(n)[:n // 2]] = True
        else:
            for g in rng.permutation(int(photograph.max()) + 1):
                if m.sum() >= n // 2:
                    break
                m[photograph == g] = True
        masks.append(m)
    return masks


def default_splits(split):
    return 12 if split == "photograph" else 6


def pe_key_of(split, dim, splits):
    """The results' key prefix of P_E measured with this split, subspace
    dimension (0: searched) and number of splits, so that figures of
    different kinds stay apart."""
    return (("pe " if split == "pair" else "pe by photograph, ")
            + ("dimension %d, " % dim if dim else "")
            + ("%d splits, " % splits if splits != default_splits(split) else ""))


def report(results, rows, n, splits, settings=SETTINGS, split="photograph", dim=0):
    pe_key = pe_key_of(split, dim, splits)
    how = ("halves of the photographs" if split == "photograph"
           else "halves of the cover/hide pairs")
    out = ["%d patches, P_E mean ± spread over %d splits into %s, subspace dimension %s "
           "(0.5: the detector cannot tell)"
           % (n, splits, how, dim or "searched"), ""]
    for kind, rate in settings:
        sets = [f for f, _ in FEATURE_SETS[kind]]
        unit = "bits per pixel" if kind == "grey" else "bits per colour sample"
        per = ", channel by channel" if kind == "colour" else ""
        extra = [" samples changed |"]
        if kind == "colour":
            extra.append(" pixels with 2 or 3 channels changed | of those, all one way |")
        out += ["### %s, %.1f %s" % (kind, rate, unit), "",
                "| row | " + " | ".join("P_E, " + f for f in sets) + " |" + "".join(extra),
                "|---|" + "---|" * (len(sets) + len(extra) * 2 - 1)]
        for row in rows:
            r = results.get("%s %.1f %s" % (kind, rate, row))
            if not r:
                continue
            if row.startswith("stc-h"):
                height, _, draw = row[5:].partition("#")
                label = "simulated code of height %s%s%s" % (
                    height, " (the engine's)" if height == "7" else "",
                    ", seed %s" % draw if draw else "")
            elif row.startswith("cost-"):
                name, _, draw = row[5:].partition("#")
                steered = COST_VARIANTS[name][1] == "steered"
                label = "simulated, %s%s%s" % (COST_VARIANTS[name][0], "" if steered else per,
                                               ", draws %s" % draw if draw else "")
            else:
                label = LABELS[row] + (per if row.startswith("hill") else "")
            cells = ["%.3f ± %.3f" % tuple(r[pe_key + f][:2]) if pe_key + f in r else ""
                     for f in sets]
            line = "| %s | %s | %.2f %% |" % (label, " | ".join(cells), 100 * r["changed"])
            if kind == "colour":
                line += (" %.3f %% | %.0f %% |" % (100 * r["multi"], 100 * r["same"])
                         if "same" in r else "  |  |")
            out.append(line)
        out.append("")
    return "\n".join(out)


if __name__ == "__main__":
    sys.exit(main())
