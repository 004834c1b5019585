"""Opens the PSD files that fltSave wrote with two independent readers and
fails where one disagrees with the pixels the file should show.

Usage: check_peers.py WRITER CONVERT WORK-FOLDER

WRITER is the peer writer program: it saves files in every form into a
folder together with NAME.rgb (the expected pixels, 8-bit RGB from the top
row down) and manifest.tsv. Every file is opened with psd_tools; bitmap,
greyscale and RGB files also with ImageMagick's CONVERT (ImageMagick 6
refuses indexed PSD files, so it is asked to read none).
"""
import csv
import importlib.metadata
import os
import shutil
import subprocess
import sys

import numpy as np
import psd_tools.compression
from psd_tools import PSDImage

# Colour mode, channels and depth of each form as the file header gives them.
FORMS = {
    "bitmap": (0, 1, 1),
    "grey": (1, 1, 8),
    "indexed": (2, 1, 8),
    "rgb": (3, 3, 8),
}
CONVERT_FORMS = {"bitmap", "grey", "rgb"}


def psd_tools_reads_width(form, width):
    """psd_tools releases before the fix of psd-tools issue #768 take a
    1-bit row as floor(width / 8) bytes (at least 1) instead of
    ceil(width / 8), so they cannot read such widths at all."""
    if form != "bitmap" or hasattr(psd_tools.compression, "_row_size"):
        return True
    return max(width // 8, 1) == (width + 7) // 8


def first_difference(got, expected):
    if got.shape != expected.shape:
        return "shape %s, expected %s" % (got.shape, expected.shape)
    bad = np.argwhere((got != expected).any(axis=-1))
    if len(bad) == 0:
        return None
    y, x = bad[0]
    return "%d pixels differ, first at x=%d y=%d: %s, expected %s" % (
        len(bad), x, y, list(got[y, x]), list(expected[y, x]))


def check_psd_tools(path, form, width, height, expected):
    psd = PSDImage.open(path)
    mode, channels, depth = FORMS[form]
    header = (int(psd.color_mode), psd.channels, psd.depth, psd.width, psd.height)
    if header != (mode, channels, depth, width, height):
        return "header %s, expected %s" % (header, (mode, channels, depth, width, height))
    image = psd.topil()
    if image is None:
        return "no composite image"
    got = np.asarray(image.convert("RGB"), dtype=np.uint8).reshape(height, width, 3)
    return first_difference(got, expected)


def check_convert(convert, path, width, height, expected):
    run = subprocess.run([convert, path + "[0]", "-depth", "8", "rgb:-"], capture_output=True)
    if run.returncode != 0:
        return "convert failed: " + run.stderr.decode(errors="replace").strip()
    if len(run.stdout) != width * height * 3:
        return "%d bytes of pixels, expected %d" % (len(run.stdout), width * height * 3)
    got = np.frombuffer(run.stdout, dtype=np.uint8).reshape(height, width, 3)
    return first_difference(got, expected)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    writer, convert, folder = sys.argv[1:]
    if not os.access(convert, os.X_OK):
        print("FAIL: ImageMagick's convert not found (%s)" % convert)
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run([writer, folder], check=True)

    with open(os.path.join(folder, "manifest.tsv"), newline="") as f:
        entries = list(csv.reader(f, delimiter="\t"))
    if not entries or {e[1] for e in entries} != set(FORMS):
        print("FAIL: the writer did not write every form")
        return 1

    failures = 0
    checks = 0
    skipped = []
    for name, form, width, height in entries:
        width, height = int(width), int(height)
        path = os.path.join(folder, name + ".psd")
        expected = np.fromfile(os.path.join(folder, name + ".rgb"), dtype=np.uint8).reshape(height, width, 3)
        readers = []
        if psd_tools_reads_width(form, width):
            readers.append(("psd_tools", lambda: check_psd_tools(path, form, width, height, expected)))
        else:
            skipped.append(name)
        if form in CONVERT_FORMS:
            readers.append(("convert", lambda: check_convert(convert, path, width, height, expected)))
        for reader, check in readers:
            checks += 1
            try:
                problem = check()
            except Exception as e:  # a reader that cannot open the file disagrees too
                problem = "%s: %s" % (type(e).__name__, e)
            if problem:
                failures += 1
                print("FAIL %s %s: %s" % (reader, name, problem))
    if skipped:
        print("psd_tools %s cannot read 1-bit rows of these widths (psd-tools issue #768): %s"
              % (importlib.metadata.version("psd-tools"), ", ".join(skipped)))
    print("%d files, %d reader checks, %d failed" % (len(entries), checks, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
