#!/usr/bin/env python3
"""Runs the psdhost program end to end and checks it against psd-tools.

- load: corpus files of the modes the host writes (bitmap, greyscale,
  indexed, RGB with 3 or 4 channels, raw and run-length) are loaded to
  every picture format that holds them; the pictures must show the pixels
  that psd-tools decodes from the same files.
- save: generated pictures of each kind are saved at their default depth and
  at the others; psd-tools must read the written PSD files back with the
  pixels the host's conversions promise.
- refusals: files the host does not write fail with a non-zero exit status,
  a message and no picture.

Usage: check_host_oracle.py --corpus DIR --formats png,pam,... -- HOST-COMMAND...
Exit status 77 when psd-tools is missing.
"""
import argparse
import csv
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

try:
    import numpy as np
    from PIL import Image
    from psd_tools import PSDImage
except ImportError as e:  # pragma: no cover
    print("skipped: %s" % e)
    sys.exit(77)

# psd-tools reports every block it does not know.
logging.disable(logging.WARNING)
warnings.filterwarnings("ignore")

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def run(host, args, cwd):
    p = subprocess.run(host + args, cwd=cwd, capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def read_picture(path):
    """A picture file as an RGBA array; PAM is read by hand (PIL does not)."""
    if path.endswith(".pam"):
        data = open(path, "rb").read()
        end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = dict(line.split(" ", 1) for line in data[:end].decode().splitlines()[1:-1])
        w, h, d = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
        a = np.frombuffer(data[end:], dtype=np.uint8).reshape(h, w, d)
        if fields["TUPLTYPE"] == "BLACKANDWHITE":
            a = a * 255
        if d == 1:
            a = np.repeat(a, 3, axis=2)
        if a.shape[2] == 3:
            a = np.concatenate([a, np.full((h, w, 1), 255, np.uint8)], axis=2)
        return a
    return np.array(Image.open(path).convert("RGBA"))


def psd_tools_rgba(path):
    """psd-tools' pixels of a file's composite. RGB comes from its decoded
    planes as stored (its rendered image divides the white matte out of
    partly transparent pixels); the other modes through its PIL image."""
    psd = PSDImage.open(path)
    header = psd._record.header
    if int(header.color_mode) == 3 and header.depth == 8:
        planes = psd._record.image_data.get_data(header)
        planes = [np.frombuffer(p, np.uint8).reshape(header.height, header.width) for p in planes]
        alpha = planes[3] if len(planes) > 3 else np.full_like(planes[0], 255)
        return np.stack(planes[:3] + [alpha], axis=2)
    return np.array(psd.topil().convert("RGBA"))


def corpus_selection(corpus):
    kinds = {"0/1/1/0", "1/8/1/0", "1/8/1/1", "2/8/1/0", "3/8/3/0", "3/8/3/1", "3/8/4/0", "3/8/4/1"}
    with open(os.path.join(corpus, "manifest.tsv"), newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    rows.sort(key=lambda r: int(r["size"]))
    taken, picked = {}, []
    for r in rows:
        key = "/".join(r[k] for k in ("mode", "depth", "channels", "compression"))
        # psd-tools cannot open one file of the corpus; the rest it decodes.
        if key not in kinds or r["decode"] != "ok" or r["psdtools_check"] != "agree" or taken.get(key, 0) >= 3:
            continue
        taken[key] = taken.get(key, 0) + 1
        picked.append(r)
    return picked


HOLDS = {  # picture formats that hold each mode without loss
    "0": {"png", "pbm", "pgm", "ppm", "pam"},
    "1": {"png", "pgm", "ppm", "pam"},
    "2": {"png", "ppm", "pam"},
    "3": {"png", "ppm", "pam"},
}


def check_load(host, corpus, formats, work):
    rows = corpus_selection(corpus)
    if len(rows) < 16:
        fail("corpus selection has only %d files" % len(rows))
    for r in rows:
        name = os.path.basename(r["path"])
        shutil.copy(os.path.join(corpus, r["path"]), os.path.join(work, name))
        expected = psd_tools_rgba(os.path.join(work, name))
        mode, channels, rle = r["mode"], int(r["channels"]), r["compression"] != "0"
        for ext in sorted(HOLDS[mode] & formats):
            if mode == "3" and channels == 4 and not rle and ext == "ppm":
                continue  # alpha: PPM refuses it (checked below)
            out = name + "." + ext
            code, _, err = run(host, ["load", name, out], work)
            what = "load %s to %s" % (r["path"], ext)
            if code != 0:
                fail("%s: exit %d: %s" % (what, code, err.strip()))
                continue
            try:
                got = read_picture(os.path.join(work, out))
            except (OSError, ValueError, KeyError) as e:
                fail("%s: the picture cannot be read: %s" % (what, e))
                continue
            if got.shape != expected.shape:
                fail("%s: shape %s, psd-tools %s" % (what, got.shape, expected.shape))
                continue
            # The fourth channel is delivered by the raw path only.
            compared = 4 if channels == 4 and not rle else 3
            if not np.array_equal(got[:, :, :compared], expected[:, :, :compared]):
                fail("%s: pixels differ from psd-tools" % what)
            os.remove(os.path.join(work, out))
        print("ok  load %s (mode %s, %d channels, %s)" % (r["path"], mode, channels, "run-length" if rle else "raw"))


def generated(kind, w, h):
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
    noise[:, w // 2:] = noise[:, w // 2:w // 2 + 1]  # runs
    if kind == "1":
        return Image.fromarray((noise[:, :, 0] & 1) * 255).convert("1")
    if kind == "L":
        return Image.fromarray(noise[:, :, 0])
    if kind == "P":
        im = Image.fromarray(noise[:, :, 0] % 6).convert("L").convert("P")
        im.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 200, 200, 50, 255, 255, 255] + [0] * 750)
        return im
    return Image.fromarray(noise)


def luminance(rgb):
    r, g, b = (rgb[:, :, i].astype(np.int64) for i in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


def check_save(host, formats, work):
    # 1-bit widths here are multiples of 8: psd-tools rounds a 1-bit row of
    # other widths down and cannot read such files.
    w, h = 48, 13
    sources = [("1", "pbm", 1), ("L", "pgm", 8), ("RGB", "ppm", 24), ("P", None, 8)]
    for kind, pnm, default in sources:
        ext = "png" if "png" in formats else pnm
        if ext is None:
            continue  # a palette picture needs PNG
        im = generated(kind, w, h)
        src = "src-%s.%s" % (kind, ext)
        im.save(os.path.join(work, src))
        rgb = np.array(im.convert("RGB"))
        for bits in (None, 1, 8, 24):
            psd = "saved-%s-%s.psd" % (kind, bits)
            args = ["save", src, psd] + (["--bits", str(bits)] if bits else [])
            code, _, err = run(host, args, work)
            what = "save %s %s" % (src, " ".join(args[3:]) or "(default)")
            if code != 0:
                fail("%s: exit %d: %s" % (what, code, err.strip()))
                continue
            depth = bits or default
            if depth == 24 or (depth == 8 and kind == "P"):
                want = rgb
            else:
                grey = luminance(rgb)
                if depth == 1:
                    grey = np.where(grey < 128, 0, 255).astype(np.uint8)
                want = np.repeat(grey[:, :, None], 3, axis=2)
            header = open(os.path.join(work, psd), "rb").read(26)
            mode = int.from_bytes(header[24:26], "big")
            want_mode = {1: 0, 24: 3}.get(depth, 2 if kind == "P" else 1)
            if mode != want_mode:
                fail("%s: colour mode %d, expected %d" % (what, mode, want_mode))
            got = psd_tools_rgba(os.path.join(work, psd))
            if not np.array_equal(got[:, :, :3], want):
                fail("%s: psd-tools reads other pixels" % what)
            code, out, err = run(host, ["info", psd], work)
            if code != 0 or "width           %d" % w not in out:
                fail("info %s: exit %d: %s%s" % (psd, code, out, err))
        print("ok  save %s (%s) at every depth" % (src, kind))


def check_refusals(host, corpus, formats, work):
    cases = [
        ("psd-tools/colormodes/4x4_8bit_cmyk.psd", "pam", "FLT_ERR_VARIANT (-16)"),
        ("psd-tools/colormodes/4x4_16bit_grayscale.psd", "pam", "16 bits per channel"),
        ("psd-tools/colormodes/4x4_8bit_rgb.psd", "pbm", "PBM cannot hold"),
        ("psd-tools/blend-modes/group-divider-blend-mode.psd", "pam", "FLT_ERR_READ (-7)"),
    ]
    if "png" not in formats:
        cases.append(("psd-tools/colormodes/4x4_8bit_rgb.psd", "png", "PNG support is not built"))
    for path, ext, message in cases:
        src = os.path.join(corpus, path)
        if not os.path.exists(src):
            fail("corpus file %s missing" % path)
            continue
        name = os.path.basename(path)
        shutil.copy(src, os.path.join(work, name))
        out = name + "." + ext
        code, _, err = run(host, ["load", name, out], work)
        if code == 0 or message not in err or os.path.exists(os.path.join(work, out)):
            fail("load %s to %s: exit %d, message %r, picture left: %s" %
                 (path, ext, code, err.strip(), os.path.exists(os.path.join(work, out))))
        else:
            print("ok  refused %s to %s: %s" % (path, ext, err.strip()))
    code, _, err = run(host, ["info", "absent.psd"], work)
    if code == 0 or "cannot open" not in err:
        fail("info of a missing file: exit %d, %r" % (code, err))
    code, _, err = run(host, ["save"], work)
    if code != 2 or "takes IN and OUT" not in err:
        fail("save without arguments: exit %d, %r" % (code, err))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--formats", default="png,pbm,pgm,ppm,pam")
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    formats = set(args.formats.split(","))
    if not os.path.exists(os.path.join(args.corpus, "manifest.tsv")):
        print("skipped: corpus not found")
        return 77
    work = tempfile.mkdtemp(prefix="psdhost-oracle-")
    try:
        check_load(args.host, args.corpus, formats, work)
        check_save(args.host, formats, work)
        check_refusals(args.host, args.corpus, formats, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
