#!/usr/bin/env python3
"""Whole-process timings of psdhost against its I/O floor and its peers.

Each group of commands runs once to warm the page cache, then in rounds:
every command of the group once per round, in turn, so that the machine's
drift touches them all alike. Times are medians with the minimum and maximum
over the rounds; a ratio is taken within each round (the two commands ran
side by side) and shown as the median with its minimum and maximum.

    peer_bench.py --bin DIR [--win32-bin DIR] --work DIR [--rounds N] [--no-growth]

DIR/psdhost, psd_stream_probe, io_floor and stb_psd_to_pnm come from the
bench build; the Win32 build's psdhost.exe and io_floor.exe run under Wine
when --win32-bin is given. The last table, in Markdown, holds every target.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

WIDTH, HEIGHT = 4000, 3000
PYTHON = "/usr/bin/python3"  # Debian's, with psd-tools and PIL
PSD_TOOLS_LOAD = "import sys; from psd_tools import PSDImage; PSDImage.open(sys.argv[1]).topil().tobytes()"
GROWTH = [(1000, 750), (2000, 1500), (4000, 3000), (8000, 6000), (16000, 12000)]


class Command:
    def __init__(self, key, label, argv, env=None):
        self.key, self.label, self.argv, self.env = key, label, argv, env
        self.times, self.rss_kib, self.error = [], 0, None


def run_once(cmd):
    """Runs one command to its end; its wall time in seconds, or None."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd.argv, stdout=null, stderr=subprocess.PIPE, env=cmd.env)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        lines = err.decode(errors="replace").strip().splitlines()
        cmd.error = f"exit {proc.returncode}: {lines[-1] if lines else ''}"
        return None
    cmd.rss_kib = max(cmd.rss_kib, usage.ru_maxrss)
    return elapsed


def measure(cmds, rounds):
    live = [c for c in cmds if run_once(c) is not None]  # warm-up
    for _ in range(rounds):
        for c in list(live):
            t = run_once(c)
            if t is None:  # a command that fails once is left out
                live.remove(c)
                c.times = []
            else:
                c.times.append(t)
    return {c.key: c for c in cmds}


def spread(values, scale=1.0, fmt="{:.0f}"):
    return (fmt.format(statistics.median(values) * scale) + " [" + fmt.format(min(values) * scale) + "–" +
            fmt.format(max(values) * scale) + "]")


def print_group(title, results):
    print(f"\n== {title}")
    for c in results.values():
        if c.times:
            print(f"  {c.label:38} {spread(c.times, 1000):>22} ms  {c.rss_kib / 1024:7.1f} MiB peak RSS")
        else:
            print(f"  {c.label:38} failed ({c.error})")


def ratios(results, num, den):
    a, b = results.get(num), results.get(den)
    if not a or not b or not a.times or not b.times or len(a.times) != len(b.times):
        return None
    return [x / y for x, y in zip(a.times, b.times)]


class Table:
    """The ratio table: one row per target and file, native and under Wine."""

    def __init__(self):
        self.rows = []

    def add(self, what, file, native, wine, target, good):
        def cell(r):
            if r is None:
                return "–"
            return spread(r, fmt="{:.2f}") + "×"

        met = "–" if native is None else ("yes" if good(statistics.median(native)) else "no")
        self.rows.append((what, file, cell(native), cell(wine), target, met))

    def add_text(self, what, file, native, target, met):
        self.rows.append((what, file, native, "–", target, met))

    def print(self):
        head = ("measure", "file", "native", "Win32 under Wine", "target", "met")
        print("\n| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for r in self.rows:
            print("| " + " | ".join(r) + " |")


def wine_env(args):
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    return env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--win32-bin")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--no-growth", action="store_true")
    args = ap.parse_args()
    b = lambda name: os.path.join(args.bin, name)
    w = lambda name: os.path.join(args.work, name)
    convert, vips = shutil.which("convert"), shutil.which("vips")
    env = wine_env(args)
    wine = None
    if args.win32_bin and shutil.which("wine"):
        wine = lambda exe, *rest: ["wine", os.path.join(args.win32_bin, exe), *rest]
    help_text = subprocess.run([b("psdhost"), "--help"], capture_output=True, text=True)
    png_levels = "--png-level" in help_text.stdout + help_text.stderr
    psd_tools = subprocess.run([PYTHON, "-c", "import psd_tools"], capture_output=True).returncode == 0

    print(f"== Sample files, {WIDTH} x {HEIGHT} (psd_stream_probe samples)")
    subprocess.run([b("psd_stream_probe"), "samples", args.work, str(WIDTH), str(HEIGHT)], check=True)
    table = Table()

    # ---- load to PNM
    for name in ("rgb_rle", "rgb_raw", "grey_rle"):
        psd = w(name + ".psd")
        ext = "pgm" if name.startswith("grey") else "ppm"
        pnm = w(f"{name}.{ext}")
        subprocess.run([b("psdhost"), "load", psd, pnm], check=True, capture_output=True)
        size = str(os.path.getsize(pnm))
        cmds = [Command("floor", "I/O floor (read PSD, write PNM)", [b("io_floor"), psd, w("floor.out"), size]),
                Command("host", f"psdhost load x.psd x.{ext}", [b("psdhost"), "load", psd, w("host." + ext)])]
        if convert:
            cmds.append(Command("im", f"convert x.psd[0] x.{ext}", [convert, psd + "[0]", w("im." + ext)]))
        if os.path.exists(b("stb_psd_to_pnm")):
            cmds.append(Command("stb", "stb_image converter", [b("stb_psd_to_pnm"), psd, w("stb." + ext)]))
        if psd_tools:
            cmds.append(Command("psdtools", "psd-tools topil()", [PYTHON, "-c", PSD_TOOLS_LOAD, psd]))
        if wine:
            cmds.append(Command("wfloor", "I/O floor, io_floor.exe (Wine)",
                                wine("io_floor.exe", psd, w("wfloor.out"), size), env))
            cmds.append(Command("whost", "psdhost.exe load (Wine)",
                                wine("psdhost.exe", "load", psd, w("whost." + ext)), env))
        r = measure(cmds, args.rounds)
        print_group(f"load {name}.psd ({os.path.getsize(psd) / 1e6:.1f} MB) to .{ext}: median [min–max] of "
                    f"{args.rounds} rounds", r)
        table.add("load to PNM: psdhost ÷ I/O floor", name, ratios(r, "host", "floor"),
                  ratios(r, "whost", "wfloor"), "≤ 1.2×", lambda x: x <= 1.2)
        table.add("load to PNM: ImageMagick ÷ psdhost", name, ratios(r, "im", "host"),
                  ratios(r, "im", "whost"), "≥ 3×", lambda x: x >= 3)
        table.add("load to PNM: stb_image ÷ psdhost", name, ratios(r, "stb", "host"),
                  ratios(r, "stb", "whost"), "≥ 2×", lambda x: x >= 2)

    # ---- save from PNM
    for name, bits in (("rgb_rle", "24"), ("grey_rle", "8")):
        ext = "pgm" if name.startswith("grey") else "ppm"
        pnm = w(f"{name}.{ext}")
        subprocess.run([b("psdhost"), "save", pnm, w("sized.psd"), "--bits", bits], check=True, capture_output=True)
        size = str(os.path.getsize(w("sized.psd")))
        cmds = [Command("floor", "I/O floor (read PNM, write PSD)", [b("io_floor"), pnm, w("floor.out"), size]),
                Command("host", f"psdhost save x.{ext} x.psd --bits {bits}",
                        [b("psdhost"), "save", pnm, w("host.psd"), "--bits", bits])]
        if convert:
            cmds.append(Command("im", f"convert x.{ext} x.psd", [convert, pnm, w("im.psd")]))
        if wine:
            cmds.append(Command("wfloor", "I/O floor, io_floor.exe (Wine)",
                                wine("io_floor.exe", pnm, w("wfloor.out"), size), env))
            cmds.append(Command("whost", "psdhost.exe save (Wine)",
                                wine("psdhost.exe", "save", pnm, w("whost.psd"), "--bits", bits), env))
        r = measure(cmds, args.rounds)
        print_group(f"save {name}.{ext} to PSD ({int(size) / 1e6:.1f} MB): median [min–max] of {args.rounds} rounds", r)
        table.add("save from PNM: psdhost ÷ I/O floor", f"{name}.{ext}", ratios(r, "host", "floor"),
                  ratios(r, "whost", "wfloor"), "≤ 2×", lambda x: x <= 2)
        table.add("save from PNM: ImageMagick ÷ psdhost", f"{name}.{ext}", ratios(r, "im", "host"),
                  ratios(r, "im", "whost"), "≥ 3.5×", lambda x: x >= 3.5)

    # ---- load to PNG
    for name in ("rgb_rle", "grey_rle"):
        psd = w(name + ".psd")
        cmds = [Command("host", "psdhost load x.psd x.png", [b("psdhost"), "load", psd, w("host.png")])]
        if png_levels:
            for level in ("1", "9"):
                cmds.append(Command("host" + level, f"psdhost load x.psd x.png --png-level {level}",
                                    [b("psdhost"), "load", psd, w(f"host{level}.png"), "--png-level", level]))
        if convert:
            cmds.append(Command("im", "convert x.psd[0] x.png", [convert, psd + "[0]", w("im.png")]))
        if vips:
            cmds.append(Command("vips", "vips copy x.psd x.png", [vips, "copy", psd, w("vips.png")]))
        r = measure(cmds, args.rounds)
        print_group(f"load {name}.psd to PNG: median [min–max] of {args.rounds} rounds", r)
        outputs = {"host": "host.png", "host1": "host1.png", "host9": "host9.png", "im": "im.png", "vips": "vips.png"}
        sizes = {k: os.path.getsize(w(f)) for k, f in outputs.items() if k in r and r[k].times}
        for k, v in sizes.items():
            print(f"  {r[k].label:38} {v / 1e6:10.2f} MB")
        table.add("load to PNG: ImageMagick ÷ psdhost", name, ratios(r, "im", "host"), None, "≥ 5×",
                  lambda x: x >= 5)
        table.add("load to PNG: vips ÷ psdhost", name, ratios(r, "vips", "host"), None, "> 1×", lambda x: x > 1)
        if "host" in sizes and "im" in sizes:
            rel = sizes["host"] / sizes["im"]
            table.add_text("load to PNG: size psdhost ÷ ImageMagick", name, f"{rel:.3f}", "≤ 1.10",
                           "yes" if rel <= 1.10 else "no")
        same = png_readers_agree(w("host.png"), w(name + (".pgm" if name.startswith("grey") else ".ppm")), vips, convert)
        table.add_text("load to PNG: readers see psdhost's pixels", name, same[0], "all agree", same[1])

    if not args.no_growth:
        growth(args, b, w, table)
    print("\n== Ratio table (median [min–max] of the per-round ratios)")
    table.print()


def png_readers_agree(png, pnm, vips, convert):
    """Decodes psdhost's PNG with every reader here and compares the pixels
    with the PNM that psdhost wrote from the same file."""
    with open(pnm, "rb") as f:
        data = f.read()
    # A binary PNM header: magic, width, height, maxval, one white-space byte.
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    pixels = data[at + 1:]
    grey = fields[0] == b"P5"
    checks = {}
    if convert:
        out = subprocess.run([convert, png, "-depth", "8", ("gray:-" if grey else "rgb:-")], capture_output=True)
        checks["ImageMagick"] = out.returncode == 0 and out.stdout == pixels
    if vips:
        raw = png + ".raw"
        ok = subprocess.run([vips, "rawsave", png, raw], capture_output=True).returncode == 0
        checks["vips"] = ok and open(raw, "rb").read() == pixels
    py = PYTHON
    code = ("import sys; from PIL import Image; "
            f"sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('{'L' if grey else 'RGB'}').tobytes())")
    if subprocess.run([py, "-c", "import PIL"], capture_output=True).returncode == 0:
        out = subprocess.run([py, "-c", code, png], capture_output=True)
        checks["PIL"] = out.returncode == 0 and out.stdout == pixels
    if not checks:
        return ("no reader here", "–")
    text = ", ".join(f"{k} {'same' if v else 'DIFFERENT'}" for k, v in checks.items())
    return (text, "yes" if all(checks.values()) else "no")


def growth(args, b, w, table):
    """Load and save time per pixel from 1000 x 750 to 16000 x 12000."""
    rows = []
    for width, height in GROWTH:
        folder = w(f"growth_{width}")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([b("psd_stream_probe"), "samples", folder, str(width), str(height)], check=True,
                       capture_output=True)
        for f in ("rgb_raw.psd", "grey_rle.psd", "grey_raw.psd"):
            os.remove(os.path.join(folder, f))
        psd, ppm = os.path.join(folder, "rgb_rle.psd"), os.path.join(folder, "x.ppm")
        subprocess.run([b("psdhost"), "load", psd, ppm], check=True, capture_output=True)
        cmds = [Command("load", "load", [b("psdhost"), "load", psd, os.path.join(folder, "out.ppm")]),
                Command("save", "save", [b("psdhost"), "save", ppm, os.path.join(folder, "out.psd"), "--bits", "24"]),
                Command("floor", "floor", [b("io_floor"), psd, os.path.join(folder, "floor.out"),
                                           str(os.path.getsize(ppm))])]
        r = measure(cmds, args.rounds)
        rows.append((width, height, r))
        shutil.rmtree(folder)
    print(f"\n== Growth: psdhost on RGB PackBits files, median of {args.rounds} rounds")
    print("| size | load ms | load ns/pixel | save ms | save ns/pixel | floor ms | load peak RSS | save peak RSS |")
    print("|---|---|---|---|---|---|---|---|")
    per_pixel = {"load": [], "save": []}
    for width, height, r in rows:
        px = width * height
        cells = []
        for k in ("load", "save"):
            if r[k].times:
                m = statistics.median(r[k].times)
                per_pixel[k].append(m / px)
                cells += [f"{m * 1000:.0f}", f"{m / px * 1e9:.2f}"]
            else:
                cells += [f"failed ({r[k].error})", "–"]
        floor = f"{statistics.median(r['floor'].times) * 1000:.0f}" if r["floor"].times else "–"
        print(f"| {width} × {height} | " + " | ".join(cells) + f" | {floor} | {r['load'].rss_kib / 1024:.1f} MiB | "
              f"{r['save'].rss_kib / 1024:.1f} MiB |")
    # Linear: the time per pixel of the larger sizes (where start-up no
    # longer counts) stays within a quarter of the 4000 x 3000 figure.
    for k in ("load", "save"):
        values = per_pixel[k][2:]
        if len(values) == 3:
            spread_of = max(values) / min(values)
            table.add_text(f"growth: {k} time per pixel, 4000 × 3000 to 16000 × 12000", "rgb_rle",
                           f"max ÷ min {spread_of:.2f}", "linear (≤ 1.25)", "yes" if spread_of <= 1.25 else "no")


if __name__ == "__main__":
    sys.exit(main())
