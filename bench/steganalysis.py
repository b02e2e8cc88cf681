#!/usr/bin/python3
"""A trained detector of +-1 changes in pictures: features and an ensemble
classifier, in numpy.

Features of a grey picture (grey_features):
- SPAM: differences of neighbouring pixels in 8 directions, truncated to
  [-3, 3], as a second-order Markov chain: P(D3 | D2, D1) averaged over the
  4 straight directions and over the 4 diagonal ones, 2 x 343 = 686 values.
- A rich-model subset: high-pass residuals (first, second and third order
  along a line, the 3 x 3 and 5 x 5 square kernels, the 3 x 3 edge kernel, and
  the minimum and maximum of the line and edge residuals over their
  orientations), each divided by its quantisation step, rounded and truncated
  to [-2, 2]; co-occurrences of four neighbouring residual values along and
  across the residual's direction, pooled over the orientations and folded by
  sign and by order (a pattern and its negation or mirror image are counted
  together; a minimum is folded with the negated maximum).

Features of a 24-bit picture (colour_features): the same SPAM and rich-model
co-occurrences pooled over the three channels, and inter-channel
co-occurrences: for each residual kind the triple (red, green, blue residual)
at the same pixel, quantised and truncated to [-3, 3], and the pairs of
neighbouring channels' residuals next to each other, folded by sign. Natural
photographs correlate their channels strongly; changes made per channel break
that.

Classifier (train_test, ensemble_pe): an ensemble of Fisher linear
discriminants, each on a random subspace of the features and a bootstrap
sample of the training pairs, majority vote; the subspace dimension is chosen
by the out-of-bag error. Trained on half of the cover/stego pairs (a pair is
never split) and tested on the other half; P_E = min over thresholds of
(P_FA + P_MD) / 2 on the vote, averaged over several splits.

    bench/steganalysis.py --self-check [--patches FILE.npz]

trains and tests on the first 200 photograph patches (bench/photo_patches.py):
cover against cover must read about 0.5, every lowest bit replaced about 0,
and the features must fold as they claim. Needs numpy (Debian python3-numpy).
"""
import os
import sys

import numpy as np

T_SPAM = 3
T_RICH = 2
T_CROSS = 3


# ---- SPAM ----------------------------------------------------------------------

def _markov(a, b, c):
    """P(c | a, b) for truncated differences a, b, c (same shapes), as 343
    values; pairs (a, b) never seen give 0."""
    t = T_SPAM
    n = 2 * t + 1
    idx = ((a + t) * n + (b + t)) * n + (c + t)
    joint = np.bincount(idx.ravel(), minlength=n ** 3).astype(np.float64).reshape(n * n, n)
    pair = joint.sum(axis=1, keepdims=True)
    return np.divide(joint, pair, out=np.zeros_like(joint), where=pair > 0).ravel()


def _spam_right(x):
    d = np.clip(x[:, :-1] - x[:, 1:], -T_SPAM, T_SPAM)
    return _markov(d[:, :-2], d[:, 1:-1], d[:, 2:])


def _spam_diag(x):
    d = np.clip(x[:-1, :-1] - x[1:, 1:], -T_SPAM, T_SPAM)
    return _markov(d[:-2, :-2], d[1:-1, 1:-1], d[2:, 2:])


def spam(x):
    """686 SPAM features of a 2-D integer array."""
    x = x.astype(np.int32)
    views = (x, x[:, ::-1], x.T, x[::-1].T)  # right, left, down, up
    straight = sum(_spam_right(v) for v in views) / 4
    diag = sum(_spam_diag(v) for v in (x, x[:, ::-1], x[::-1], x[::-1, ::-1])) / 4
    return np.concatenate([straight, diag])


# ---- residuals -----------------------------------------------------------------

def _conv(x, k):
    """Valid correlation of the 2-D array x with the small kernel k."""
    kh, kw = k.shape
    h, w = x.shape[0] - kh + 1, x.shape[1] - kw + 1
    out = np.zeros((h, w), np.float64)
    for i in range(kh):
        for j in range(kw):
            if k[i, j]:
                out += k[i, j] * x[i:i + h, j:j + w]
    return out


def _crop(r, size):
    """Centre crop of a residual to size (h, w), so that residuals of
    different kernels line up pixel by pixel."""
    h, w = size
    dy, dx = (r.shape[0] - h) // 2, (r.shape[1] - w) // 2
    return r[dy:dy + h, dx:dx + w]


K1 = np.array([[0, -1, 1]], float)                       # first order, step 1
K2 = np.array([[1, -2, 1]], float)                       # second order, step 2
K3 = np.array([[0, 1, -3, 3, -1]], float)                # third order, step 3
KB = np.array([[-1, 2, -1], [2, -4, 2], [-1, 2, -1]], float)  # 3 x 3 square, step 4
KV = np.array([[-1, 2, -2, 2, -1], [2, -6, 8, -6, 2], [-2, 8, -12, 8, -2],
               [2, -6, 8, -6, 2], [-1, 2, -2, 2, -1]], float)  # 5 x 5 square, step 12
KE = np.array([[-1, 2, -1], [2, -4, 2], [0, 0, 0]], float)    # 3 x 3 edge, step 4


def residual_sets(x):
    """Residuals of a 2-D array, all cropped to (h - 4, w - 4) around the same
    pixels. Returns a list of (name, kind, maps, step): kind "line" maps are
    (residual, axis) pairs, axis the direction along which the residual's
    kernel lies (co-occurrences run along it and across it, each pooled over
    the pairs), "square" maps one non-directional residual, "minmax" two maps
    (the minimum and the maximum over orientations)."""
    x = x.astype(np.float64)
    size = (x.shape[0] - 4, x.shape[1] - 4)
    out = []
    for name, k, q in (("1st", K1, 1.0), ("2nd", K2, 2.0), ("3rd", K3, 3.0)):
        h = _crop(_conv(x, k), size)
        v = _crop(_conv(x, k.T), size)
        out.append((name, "line", ((h, 1), (v, 0)), q))
        if name != "3rd":
            # the other side's first-order residual (left, up) for min/max
            if name == "1st":
                hl = _crop(_conv(x, k[:, ::-1]), size)
                vu = _crop(_conv(x, k[:, ::-1].T), size)
                stack = np.stack([h, v, hl, vu])
            else:
                stack = np.stack([h, v])
            out.append((name + " min/max", "minmax", (stack.min(axis=0), stack.max(axis=0)), q))
    out.append(("3x3 square", "square", (_crop(_conv(x, KB), size),), 4.0))
    out.append(("5x5 square", "square", (_crop(_conv(x, KV), size),), 12.0))
    edges = [_crop(_conv(x, np.rot90(KE, r)), size) for r in range(4)]
    # the kernel's rows lie along axis 1 in rotations 0 and 2, along axis 0 in 1 and 3
    out.append(("3x3 edge", "line", tuple((e, 1 - r % 2) for r, e in enumerate(edges)), 4.0))
    stack = np.stack(edges)
    out.append(("3x3 edge min/max", "minmax", (stack.min(axis=0), stack.max(axis=0)), 4.0))
    return out


def quantise(r, q, t):
    return np.clip(np.rint(r / q), -t, t).astype(np.int32)


# ---- folding of co-occurrences -------------------------------------------------

def _fold_table(order, t, sign=True):
    """Index of each of the (2t+1)^order patterns among the classes of
    patterns equal up to mirror image (and negation when sign is set)."""
    n = 2 * t + 1
    pats = np.array(np.unravel_index(np.arange(n ** order), (n,) * order)).T - t
    w = n ** np.arange(order - 1, -1, -1)
    forms = [pats, pats[:, ::-1]]
    if sign:
        forms += [-pats, -pats[:, ::-1]]
    canon = np.min(np.stack([(f + t) @ w for f in forms]), axis=0)
    _, cls = np.unique(canon, return_inverse=True)
    return cls, int(cls.max()) + 1


FOLD4, N4 = _fold_table(4, T_RICH)            # signed residuals, 4 in a row
FOLD4M, N4M = _fold_table(4, T_RICH, False)   # minima / negated maxima: mirror only


def _sign_fold(order, t):
    n = 2 * t + 1
    pats = np.array(np.unravel_index(np.arange(n ** order), (n,) * order)).T - t
    w = n ** np.arange(order - 1, -1, -1)
    canon = np.minimum((pats + t) @ w, (-pats + t) @ w)
    _, cls = np.unique(canon, return_inverse=True)
    return cls, int(cls.max()) + 1


FOLD3S, N3S = _sign_fold(3, T_CROSS)   # (r, g, b) triples, negation only
FOLD2S, N2S = _sign_fold(2, T_CROSS)


def _cooc4(q, axis):
    """Counts of the 625 patterns of 4 consecutive values of q along axis."""
    t = T_RICH
    n = 2 * t + 1
    if axis == 1:
        a, b, c, d = q[:, :-3], q[:, 1:-2], q[:, 2:-1], q[:, 3:]
    else:
        a, b, c, d = q[:-3], q[1:-2], q[2:-1], q[3:]
    idx = (((a + t) * n + (b + t)) * n + (c + t)) * n + (d + t)
    return np.bincount(idx.ravel(), minlength=n ** 4).astype(np.float64)


def _folded(counts, table, classes):
    return np.bincount(table, weights=counts, minlength=classes)


def rich_counts(sets):
    """Unnormalised folded co-occurrence counts of one channel's residual
    sets, one array per submodel (so that channels can be pooled)."""
    out = []
    for name, kind, maps, q in sets:
        if kind == "line":
            along, across = 0, 0
            for m, axis in maps:
                r = quantise(m, q, T_RICH)
                along = along + _cooc4(r, axis)
                across = across + _cooc4(r, 1 - axis)
            out.append(_folded(along, FOLD4, N4))
            out.append(_folded(across, FOLD4, N4))
        elif kind == "square":
            s = quantise(maps[0], q, T_RICH)
            out.append(_folded(_cooc4(s, 1) + _cooc4(s, 0), FOLD4, N4))
        else:
            lo = quantise(maps[0], q, T_RICH)
            hi = -quantise(maps[1], q, T_RICH)
            c = _cooc4(lo, 1) + _cooc4(lo, 0) + _cooc4(hi, 1) + _cooc4(hi, 0)
            out.append(_folded(c, FOLD4M, N4M))
    return out


def _normalise(parts):
    return np.concatenate([p / max(p.sum(), 1.0) for p in parts])


def _map(m):
    return m[0] if isinstance(m, tuple) else m


def cross_counts(channel_sets):
    """Inter-channel co-occurrences: per signed residual kind the (r, g, b)
    triple at each pixel, and the pairs (red, green), (green, blue) of
    residuals one pixel apart horizontally and vertically."""
    t, n = T_CROSS, 2 * T_CROSS + 1
    out = []
    for k in range(len(channel_sets[0])):
        name, kind, _, q = channel_sets[0][k]
        if kind == "minmax":
            continue
        for m in range(len(channel_sets[0][k][2])):
            r, g, b = (quantise(_map(cs[k][2][m]), q, t) for cs in channel_sets)
            idx = ((r + t) * n + (g + t)) * n + (b + t)
            c3 = np.bincount(idx.ravel(), minlength=n ** 3).astype(np.float64)
            out.append(_folded(c3, FOLD3S, N3S))
            c2 = np.zeros(n * n)
            for u, v in ((r, g), (g, b)):
                for uu, vv in ((u[:, :-1], v[:, 1:]), (u[:-1], v[1:]),
                               (u[:, 1:], v[:, :-1]), (u[1:], v[:-1])):
                    c2 += np.bincount(((uu + t) * n + (vv + t)).ravel(), minlength=n * n)
            out.append(_folded(c2, FOLD2S, N2S))
    return out


def grey_features(x):
    """SPAM and rich-model subset of a 2-D grey picture."""
    return np.concatenate([spam(x), _normalise(rich_counts(residual_sets(x)))])


def colour_features(rgb):
    """SPAM and rich-model subset pooled over the channels of an (h, w, 3)
    picture, and its inter-channel co-occurrences."""
    chans = [rgb[:, :, c] for c in range(3)]
    s = sum(spam(c) for c in chans) / 3
    sets = [residual_sets(c) for c in chans]
    per = [rich_counts(cs) for cs in sets]
    pooled = [sum(p[i] for p in per) for i in range(len(per[0]))]
    return np.concatenate([s, _normalise(pooled), _normalise(cross_counts(sets))])


def feature_groups(kind):
    """(name, slice) of the feature groups of grey or colour features, for
    reporting P_E on a part of the features."""
    n_rich = 0
    x = np.zeros((16, 16))
    for name, k, maps, q in residual_sets(x):
        n_rich += (2 * N4) if k == "line" else (N4 if k == "square" else N4M)
    groups = [("SPAM", slice(0, 686)), ("rich", slice(686, 686 + n_rich))]
    if kind == "colour":
        n_cross = 0
        for name, k, maps, q in residual_sets(x):
            if k != "minmax":
                n_cross += len(maps) * (N3S + N2S)
        groups.append(("cross", slice(686 + n_rich, 686 + n_rich + n_cross)))
    return groups


# ---- ensemble of Fisher linear discriminants -------------------------------------

def _fld(x0, x1, reg):
    """Fisher discriminant of two classes of rows: (w, threshold) with the
    threshold at the least error on the training rows."""
    m0, m1 = x0.mean(axis=0), x1.mean(axis=0)
    a, b = x0 - m0, x1 - m1
    sw = a.T @ a + b.T @ b
    sw.flat[::sw.shape[0] + 1] += reg * (np.trace(sw) / sw.shape[0] + 1e-12)
    try:
        w = np.linalg.solve(sw, m1 - m0)
    except np.linalg.LinAlgError:
        w = np.linalg.lstsq(sw, m1 - m0, rcond=None)[0]
    p0, p1 = x0 @ w, x1 @ w
    return w, _best_threshold(p0, p1)


def _best_threshold(p0, p1):
    """Threshold t on projections (cover p0, stego p1, stego above t) with
    the least (P_FA + P_MD) / 2."""
    s = np.concatenate([p0, p1])
    lab = np.concatenate([np.zeros(len(p0)), np.ones(len(p1))])
    order = np.argsort(s, kind="stable")
    s, lab = s[order], lab[order]
    # threshold below element i: stego read for i.., cover for ..i-1
    md = np.concatenate([[0], np.cumsum(lab)]) / len(p1)
    fa = 1 - np.concatenate([[0], np.cumsum(1 - lab)]) / len(p0)
    err = (fa + md) / 2
    i = int(np.argmin(err))
    if i == 0:
        return s[0] - 1
    if i == len(s):
        return s[-1] + 1
    return (s[i - 1] + s[i]) / 2


def pe_of(score0, score1):
    """min over thresholds of (P_FA + P_MD) / 2, stego scoring higher: at a
    threshold t, P_FA is the share of covers above t and P_MD the share of
    stegos at or below it; t runs over every score and below them all."""
    values = np.unique(np.concatenate([score0, score1]))
    c0 = np.searchsorted(np.sort(score0), values, side="right") / len(score0)
    c1 = np.searchsorted(np.sort(score1), values, side="right") / len(score1)
    return min(0.5, float((((1 - c0) + c1) / 2).min()))


def train_ensemble(x0, x1, rng, learners=51, d_sub=None, reg=1e-6):
    """Ensemble of FLDs on training pairs (x0[i], x1[i]). d_sub None picks
    from a small ladder by the out-of-bag error. Returns a list of
    (features, w, threshold) and the subspace dimension used."""
    n, d = x0.shape
    if d_sub is None:
        # beyond about the number of training pairs a discriminant only
        # learns its bootstrap sample
        ladder = [k for k in (50, 100, 200, 400, 800) if k < d and k <= 2 * n] or [min(d, n)]
        best = None
        for k in ladder:
            e = _oob_error(x0, x1, rng, min(learners, 25), k, reg)
            if best is None or e < best[0] - 0.005:
                best = (e, k)
            elif e > best[0] + 0.02:
                break
        d_sub = best[1]
    model = []
    for _ in range(learners):
        feats = rng.choice(d, size=min(d_sub, d), replace=False)
        boot = rng.integers(0, n, n)
        w, t = _fld(x0[boot][:, feats], x1[boot][:, feats], reg)
        model.append((feats, w, t))
    return model, d_sub


def _oob_error(x0, x1, rng, learners, d_sub, reg):
    n, d = x0.shape
    votes0, votes1, seen = np.zeros(n), np.zeros(n), np.zeros(n)
    for _ in range(learners):
        feats = rng.choice(d, size=min(d_sub, d), replace=False)
        boot = rng.integers(0, n, n)
        out = np.ones(n, bool)
        out[boot] = False
        w, t = _fld(x0[boot][:, feats], x1[boot][:, feats], reg)
        votes0[out] += np.where(x0[out][:, feats] @ w > t, 1, -1)
        votes1[out] += np.where(x1[out][:, feats] @ w > t, 1, -1)
        seen[out] += 1
    ok = seen > 0
    fa = np.mean(votes0[ok] > 0)
    md = np.mean(votes1[ok] <= 0)
    return (fa + md) / 2


def votes(model, x):
    v = np.zeros(len(x))
    for feats, w, t in model:
        v += np.where(x[:, feats] @ w > t, 1, -1)
    return v


def train_test(cover, stego, train, rng, learners=51):
    """P_E on the pairs not in train (a boolean mask over the pairs) of an
    ensemble trained on the pairs in train, and the subspace dimension."""
    mu = cover[train].mean(axis=0)
    sd = cover[train].std(axis=0)
    keep = sd > 1e-12
    c = (cover[:, keep] - mu[keep]) / sd[keep]
    s = (stego[:, keep] - mu[keep]) / sd[keep]
    model, d_sub = train_ensemble(c[train], s[train], rng, learners)
    test = ~train
    return pe_of(votes(model, c[test]), votes(model, s[test])), d_sub


def ensemble_pe(cover, stego, splits=10, seed=1, learners=51, pool=None):
    """Mean and spread of P_E over random half/half splits of the pairs
    (cover[i], stego[i]). pool, a multiprocessing pool, runs splits side by
    side."""
    n = len(cover)
    masks = []
    rng = np.random.default_rng(seed)
    for _ in range(splits):
        m = np.zeros(n, bool)
        m[rng.permutation(n)[:n // 2]] = True
        masks.append(m)
    jobs = [(cover, stego, m, seed * 1000 + i, learners) for i, m in enumerate(masks)]
    res = (pool.starmap if pool else _starmap)(_one_split, jobs)
    pes = np.array([r[0] for r in res])
    return float(pes.mean()), float(pes.std()), [r[1] for r in res]


def _starmap(f, jobs):
    return [f(*j) for j in jobs]


def _one_split(cover, stego, mask, seed, learners):
    return train_test(cover, stego, mask, np.random.default_rng(seed), learners)


# ---- self-check ----------------------------------------------------------------

def self_check(patches):
    grey, colour, _ = patches
    grey, colour = grey[:200], colour[:200]
    rng = np.random.default_rng(5)
    fails = []

    # folding: a picture and its mirror image or transpose give the same
    # features, and its negation (255 - x) the same rich-model part. A flat
    # frame keeps the residuals' one-pixel offset at the border out of it.
    x = np.pad(grey[0].astype(np.int64), 8, constant_values=128)
    f = grey_features(x)
    rich = feature_groups("grey")[1][1]
    for what, y, part in (("mirror", x[:, ::-1], slice(None)), ("transpose", x.T, slice(None)),
                          ("negation", 255 - x, rich)):
        g = grey_features(y)
        if not np.allclose(f[part], g[part], rtol=0, atol=1e-12):
            fails.append("features of the %s differ (largest %.3g)"
                         % (what, np.abs(f[part] - g[part]).max()))
    if len(f) != feature_groups("grey")[-1][1].stop:
        fails.append("grey feature groups do not cover the features")
    fc = colour_features(colour[0].astype(np.int64))
    if len(fc) != feature_groups("colour")[-1][1].stop:
        fails.append("colour feature groups do not cover the features")
    if abs(f[:343].reshape(49, 7).sum(axis=1).max() - 1) > 1e-9:
        fails.append("SPAM transition rows do not sum to 1")

    # cover against cover: half the covers as "stego"
    feats = np.array([grey_features(p) for p in grey])
    half = len(feats) // 2
    mix = rng.permutation(len(feats))  # both halves from the same photographs
    pe_same, _, _ = ensemble_pe(feats[mix[:half]], feats[mix[half:2 * half]], splits=4)
    print("cover against cover: P_E %.3f (about 0.5)" % pe_same)
    if not 0.38 <= pe_same <= 0.62:
        fails.append("cover against cover reads %.3f" % pe_same)

    # every lowest bit replaced
    flipped = np.array([grey_features((p & 254) | rng.integers(0, 2, p.shape, dtype=np.uint8))
                        for p in grey])
    pe_lsb, _, _ = ensemble_pe(feats, flipped, splits=4)
    print("every lowest bit replaced: P_E %.3f (about 0)" % pe_lsb)
    if pe_lsb > 0.05:
        fails.append("full replacement reads %.3f" % pe_lsb)

    for msg in fails:
        print("FAIL: " + msg)
    print("self-check: %s" % ("failed" if fails else "passed"))
    return 1 if fails else 0


def main(argv):
    if argv[:1] != ["--self-check"]:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import photo_patches
    cache = argv[2] if len(argv) >= 3 and argv[1] == "--patches" else None
    try:
        patches = photo_patches.load(cache)
    except FileNotFoundError as e:
        print(e, file=sys.stderr)
        return 2
    return self_check(patches)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
