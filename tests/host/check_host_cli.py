#!/usr/bin/env python3
"""Runs the psdhost program end to end, as a person or a script would.

- a table of command lines: exit status and the key words of stdout and
  stderr;
- standard input and output: "-" as IN and as OUT, against the same
  conversion between files;
- batches with failures among successes: every good file converted, every
  bad one named with its reason, the last line counting both, exit 1;
- outputs that must not be damaged: a failing save or load over an existing
  file leaves it byte for byte, and no temporary file stays behind;
- with --png: PNG files of several strips, at the default level and at
  levels 0 and 9, open in every PNG reader found here (ImageMagick, vips,
  PIL) with the pixels of the host's own PPM of the same file;
- with --signals (POSIX hosts): SIGINT, SIGTERM and SIGHUP in the middle of
  a load end the process with 130, 143 and 129, the existing picture
  unchanged and no temporary file left; a reader of standard output that
  stops early leaves no temporary file either.

- with --windows: NUL is a device, written directly.

Usage: check_host_cli.py [--signals] [--png] [--windows] -- HOST-COMMAND...
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def ok(what):
    print("ok  " + what)


def run(host, args, cwd, stdin=b""):
    p = subprocess.run(host + args, cwd=cwd, input=stdin, capture_output=True, timeout=600)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def psd(mode, channels, depth, width, height, planes=None, compression=0, packed=None, colour=b""):
    """A PSD file: header, colour data, empty sections, compression word and
    image data (raw planes, or PackBits rows with their byte counts)."""
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, depth, mode)
    body = struct.pack(">I", len(colour)) + colour + struct.pack(">II", 0, 0) + struct.pack(">H", compression)
    if packed is not None:
        body += b"".join(struct.pack(">H", len(r)) for r in packed) + b"".join(packed)
    else:
        body += b"".join(planes)
    return head + body


def rgb_psd(width, height, seed=1):
    planes = [bytes((x * 7 + y * 13 + c * 50 + seed) % 256 for y in range(height) for x in range(width))
              for c in range(3)]
    return psd(3, 3, 8, width, height, planes)


def ppm(width, height, seed=3):
    return b"P6\n%d %d\n255\n" % (width, height) + bytes((i * 31 + seed) % 256 for i in range(width * height * 3))


def pgm(width, height, seed=5):
    return b"P5\n%d %d\n255\n" % (width, height) + bytes((i * 17 + seed) % 256 for i in range(width * height))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(folder):
    return [n for n in os.listdir(folder) if ".psdhost-" in n]


def make_files(work):
    write(os.path.join(work, "a.psd"), rgb_psd(5, 4))
    write(os.path.join(work, "b.psd"), rgb_psd(3, 7, seed=9))
    write(os.path.join(work, "cmyk.psd"), psd(4, 4, 8, 2, 2, [b"\0" * 4] * 4))
    write(os.path.join(work, "zip.psd"), psd(3, 3, 8, 2, 2, [b"\0" * 4] * 3, compression=2))
    write(os.path.join(work, "deep.psd"), psd(1, 1, 16, 2, 2, [b"\0" * 8]))
    # Row 1 packs to five bytes where the image is four wide.
    write(os.path.join(work, "badrow.psd"),
          psd(1, 1, 8, 4, 2, packed=[b"\x03abcd", b"\x04abcde"], compression=1))
    write(os.path.join(work, "cut.psd"), rgb_psd(5, 4)[:-7])
    write(os.path.join(work, "a.ppm"), ppm(6, 5))
    write(os.path.join(work, "g.pgm"), pgm(7, 3))
    write(os.path.join(work, "text.ppm"), b"hello")
    # A plain PPM whose samples end after the first row.
    write(os.path.join(work, "short.ppm"), b"P3\n3 3\n255\n1 2 3 4 5 6 7 8 9\n10 11\n")
    os.mkdir(os.path.join(work, "folder"))


TABLE = [
    # args, status, stdout key word, stderr key word ("" for empty)
    (["--help"], 0, "usage: psdhost info", ""),
    (["help", "load"], 0, "--out-dir DIR", ""),
    (["save", "--help"], 0, "--bits N", ""),
    (["--version"], 0, "psdhost ", ""),
    ([], 2, "", "no command given"),
    (["load", "a.psd"], 2, "", "takes IN and OUT"),
    (["load", "a.psd", "x.ppm", "--bits=8"], 2, "", "'--bits' is not one of load's"),
    (["--frobnicate", "info", "a.psd"], 2, "", "unknown option '--frobnicate'"),
    (["info", "absent.psd"], 1, "", "cannot open absent.psd: No such file or directory"),
    (["info", "folder"], 1, "", "folder is a directory"),
    (["info", "cmyk.psd"], 1, "", "CMYK colour mode is not one the module loads"),
    (["info", "a.psd", "zip.psd"], 0, "ZIP (compression word 2)", ""),
    (["info", "deep.psd"], 0, "no: 16 bits per channel: the module loads 8-bit channels", ""),
    (["load", "zip.psd", "z.ppm"], 1, "", "ZIP-compressed image data is not one the module loads"),
    (["load", "deep.psd", "d.pgm"], 1, "", "16 bits per channel: the module loads 8-bit channels"),
    (["load", "a.psd", "folder"], 2, "", "cannot tell the picture format of folder"),
    (["load", "--format", "ppm", "a.psd", "folder"], 1, "", "folder is a directory"),
    (["load", "a.psd", "out.ppm"], 0, "loaded a.psd into out.ppm", ""),
    (["load", "-q", "a.psd", "quiet.ppm"], 0, "", ""),
    (["save", "a.ppm", "out.psd", "--bits=8"], 0, "8 bits per pixel, greyscale", ""),
    (["save", "a.ppm", "x16.psd", "--bits=16"], 1, "", "16 bits per pixel is not a depth the module saves (1, 8 or 24)"),
    (["save", "text.ppm", "t.psd"], 1, "", "not a PNG or PNM picture"),
    (["save", "a.ppm", "no-such-folder/x.psd"], 1, "", "cannot create no-such-folder/x.psd"),
]


def check_table(host, work):
    for args, status, out_word, err_word in TABLE:
        code, out, err = run(host, args, work)
        out = out.decode("utf-8", "replace")
        shown = " ".join(args) or "(nothing)"
        good = code == status
        good &= (out == "") if not out_word else (out_word in out)
        good &= (err == "") if not err_word else (err_word in err)
        if good:
            ok("psdhost %s -> %d" % (shown, code))
        else:
            fail("psdhost %s: exit %d (want %d), stdout %r, stderr %r" % (shown, code, status, out[:300], err[:300]))
    if leftovers(work):
        fail("temporary files left: %s" % leftovers(work))


def check_json(host, work):
    code, out, err = run(host, ["info", "--json", "a.psd", "zip.psd", "absent.psd"], work)
    lines = out.decode().splitlines()
    if code != 1 or len(lines) != 3:
        fail("info --json: exit %d, %d lines: %r %r" % (code, len(lines), out, err))
        return
    objects = [json.loads(line) for line in lines]
    keys = {"file", "ok", "result", "error", "width", "height", "bitsPerPixel", "imageSize", "compression", "mode",
            "channels", "depth", "loadable"}
    for o in objects:
        if not keys <= set(o):
            fail("info --json lacks %s" % sorted(keys - set(o)))
    a, z, absent = objects
    want = [(a["ok"], True), (a["result"], "FLT_OK"), (a["width"], 5), (a["height"], 4), (a["bitsPerPixel"], 24),
            (a["imageSize"], 64), (a["compression"], "raw"), (a["mode"], "RGB"), (a["loadable"], True),
            (a["error"], None), (z["ok"], True), (z["compression"], "ZIP"), (z["loadable"], False),
            (absent["ok"], False), (absent["result"], None), (absent["loadable"], False)]
    if all(got == expected for got, expected in want) and "No such file" in absent["error"]:
        ok("info --json: one object per file with the fields")
    else:
        fail("info --json: %r" % objects)
    # A file that is no PSD file has no header facts, only the reason.
    for name in ("text.ppm", "a.ppm"):
        code, out, _ = run(host, ["info", "--json", name], work)
        o = json.loads(out.decode())
        if code != 1 or o["mode"] is not None or o["channels"] is not None or "not a PSD file" not in (o["why"] or ""):
            fail("info --json %s: exit %d, %r" % (name, code, o))


def check_streams(host, work, png):
    # load: standard input to standard output, PNM by default.
    code, out, err = run(host, ["load", "-", "-"], work, stdin=read(os.path.join(work, "a.psd")))
    run(host, ["load", "a.psd", "ref.ppm"], work)
    if code == 0 and out == read(os.path.join(work, "ref.ppm")) and err == "":
        ok("load - - writes the PPM of the file to stdout")
    else:
        fail("load - -: exit %d, %d bytes, stderr %r" % (code, len(out), err))
    code, out, _ = run(host, ["load", "--format=pam", "a.psd", "-"], work)
    if code != 0 or not out.startswith(b"P7\nWIDTH 5\nHEIGHT 4\n"):
        fail("load --format=pam a.psd -: exit %d, %r" % (code, out[:40]))
    if png:
        code, out, _ = run(host, ["load", "--format", "png", "a.psd", "-"], work)
        if code != 0 or not out.startswith(b"\x89PNG\r\n\x1a\n"):
            fail("load --format png a.psd -: exit %d, %r" % (code, out[:10]))
        # A PNG cut in its image data: named as standard input, once, never
        # by its spooled copy.
        code, _, err = run(host, ["save", "-", "cut.psd"], work, stdin=out[:-20])
        if code != 1 or not err.startswith("save: cannot read PNG standard input: ") or ".psdhost-" in err:
            fail("save of a cut PNG on stdin: exit %d, %r" % (code, err))
    # save: a picture on standard input, told apart by content, to stdout.
    run(host, ["save", "a.ppm", "ref.psd"], work)
    code, out, err = run(host, ["save", "-", "-"], work, stdin=read(os.path.join(work, "a.ppm")))
    if code == 0 and out == read(os.path.join(work, "ref.psd")) and err == "":
        ok("save - - writes the PSD file of the picture to stdout")
    else:
        fail("save - -: exit %d, %d bytes, stderr %r" % (code, len(out), err))
    code, out, err = run(host, ["save", "-", "from-stdin.psd"], work, stdin=b"not a picture")
    if code != 1 or "standard input: not a PNG or PNM picture" not in err or os.path.exists(
            os.path.join(work, "from-stdin.psd")):
        fail("save of a text on stdin: exit %d, %r" % (code, err))
    code, out, err = run(host, ["load", "-", "x.ppm"], work, stdin=read(os.path.join(work, "cmyk.psd")))
    if code != 1 or "standard input: CMYK colour mode" not in err:
        fail("load of CMYK on stdin: exit %d, %r" % (code, err))
    for command in ("info", "load"):
        code, out, err = run(host, [command, "-"] + (["x.ppm"] if command == "load" else []), work, stdin=b"")
        if code != 1 or "%s: standard input: not a PSD file: it is empty" % command not in err:
            fail("%s of nothing on stdin: exit %d, %r" % (command, code, err))


def pnm_pixels(data):
    """The samples of a binary PGM or PPM (comments allowed) as RGB bytes."""
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    samples = data[at + 1:]
    if data[:2] == b"P5":
        return bytes(v for v in samples for _ in range(3))
    return samples


def png_peers():
    """Readers that turn a PNG file into RGB bytes, by name."""
    peers = {}
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    if convert:
        peers["ImageMagick"] = lambda path: subprocess.run([convert, path, "-depth", "8", "rgb:-"],
                                                           capture_output=True, check=True).stdout
    vips = shutil.which("vips")
    if vips:
        def by_vips(path):
            out = path + ".vips.pnm"
            subprocess.run([vips, "copy", path, out], capture_output=True, check=True)
            return pnm_pixels(read(out))
        peers["vips"] = by_vips
    try:
        from PIL import Image

        def by_pil(path):
            with Image.open(path) as im:
                return im.convert("RGB").tobytes()
        peers["PIL"] = by_pil
    except ImportError:
        pass
    return peers


def photo_planes(width, height, channels):
    """Smooth gradients under a little noise, as a photograph's planes."""
    noise = os.urandom(width * height)
    return [bytes(((x * (c + 1) + y * 2) // 3 + noise[y * width + x] % 9) % 256 for y in range(height)
                  for x in range(width)) for c in range(channels)]


def check_png_peers(host, work):
    peers = png_peers()
    if not peers:
        print("skipped: no PNG reader here to compare with")
        return
    # 640 x 600 RGB: rows of 1920 bytes, several strips of rows.
    files = {
        "photo.psd": psd(3, 3, 8, 640, 600, photo_planes(640, 600, 3)),
        "photo-grey.psd": psd(1, 1, 8, 333, 900, photo_planes(333, 900, 1)),
        "photo-indexed.psd": psd(2, 1, 8, 50, 40, photo_planes(50, 40, 1),
                                 colour=bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes(256)),
        "photo-bitmap.psd": psd(0, 1, 1, 61, 30, [os.urandom(8 * 30)]),
    }
    for name, data in files.items():
        write(os.path.join(work, name), data)
        stem = name[:-4]
        code, _, err = run(host, ["load", name, stem + "-ref.ppm"], work)
        if code != 0:
            fail("load %s to PPM: exit %d, %r" % (name, code, err))
            continue
        want = pnm_pixels(read(os.path.join(work, stem + "-ref.ppm")))
        sizes = {}
        for level in (None, "0", "9"):
            png = "%s-%s.png" % (stem, level or "default")
            code, _, err = run(host, ["load", name, png] + (["--png-level", level] if level else []), work)
            if code != 0:
                fail("load %s to %s: exit %d, %r" % (name, png, code, err))
                continue
            sizes[level] = os.path.getsize(os.path.join(work, png))
            for peer, decode in peers.items():
                try:
                    got = decode(os.path.join(work, png))
                except subprocess.CalledProcessError as e:
                    fail("%s cannot read %s: %r" % (peer, png, e.stderr))
                    continue
                if got != want:
                    fail("%s reads other pixels from %s than the PPM has" % (peer, png))
        if name == "photo.psd" and len(sizes) == 3 and not sizes["0"] > sizes[None] >= sizes["9"] * 0.9:
            fail("PNG sizes by level do not follow the level: %r" % sizes)
    ok("PNG files of several strips open with the PPM's pixels in %s" % ", ".join(sorted(peers)))


def check_devices(host, work):
    """A device is written directly and never replaced (POSIX hosts)."""
    code, out, err = run(host, ["load", "--format", "ppm", "a.psd", "/dev/null"], work)
    code2, _, err2 = run(host, ["save", "a.ppm", "/dev/null"], work)
    if code == 0 and code2 == 0 and os.path.exists("/dev/null") and not os.path.isfile("/dev/null"):
        ok("load and save to /dev/null leave the device a device")
    else:
        fail("/dev/null: exit %d %d, %r %r" % (code, code2, err, err2))
    if not os.path.exists("/dev/full"):
        print("skipped: no /dev/full to refuse writes")
        return
    # A device that refuses every write: named with the system's reason,
    # whether the picture fails at its first rows or only at its end.
    write(os.path.join(work, "wide.psd"), rgb_psd(700, 600))
    for args in (["load", "--format", "ppm", "a.psd", "/dev/full"], ["load", "--format", "ppm", "wide.psd", "/dev/full"],
                 ["load", "--format", "png", "wide.psd", "/dev/full"], ["save", "a.ppm", "/dev/full"]):
        code, _, err = run(host, args, work)
        if code == 1 and "cannot write /dev/full: No space left on device" in err:
            ok("%s: the device's refusal named" % " ".join(args))
        else:
            fail("%s: exit %d, %r" % (" ".join(args), code, err))
    # A report that cannot be written is a failure too.
    for args in (["info", "a.psd"], ["--help"]):
        with open("/dev/full", "wb") as full:
            p = subprocess.run(host + args, cwd=work, stdout=full, stderr=subprocess.PIPE, timeout=600)
        err = p.stderr.decode("utf-8", "replace")
        if p.returncode == 1 and "cannot write standard output: No space left on device" in err:
            ok("psdhost %s > /dev/full: exit 1, the reason named" % " ".join(args))
        else:
            fail("psdhost %s > /dev/full: exit %d, %r" % (" ".join(args), p.returncode, err))


def check_windows_devices(host, work):
    """NUL, Windows' null device, is written directly and never replaced."""
    for args in (["load", "--format", "ppm", "a.psd", "NUL"], ["save", "a.ppm", "nul"]):
        code, _, err = run(host, args, work)
        if code == 0 and err == "" and not leftovers(work):
            ok("%s: written to the device" % " ".join(args))
        else:
            fail("%s: exit %d, %r" % (" ".join(args), code, err))


def check_batches(host, work):
    out_dir = os.path.join(work, "batch")
    code, out, err = run(host, ["load", "--out-dir", "batch", "-j", "3", "a.psd", "zip.psd", "b.psd", "cmyk.psd",
                                "absent.psd", "badrow.psd"], work)
    out = out.decode()
    made = sorted(os.listdir(out_dir)) if os.path.isdir(out_dir) else []
    want_err = ["zip.psd: ZIP-compressed", "cmyk.psd: CMYK colour mode", "cannot open absent.psd",
                "badrow.psd: FLT_ROW_UNDECODABLE"]
    if (code == 1 and made == ["a.ppm", "b.ppm"] and out.splitlines()[-1] == "load: 2 converted, 4 failed"
            and all(w in err for w in want_err)):
        ok("load batch: 2 converted, 4 failed, each failure named")
    else:
        fail("load batch: exit %d, made %s, stdout %r, stderr %r" % (code, made, out, err))
    for name in ("a", "b"):
        run(host, ["load", name + ".psd", name + "-single.ppm"], work)
        if os.path.exists(os.path.join(out_dir, name + ".ppm")) and read(os.path.join(out_dir, name + ".ppm")) != read(
                os.path.join(work, name + "-single.ppm")):
            fail("load batch: %s.ppm differs from a single load" % name)

    code, out, err = run(host, ["save", "--out-dir=saved", "--bits", "24", "a.ppm", "g.pgm", "text.ppm",
                                "short.ppm"], work)
    out = out.decode()
    made = sorted(os.listdir(os.path.join(work, "saved"))) if os.path.isdir(os.path.join(work, "saved")) else []
    if (code == 1 and made == ["a.psd", "g.psd"] and out.splitlines()[-1] == "save: 2 converted, 2 failed"
            and "text.ppm: not a PNG or PNM picture" in err and "short.ppm" in err):
        ok("save batch: 2 converted, 2 failed, each failure named")
    else:
        fail("save batch: exit %d, made %s, stdout %r, stderr %r" % (code, made, out, err))

    code, out, err = run(host, ["load", "--out-dir", "dup", "a.psd", "folder/../a.psd"], work)
    if code != 1 or "is that of a.psd too" not in err:
        fail("batch with one output twice: exit %d, %r" % (code, err))
    # An output that cannot be written names its input after the command.
    os.makedirs(os.path.join(work, "taken", "b.ppm"))
    code, out, err = run(host, ["load", "--out-dir", "taken", "a.psd", "b.psd"], work)
    if code != 1 or "load: b.psd: taken/b.ppm is a directory" not in err or out.decode().splitlines()[-1] != (
            "load: 1 converted, 1 failed"):
        fail("batch onto a folder of the output's name: exit %d, %r %r" % (code, out, err))
    code, out, err = run(host, ["load", "--out-dir", "a.psd", "b.psd"], work)
    if code != 1 or "a.psd is not a directory" not in err:
        fail("batch into a file: exit %d, %r" % (code, err))
    for folder in (work, out_dir, os.path.join(work, "saved")):
        if os.path.isdir(folder) and leftovers(folder):
            fail("temporary files left in %s: %s" % (folder, leftovers(folder)))


def check_existing_kept(host, work):
    kept = b"an existing file, byte for byte\n" * 10
    cases = [
        (["save", "short.ppm", "kept.psd"], "kept.psd", "the picture's samples end early"),
        (["save", "a.ppm", "kept.psd", "--bits", "4"], "kept.psd", "FLT_ERR_DEPTH (-27)"),
        (["load", "badrow.psd", "kept.pgm"], "kept.pgm", "FLT_ROW_UNDECODABLE (0)"),
        (["load", "cut.psd", "kept.ppm"], "kept.ppm", "FLT_ERR_READ (-7)"),
    ]
    for args, target, word in cases:
        path = os.path.join(work, target)
        write(path, kept)
        code, _, err = run(host, args, work)
        if code == 1 and word in err and read(path) == kept and not leftovers(work):
            ok("failing %s leaves %s as it was" % (" ".join(args), target))
        else:
            fail("%s: exit %d, %r, kept %s, left %s" % (" ".join(args), code, err, read(path) == kept,
                                                       leftovers(work)))


def check_links(host, work):
    """An output named through a symbolic link replaces the file the link
    names, and the link stays a link (POSIX hosts)."""
    os.mkdir(os.path.join(work, "linked"))
    write(os.path.join(work, "linked", "real.ppm"), b"the old picture\n")
    os.symlink(os.path.join(work, "linked", "real.ppm"), os.path.join(work, "to-real.ppm"))
    os.symlink("linked/new.psd", os.path.join(work, "to-new.psd"))
    run(host, ["load", "a.psd", "ref.ppm"], work)
    run(host, ["save", "a.ppm", "ref.psd"], work)
    for args, link, real, ref in ((["load", "a.psd", "to-real.ppm"], "to-real.ppm", "linked/real.ppm", "ref.ppm"),
                                  (["save", "a.ppm", "to-new.psd"], "to-new.psd", "linked/new.psd", "ref.psd")):
        code, _, err = run(host, args, work)
        link, real = os.path.join(work, link), os.path.join(work, real)
        if (code == 0 and os.path.islink(link) and os.path.isfile(real)
                and read(real) == read(os.path.join(work, ref)) and not leftovers(os.path.join(work, "linked"))):
            ok("%s: the linked file written, the link kept" % " ".join(args))
        else:
            fail("%s: exit %d, %r, link kept %s" % (" ".join(args), code, err, os.path.islink(link)))


def big_psd(path, side):
    with open(path, "wb") as f:
        f.write(psd(3, 3, 8, side, side, planes=[]))
        for _ in range(3):
            f.write(os.urandom(side * side))


def check_signals(host, work, png):
    ext = "png" if png else "ppm"
    for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
        target = os.path.join(work, "interrupted." + ext)
        kept = b"the picture before the interrupted load\n"
        write(target, kept)
        side, caught = 3000, False
        for attempt in range(4):
            big_psd(os.path.join(work, "big.psd"), side)
            args = ["load", "big.psd", "interrupted." + ext] + (["--png-level", "9"] if png else [])
            p = subprocess.Popen(host + args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.time() + 60
            while p.poll() is None and time.time() < deadline:
                temps = leftovers(work)
                if temps and os.path.getsize(os.path.join(work, temps[0])) > 0:
                    p.send_signal(signal.SIGSTOP)  # held while the temporary file is checked
                    caught = bool(leftovers(work))
                    p.send_signal(sig)
                    p.send_signal(signal.SIGCONT)
                    break
                time.sleep(0.001)
            code = p.wait(timeout=60)
            if caught:
                break
            side *= 2  # the load ended before it could be interrupted: a bigger one
        if not caught:
            fail("%s: could not catch a load in the middle" % sig.name)
        elif code == status and read(target) == kept and not leftovers(work):
            ok("%s in the middle of a load: exit %d, the old picture kept, no temporary file" % (sig.name, code))
        else:
            fail("%s: exit %d (want %d), kept %s, left %s" % (sig.name, code, status, read(target) == kept,
                                                              leftovers(work)))
        os.remove(os.path.join(work, "big.psd"))


def check_broken_pipe(host, work):
    """A reader of standard output that stops early ends psdhost without a
    temporary file left: neither the spooled input nor a PSD file written
    whole before it is copied out."""
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    big_psd(os.path.join(work, "pipe.psd"), 1000)
    run(host, ["load", "pipe.psd", "pipe.ppm"], work)
    for args, stdin in ((["load", "-", "-"], "pipe.psd"), (["save", "pipe.ppm", "-"], None)):
        with open(os.path.join(work, stdin or "pipe.ppm"), "rb") as source:
            p = subprocess.Popen(host + args, cwd=work, env=env, stdin=source if stdin else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            head = p.stdout.read(10)
            p.stdout.close()
            code = p.wait(timeout=600)
        if code != 0 and len(head) == 10 and not leftovers(tmp):
            ok("%s | head: ended (%d), no temporary file left" % (" ".join(args), code))
        else:
            fail("%s | head: exit %d, left %s" % (" ".join(args), code, leftovers(tmp)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--signals", action="store_true", help="the host takes POSIX signals")
    parser.add_argument("--png", action="store_true", help="the host reads and writes PNG")
    parser.add_argument("--windows", action="store_true", help="the host is a Windows program (run under Wine)")
    parser.add_argument("host", nargs="+")
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="psdhost-cli-") as work:
        make_files(work)
        check_table(a.host, work)
        check_json(a.host, work)
        check_streams(a.host, work, a.png)
        if a.png:
            check_png_peers(a.host, work)
        if a.signals:
            check_devices(a.host, work)
        if a.windows:
            check_windows_devices(a.host, work)
        check_batches(a.host, work)
        check_existing_kept(a.host, work)
        if a.signals:
            check_links(a.host, work)
            check_signals(a.host, work, a.png)
            check_broken_pipe(a.host, work)
        else:
            print("skipped: interrupting a load (signals are POSIX; this host runs under Wine)")
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
