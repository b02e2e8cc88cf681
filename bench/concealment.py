#!/usr/bin/python3
"""Regenerates the tables of docs/concealment.md: what the classic detectors
of hidden data read on covers, on hides without a switch, with -m and with -p
(passphrase from NIMBROOK_PASSPHRASE, set here), at 5, 25, 50 and 100 % of
each cover's capacity (for -p of the room that -i -p reports), and how much
each hide changed the picture or sound.

    bench/concealment.py [--bin BIN] [--dir DIR] [--self-check]

BIN defaults to build/ci/nimbrook. Covers are made in DIR (default a fresh
temporary directory): pictures with ImageMagick (Debian imagemagick), the
sample sounds of alsa-utils at 8 and 16 bits with sox (Debian sox, alsa-utils).
A cover whose tool is missing is skipped with a note. Payloads are random
bytes from a fixed seed; the coin of -m comes from the system, so its figures
move a little from run to run. Prints Markdown on standard output.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402

import detect  # noqa: E402

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARES = (5, 25, 50, 100)
SOUNDS = ("Front_Center", "Noise")
ALSA = "/usr/share/sounds/alsa"


def have_imagemagick():
    try:
        out = subprocess.run(["convert", "-version"], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "ImageMagick" in out


def have_sox():
    try:
        return subprocess.run(["sox", "--version"], capture_output=True).returncode == 0
    except OSError:
        return False


def write_grey_bmp(path, pixels):
    """8-bit bitmap with the identity grey ramp, bottom-up rows."""
    h, w = pixels.shape
    stride = (w + 3) // 4 * 4
    offset = 54 + 1024
    rows = np.zeros((h, stride), np.uint8)
    rows[:, :w] = pixels
    head = b"BM" + np.array([offset + stride * h, 0, offset, 40], "<u4").tobytes()
    info = (np.array([w, h], "<i4").tobytes() + np.array([1, 8], "<u2").tobytes() +
            np.array([0, stride * h, 2835, 2835, 0, 0], "<u4").tobytes())
    ramp = b"".join(bytes((i, i, i, 0)) for i in range(256))
    with open(path, "wb") as f:
        f.write(head + info + ramp + rows[::-1].tobytes())


def make_covers(d, notes):
    covers = []
    if have_imagemagick():
        plasma = ["-seed", "7", "-size", "640x480", "plasma:fractal", "-blur", "0x1"]
        for name, source in (("plasma:fractal, seed 7, blurred 0x1", plasma),
                             ("logo:", ["logo:"]), ("wizard:", ["wizard:"])):
            path = os.path.join(d, "%s.bmp" % name.split(":")[0])
            subprocess.run(["convert"] + source + ["-type", "truecolor", "BMP3:" + path],
                           check=True)
            covers.append((name + " (24-bit)", path))
        raw = subprocess.run(["convert"] + plasma + ["-colorspace", "gray", "-depth", "8",
                                                     "gray:-"], check=True,
                             capture_output=True).stdout
        path = os.path.join(d, "grey.bmp")
        write_grey_bmp(path, np.frombuffer(raw, np.uint8).reshape(480, 640))
        covers.append(("plasma:fractal in grey (8-bit grey ramp)", path))
    else:
        notes.append("ImageMagick not found (Debian imagemagick): pictures skipped.")
    sounds = [s for s in SOUNDS if os.path.exists(os.path.join(ALSA, s + ".wav"))]
    if have_sox() and sounds:
        for s in sounds:
            for bits in (8, 16):
                path = os.path.join(d, "%s-%d.wav" % (s, bits))
                subprocess.run(["sox", os.path.join(ALSA, s + ".wav"), "-b", str(bits), path],
                               check=True)
                covers.append(("ALSA %s, %d-bit" % (s, bits), path))
    else:
        notes.append("sox or the alsa-utils sample sounds not found (Debian sox, alsa-utils): "
                     "sounds skipped.")
    return covers


PASSPHRASE = "concealment report"


def env_for(switches):
    return dict(os.environ, NIMBROOK_PASSPHRASE=PASSPHRASE) if "-p" in switches else None


def capacity(binary, path, switches=()):
    """The room the info mode reports, with -p the room of -p."""
    sw = ["-p"] if "-p" in switches else []
    err = subprocess.run([binary, "-i"] + sw + [path], capture_output=True, text=True,
                         env=env_for(switches)).stderr
    for line in err.splitlines():
        if line.startswith("You may hide up to "):
            return int(line.split()[5])
    raise RuntimeError("no capacity for %s" % path)


def hide(binary, cover, out, payload, switches):
    shutil.copyfile(cover, out)
    with open(out + ".payload", "wb") as f:
        f.write(payload)
    env = env_for(switches)
    subprocess.run([binary, "-q"] + switches + [out, out + ".payload"], check=True, env=env)
    back = subprocess.run([binary, "-q", "-x"] + (["-p"] if env else []) + [out],
                          check=True, capture_output=True, env=env).stdout
    if back != payload:
        raise RuntimeError("extraction from %s differs" % out)
    return detect.read_media(out)


def fmt(v, digits=3):
    if v is None:
        return ""
    if isinstance(v, str):
        return v
    if v != v:
        return "n/a"
    if v == float("inf"):
        return "inf"
    return "%.*f" % (digits, v)


MODES = (("", []), (" -m", ["-m"]), (" -p", ["-p"]))


def table(binary, name, path, d, rng, modes=MODES):
    """Detectors and distortion of hides at each share of the capacity, one
    column per mode (no switch, -m, -p); a share is of the room the info mode
    reports for that mode."""
    cover = detect.read_media(path)
    _, c = detect.detect(cover)
    caps = [capacity(binary, path, sw) for _, sw in modes]
    sound = cover.kind == "sound"
    q = "SNR dB" if sound else "PSNR dB"
    measures = ["RS", "SPA", "chi2", "chi2x4", q] + ([] if sound else ["dE"])
    head = ["share"] + [m + tag for m in measures for tag, _ in modes]
    rooms = "".join(", with%s %d" % (tag, cap) for cap, (tag, _) in zip(caps[1:], modes[1:])
                    if cap != caps[0])
    lines = ["### %s (%d samples, capacity %d bytes%s)" % (
                 name, sum(x.size for x in cover.channels), caps[0], rooms), "",
             "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    blank = [""] * (len(modes) - 1)
    row = (["cover", fmt(c["rs"])] + blank + [fmt(c["spa"])] + blank + [fmt(c["chi2"], 2)] +
           blank + [fmt(c["chi2x4"], 2)] + blank + [""] * (len(modes) * (len(measures) - 4)))
    lines.append("| " + " | ".join(row) + " |")
    for share in SHARES:
        out = os.path.join(d, "stego" + os.path.splitext(path)[1])
        got = []
        # one payload for every mode, cut to each mode's share
        payload = rng.integers(0, 256, max(caps) * share // 100, dtype=np.uint8).tobytes()
        for cap, (_, sw) in zip(caps, modes):
            try:
                m = hide(binary, path, out, payload[:cap * share // 100], sw)
            except subprocess.CalledProcessError:
                if share != 100:
                    raise
                # the room reported may not include what the mode adds
                got.append(({k: "no room" for k in detect.DETECTORS}, ("no room", "no room")))
                continue
            _, p = detect.detect(m)
            got.append((p, detect.distortion(m, cover)))
        row = ["%d %%" % share]
        for key, digits in (("rs", 3), ("spa", 3), ("chi2", 2), ("chi2x4", 2)):
            row += [fmt(p[key], digits) for p, _ in got]
        row += [fmt(dist[0], 1) for _, dist in got]
        if not sound:
            row += [fmt(dist[1]) for _, dist in got]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def self_check(covers):
    rng = np.random.default_rng(1)
    lines = ["| cover | RS | SPA | chi2 | RS, lowest bits replaced | SPA, replaced | "
             "chi2, replaced | chi2x4, two bits replaced |", "|---|---|---|---|---|---|---|---|"]
    for name, path in covers:
        m = detect.read_media(path)
        _, c = detect.detect(m)
        _, r1 = detect.detect(detect.replaced(m, 1, rng))
        _, r2 = detect.detect(detect.replaced(m, 2, rng))
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fmt(c["rs"]), fmt(c["spa"]), fmt(c["chi2"], 2), fmt(r1["rs"]),
            fmt(r1["spa"]), fmt(r1["chi2"], 2), fmt(r2["chi2x4"], 2)))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(HERE, "build", "ci", "nimbrook"))
    ap.add_argument("--dir")
    ap.add_argument("--self-check", action="store_true",
                    help="only the detectors on the covers and on full replacement")
    args = ap.parse_args()
    d = args.dir or tempfile.mkdtemp(prefix="nimbrook-concealment-")
    os.makedirs(d, exist_ok=True)
    try:
        return report(args, d)
    finally:
        # a directory of our own goes on every way out
        if not args.dir:
            shutil.rmtree(d, ignore_errors=True)


def report(args, d):
    notes = []
    covers = make_covers(d, notes)
    for n in notes:
        print("> " + n + "\n")
    print("## The detectors checked: covers and full replacement\n")
    print(self_check(covers))
    if args.self_check:
        return 0
    if not os.access(args.bin, os.X_OK):
        print("no nimbrook binary at %s" % args.bin, file=sys.stderr)
        return 2
    rng = np.random.default_rng(2001)
    print("## Hides without a switch, with `-m` and with `-p`\n")
    for name, path in covers:
        print(table(args.bin, name, path, d, rng))
    return 0


if __name__ == "__main__":
    sys.exit(main())
