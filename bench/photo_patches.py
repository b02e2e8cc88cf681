#!/usr/bin/python3
"""Photograph patches for the trained detector: 256 x 256 grey and 24-bit
colour patches cut from the photographs that four Debian wallpaper packages
ship.

    bench/photo_patches.py [--out FILE.npz] [--sheet FILE.png]

Each photograph is decoded with PIL (Debian python3-pil), downscaled with a
Lanczos filter so that its shorter side is 1024 pixels (never enlarged; the
resampling also washes out the 8 x 8 grid of the JPEG it was stored as), and
cut into non-overlapping 256 x 256 tiles from its top left corner. Grey
patches are the same tiles through PIL's luma conversion (L = 0.299 R +
0.587 G + 0.114 B, rounded). A tile is dropped when a quarter or more of its
grey pixels sit at 0 or 255 (blown-out sky, black backgrounds: little
picture and a saturation effect that would dominate what is measured).

With --out, writes grey (N, 256, 256) and colour (N, 256, 256, 3, in R, G, B
order) uint8 arrays and the name of each patch's source; with --sheet, a
contact sheet of every 8th patch. Without the packages it says which to
install:

    apt-get install -y lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 \\
        mate-backgrounds plasma-workspace-wallpapers
"""
import argparse
import os
import sys

import numpy as np

SIZE = 256
SHORT_SIDE = 1024

# (Debian package, file) of every photograph used; the packages' drawings and
# renderings are left out.
_LOMIRI = "/usr/share/backgrounds/"
_MATE = "/usr/share/backgrounds/mate/nature/"
_PLASMA = "/usr/share/wallpapers/%s/contents/images/2560x1600.jpg"
PHOTOGRAPHS = (
    [("lomiri-wallpapers-16.04", _LOMIRI + n + ".jpg") for n in (
        "Bridge_by_Sander_Klootwijk", "Dragonfly_by_Bolly", "Picture_0B_by_freespace",
        "Picture_1A_by_freespace", "Wine_by_Jakkub_Mede", "aitzgorri_by_Aitzol_Berasategi",
        "analogpattern_by_Peter_Nerlich", "free_by_Peter_Nerlich",
        "friends_by_Aitzol_Berasategi", "greentock_by_Peter_Nerlich",
        "life_by_Aitzol_Berasategi", "picosdeeuropa_by_Aitzol_Berasategi",
        "seeding_by_Clements_Engelhardt", "sunset_by_Aitzol_Berasategi",
        "umang_by_Abhishek_Mudgal")] +
    [("lomiri-wallpapers-20.04", _LOMIRI + n + ".jpg") for n in (
        "Infinite-Sea_by_Aury88", "Kleiber_by_Lukas_Baubkus")] +
    [("mate-backgrounds", _MATE + n + ".jpg") for n in (
        "Aqua", "Blinds", "Dune", "FreshFlower", "Garden", "GreenMeadow", "LadyBird",
        "RainDrops", "Storm", "TwoWings", "Wood", "YellowFlower")] +
    [("plasma-workspace-wallpapers", _PLASMA % n) for n in (
        "BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow",
        "FallenLeaf", "Grey", "Kite", "OneStandsOut", "Path", "summer_1am")])

PACKAGES = sorted({p for p, _ in PHOTOGRAPHS})


def missing_packages():
    return sorted({p for p, f in PHOTOGRAPHS if not os.path.exists(f)})


def install_hint():
    return "apt-get install -y " + " ".join(missing_packages() or PACKAGES)


def cut(path):
    """(colour tiles, grey tiles) of one photograph, before the filter."""
    from PIL import Image
    im = Image.open(path).convert("RGB")
    w, h = im.size
    k = min(1.0, SHORT_SIDE / min(w, h))
    if k < 1.0:
        im = im.resize((round(w * k), round(h * k)), Image.LANCZOS)
    rgb = np.asarray(im, np.uint8)
    grey = np.asarray(im.convert("L"), np.uint8)
    rows, cols = grey.shape[0] // SIZE, grey.shape[1] // SIZE
    colour, mono = [], []
    for r in range(rows):
        for c in range(cols):
            sl = (slice(r * SIZE, (r + 1) * SIZE), slice(c * SIZE, (c + 1) * SIZE))
            colour.append(rgb[sl])
            mono.append(grey[sl])
    return colour, mono


def keep(grey):
    return np.count_nonzero((grey == 0) | (grey == 255)) < grey.size // 4


def make():
    """(grey (N,256,256), colour (N,256,256,3), source names) for every kept
    tile of every photograph, in the order of PHOTOGRAPHS."""
    lack = missing_packages()
    if lack:
        raise FileNotFoundError("photographs missing; install them with: " + install_hint())
    greys, colours, names = [], [], []
    for _, path in PHOTOGRAPHS:
        colour, mono = cut(path)
        for i, (c, g) in enumerate(zip(colour, mono)):
            if keep(g):
                greys.append(g)
                colours.append(c)
                names.append("%s#%d" % (os.path.basename(path.replace("/contents/images", "")), i))
    return np.stack(greys), np.stack(colours), names


def photograph_of(names):
    """The index of each patch's photograph (0, 1, ...), from the names that
    make() gives: a photograph's tiles come together, numbered upwards (some
    photographs share a file name, so a tile number that does not rise starts
    a new one too)."""
    out, photo, last = [], -1, (None, None)
    for name in names:
        file, tile = str(name).rsplit("#", 1)
        tile = int(tile)
        if file != last[0] or tile <= last[1]:
            photo += 1
        out.append(photo)
        last = (file, tile)
    return np.array(out)


def load(cache):
    """The patches, from the cache file when it exists, else cut and cached."""
    if cache and os.path.exists(cache):
        z = np.load(cache)
        return z["grey"], z["colour"], list(z["names"])
    grey, colour, names = make()
    if cache:
        np.savez(cache, grey=grey, colour=colour, names=np.array(names))
    return grey, colour, names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out")
    ap.add_argument("--sheet")
    args = ap.parse_args()
    try:
        grey, colour, names = make()
    except FileNotFoundError as e:
        print(e, file=sys.stderr)
        return 2
    print("%d patches from %d photographs (packages: %s)" % (len(grey), len(PHOTOGRAPHS),
                                                             ", ".join(PACKAGES)))
    if args.out:
        np.savez(args.out, grey=grey, colour=colour, names=np.array(names))
    if args.sheet:
        from PIL import Image
        pick = colour[::8]
        cols = 16
        rows = (len(pick) + cols - 1) // cols
        t = 64
        sheet = Image.new("RGB", (cols * t, rows * t))
        for i, p in enumerate(pick):
            sheet.paste(Image.fromarray(p).resize((t, t)), ((i % cols) * t, (i // cols) * t))
        sheet.save(args.sheet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
