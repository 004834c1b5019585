#!/usr/bin/env python3
"""Whole-process timings of psdhost against its I/O floor and its peers.

Each group of commands runs once to warm the page cache, then in rounds:
every command of the group once per round, in turn, so that the machine's
drift touches them all alike, every other round in the reverse order. Times are medians with the minimum and maximum
over the rounds; a ratio is taken within each round (the two commands ran
side by side) and shown as the median with its minimum and maximum.

    peer_bench.py --bin DIR --work DIR [--win32-bin DIR] [--rounds N] [--quick]
                  [--no-growth] [--codec-baseline DIR] [--codec-bench FILE]

DIR/psdhost, psd_stream_probe, io_floor, psd_bench and stb_psd_to_pnm come
from the bench build; the Win32 build's psdhost.exe and io_floor.exe run
under Wine when --win32-bin is given. --codec-baseline names the bin folder
of an older bench build whose psd_bench the codec is compared with, round by
round; --codec-bench a further Google Benchmark program whose figures are
listed. The last table, in Markdown, holds every target.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 4000, 3000
PYTHON = "/usr/bin/python3"  # Debian's, with psd-tools and PIL
PSD_TOOLS_LOAD = "import sys; from psd_tools import PSDImage; PSDImage.open(sys.argv[1]).topil().tobytes()"
GROWTH = [(1000, 750), (2000, 1500), (4000, 3000), (8000, 6000), (16000, 12000)]
GROWTH_QUICK = [(2000, 1500), (4000, 3000), (8000, 6000)]
# The codec's targets: Google Benchmark names and the least speed-up.
CODEC_TARGETS = {"PackBitsDecodeRow/photo/4000/stride3": 2.5, "PackBitsEncodeRow/photo/4000": 4.0}
# A pixel row of three channels decoded as the loader does it, and the
# baseline's case whose three calls did the same work.
PIXEL_ROW_CASE = "PackBitsDecodePixelRow/photo/4000/stride3"
PIXEL_ROW_BASELINE_CASE = "PackBitsDecodeRow/photo/4000/stride3"


def imagemagick():
    """ImageMagick's own program. Its versioned name comes first, so that no
    wrapper script that PATH may put in front of `convert` is timed with it."""
    for name in ("convert-im6.q16", "convert"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Command:
    """One timed program. `fresh`, when given, is its output file, removed
    before each run (untimed): the output is then a new file and no run pays
    for freeing the file it replaces."""

    def __init__(self, key, label, argv, env=None, fresh=None):
        self.key, self.label, self.argv, self.env, self.fresh = key, label, argv, env, fresh
        self.times, self.rss_kib, self.error = [], 0, None


def run_once(cmd):
    """Runs one command to its end; its wall time in seconds, or None.
    Its messages go to a file, not a pipe: programs that a command leaves
    running (Wine's services) would hold a pipe open."""
    if cmd.fresh and os.path.exists(cmd.fresh):
        os.unlink(cmd.fresh)
    with open(os.devnull, "wb") as null, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd.argv, stdout=null, stderr=err, env=cmd.env)
        _, status, _ = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            lines = err.read().decode(errors="replace").strip().splitlines()
            cmd.error = f"exit {proc.returncode}: {lines[-1] if lines else ''}"
            return None
    return elapsed


def peak_rss_kib(cmd):
    """The command's peak resident set, from one more run under
    /usr/bin/time: a child of this (large) Python process would count the
    pages it shares with it until it starts its program."""
    with tempfile.NamedTemporaryFile() as out:
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, *cmd.argv], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=cmd.env)
        text = open(out.name).read().split()
    return int(text[-1]) if r.returncode == 0 and text else 0


def measure(cmds, rounds):
    live = [c for c in cmds if run_once(c) is not None]  # warm-up
    for k in range(rounds):
        # Every other round runs the commands in the reverse order, so that
        # of two neighbours each runs first as often as the other: a command
        # that replaces a file pays for the disk writes still under way from
        # the one before it.
        for c in (list(live) if k % 2 == 0 else live[::-1]):
            t = run_once(c)
            if t is None:  # a command that fails once is left out
                live.remove(c)
                c.times = []
            else:
                c.times.append(t)
    for c in live:
        c.rss_kib = peak_rss_kib(c)
    return {c.key: c for c in cmds}


def spread(values, scale=1.0, fmt="{:.0f}"):
    return (fmt.format(statistics.median(values) * scale) + " [" + fmt.format(min(values) * scale) + "–" +
            fmt.format(max(values) * scale) + "]")


def print_group(title, results):
    print(f"\n== {title}")
    for c in results.values():
        if c.times:
            print(f"  {c.label:42} {spread(c.times, 1000, '{:.1f}'):>24} ms  {c.rss_kib / 1024:7.1f} MiB peak RSS")
        else:
            print(f"  {c.label:42} failed ({c.error})")


def ratios(results, num, den):
    """Per-round ratios num ÷ den; a text instead when either did not run."""
    a, b = results.get(num), results.get(den)
    if not a or not b:
        return None
    for c in (a, b):
        if not c.times:
            return f"{c.label} failed"
    return [x / y for x, y in zip(a.times, b.times)]


def ratio_cell(r):
    """A table cell for ratios(): the spread, the reason a command failed, or – when it did not run."""
    return "–" if r is None else r if isinstance(r, str) else spread(r, fmt="{:.2f}") + "×"


class Table:
    """The ratio table: one row per target and file, native and under Wine."""

    def __init__(self):
        self.rows = []

    def add(self, what, file, native, wine, target, good):
        def met(r):
            return "yes" if good(statistics.median(r)) else "no"

        verdicts = [met(r) for r in (native, wine) if isinstance(r, list)]
        self.rows.append((what, file, ratio_cell(native), ratio_cell(wine), target, " / ".join(verdicts) or "–"))

    def add_text(self, what, file, native, target, met):
        self.rows.append((what, file, native, "–", target, met))

    def print(self):
        head = ("measure", "file", "native", "Win32 under Wine", "target", "met (native / Wine)")
        print("\n| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for r in self.rows:
            print("| " + " | ".join(r) + " |")


class Bench:
    def __init__(self, args):
        self.args = args
        self.convert, self.vips = imagemagick(), shutil.which("vips")
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        self.has_wine = bool(args.win32_bin and shutil.which("wine"))
        self.psd_tools = not args.quick and subprocess.run([PYTHON, "-c", "import psd_tools"],
                                                           capture_output=True).returncode == 0
        self.table = Table()

    def b(self, name):
        return os.path.join(self.args.bin, name)

    def w(self, name):
        return os.path.join(self.args.work, name)

    def wine(self, key, label, exe, *rest):
        return Command(key, label, ["wine", os.path.join(self.args.win32_bin, exe), *rest], self.env)

    def host_has(self, option, *argv):
        """Whether psdhost takes an option (a run of the command with it)."""
        out = subprocess.run([self.b("psdhost"), *argv, option, "1"], capture_output=True, text=True)
        return out.returncode == 0

    def fresh_pair(self, floor_argv, host_argv):
        """The floor and psdhost once more, each writing a new file: where
        replacing a file is slow (a file system that discards freed blocks
        at once), these show the conversion without that cost."""
        return [Command("floornew", "I/O floor, to a new file", floor_argv, fresh=floor_argv[2]),
                Command("hostnew", "psdhost, to a new file", host_argv, fresh=host_argv[3])]

    def measure_apart(self, title, pair, wine_pair, peers):
        """psdhost and its I/O floor alternated as a pair (with the pair
        that writes new files), the two under Wine as a pair of their own,
        then psdhost among its peers: a command that runs right after a
        large program (ImageMagick, psd-tools, Wine) pays for what that one
        leaves behind, so a ratio compares commands with the same
        neighbours. Returns the three groups' results."""
        rp = measure(pair, self.args.rounds)
        print_group(f"{title}: psdhost and its I/O floor", rp)
        rw = {}
        if wine_pair:
            rw = measure(wine_pair, self.args.rounds)
            print_group(f"{title}: under Wine", rw)
        rq = measure(peers, self.args.rounds)
        print_group(f"{title}: psdhost and its peers", rq)
        return rp, rw, rq

    def add_fresh(self, r, what, file):
        self.table.add_text(f"{what}, to a new file: psdhost ÷ I/O floor", file,
                            ratio_cell(ratios(r, "hostnew", "floornew")),
                            "– (shown beside the one above)", "–")

    def load_to_pnm(self):
        for name in ("rgb_rle", "rgb_raw", "grey_rle"):
            psd = self.w(name + ".psd")
            ext = "pgm" if name.startswith("grey") else "ppm"
            pnm = self.w(f"{name}.{ext}")
            subprocess.run([self.b("psdhost"), "load", psd, pnm], check=True, capture_output=True)
            size = str(os.path.getsize(pnm))
            def host():
                return Command("host", f"psdhost load x.psd x.{ext}", [self.b("psdhost"), "load", psd, self.w("h." + ext)])

            def whost():
                return self.wine("whost", "psdhost.exe load (Wine)", "psdhost.exe", "load", psd, self.w("wh." + ext))

            floor = Command("floor", "I/O floor (read PSD, write PNM)", [self.b("io_floor"), psd, self.w("f.out"), size])
            pair = [floor, host()] + self.fresh_pair([self.b("io_floor"), psd, self.w("fn.out"), size],
                                                     [self.b("psdhost"), "load", psd, self.w("hn." + ext)])
            wine_pair = [self.wine("wfloor", "I/O floor, io_floor.exe (Wine)", "io_floor.exe", psd, self.w("wf.out"), size),
                         whost()] if self.has_wine else []
            peers = [host()]
            if self.convert:
                peers.append(Command("im", f"convert x.psd[0] x.{ext}", [self.convert, psd + "[0]", self.w("im." + ext)]))
            if os.path.exists(self.b("stb_psd_to_pnm")):
                peers.append(Command("stb", "stb_image converter", [self.b("stb_psd_to_pnm"), psd, self.w("stb." + ext)]))
            if self.psd_tools:
                peers.append(Command("psdtools", "psd-tools topil()", [PYTHON, "-c", PSD_TOOLS_LOAD, psd]))
            if self.has_wine:
                peers.append(whost())
            title = f"load {name}.psd ({os.path.getsize(psd) / 1e6:.1f} MB) to .{ext}"
            rp, rw, rq = self.measure_apart(title, pair, wine_pair, peers)
            t = self.table
            t.add("load to PNM: psdhost ÷ I/O floor", name, ratios(rp, "host", "floor"), ratios(rw, "whost", "wfloor"),
                  "≤ 1.2×", lambda x: x <= 1.2)
            self.add_fresh(rp, "load to PNM", name)
            t.add("load to PNM: ImageMagick ÷ psdhost", name, ratios(rq, "im", "host"), ratios(rq, "im", "whost"),
                  "≥ 3×", lambda x: x >= 3)
            t.add("load to PNM: stb_image ÷ psdhost", name, ratios(rq, "stb", "host"), ratios(rq, "stb", "whost"),
                  "≥ 2×", lambda x: x >= 2)

    def save_from_pnm(self):
        for name, bits in (("rgb_rle", "24"), ("grey_rle", "8")):
            ext = "pgm" if name.startswith("grey") else "ppm"
            pnm = self.w(f"{name}.{ext}")
            subprocess.run([self.b("psdhost"), "save", pnm, self.w("sized.psd"), "--bits", bits], check=True,
                           capture_output=True)
            size = str(os.path.getsize(self.w("sized.psd")))
            def host():
                return Command("host", f"psdhost save x.{ext} x.psd --bits {bits}",
                               [self.b("psdhost"), "save", pnm, self.w("h.psd"), "--bits", bits])

            def whost():
                return self.wine("whost", "psdhost.exe save (Wine)", "psdhost.exe", "save", pnm, self.w("wh.psd"),
                                 "--bits", bits)

            floor = Command("floor", "I/O floor (read PNM, write PSD)", [self.b("io_floor"), pnm, self.w("f.out"), size])
            pair = [floor, host()] + self.fresh_pair([self.b("io_floor"), pnm, self.w("fn.out"), size],
                                                     [self.b("psdhost"), "save", pnm, self.w("hn.psd"), "--bits", bits])
            wine_pair = [self.wine("wfloor", "I/O floor, io_floor.exe (Wine)", "io_floor.exe", pnm, self.w("wf.out"), size),
                         whost()] if self.has_wine else []
            peers = [host()]
            if self.convert:
                peers.append(Command("im", f"convert x.{ext} x.psd", [self.convert, pnm, self.w("im.psd")]))
            if self.has_wine:
                peers.append(whost())
            rp, rw, rq = self.measure_apart(f"save {name}.{ext} to PSD ({int(size) / 1e6:.1f} MB)", pair, wine_pair, peers)
            t = self.table
            t.add("save from PNM: psdhost ÷ I/O floor", f"{name}.{ext}", ratios(rp, "host", "floor"),
                  ratios(rw, "whost", "wfloor"), "≤ 2×", lambda x: x <= 2)
            self.add_fresh(rp, "save from PNM", f"{name}.{ext}")
            t.add("save from PNM: ImageMagick ÷ psdhost", f"{name}.{ext}", ratios(rq, "im", "host"),
                  ratios(rq, "im", "whost"), "≥ 3.5×", lambda x: x >= 3.5)

    def load_to_png(self):
        levels = ("1", "9") if self.host_has("--png-level", "load", self.w("grey_rle.psd"), self.w("probe.png")) else ()
        for name in ("rgb_rle", "grey_rle"):
            psd = self.w(name + ".psd")
            pnm = self.w(name + (".pgm" if name.startswith("grey") else ".ppm"))
            cmds = [Command("host", "psdhost load x.psd x.png", [self.b("psdhost"), "load", psd, self.w("h.png")])]
            for level in levels:
                cmds.append(Command("host" + level, f"psdhost load x.psd x.png --png-level {level}",
                                    [self.b("psdhost"), "load", psd, self.w(f"h{level}.png"), "--png-level", level]))
            if os.path.exists(self.b("png_encode_probe")):
                cmds.append(Command("encoder", "the PNG encoder alone, from the PNM",
                                    [self.b("png_encode_probe"), pnm, self.w("e.png")]))
            if self.convert:
                cmds.append(Command("im", "convert x.psd[0] x.png", [self.convert, psd + "[0]", self.w("im.png")]))
            if self.vips:
                cmds.append(Command("vips", "vips copy x.psd x.png", [self.vips, "copy", psd, self.w("vips.png")]))
            r = measure(cmds, self.args.rounds)
            print_group(f"load {name}.psd to PNG", r)
            outputs = {"host": "h.png", "host1": "h1.png", "host9": "h9.png", "encoder": "e.png", "im": "im.png",
                       "vips": "vips.png"}
            sizes = {k: os.path.getsize(self.w(f)) for k, f in outputs.items() if k in r and r[k].times}
            for k, v in sizes.items():
                print(f"  {r[k].label:42} {v / 1e6:10.2f} MB")
            t = self.table
            t.add("load to PNG: ImageMagick ÷ psdhost", name, ratios(r, "im", "host"), None, "≥ 5×", lambda x: x >= 5)
            t.add("load to PNG: vips ÷ psdhost", name, ratios(r, "vips", "host"), None, "> 1×", lambda x: x > 1)
            if "host" in sizes and "im" in sizes:
                rel = sizes["host"] / sizes["im"]
                t.add_text("load to PNG: size psdhost ÷ ImageMagick", name, f"{rel:.3f}", "≤ 1.10",
                           "yes" if rel <= 1.10 else "no")
            if "host" in sizes:
                same = png_readers_agree(self.w("h.png"), pnm, self.vips, self.convert)
                t.add_text("load to PNG: readers see psdhost's pixels", name, same[0], "all agree", same[1])

    def png_levels(self):
        """--png-level on the photograph and on a drawing (flat bands and rows
        of small repeated patterns, as in screenshots and line art), where
        the levels differ."""
        if not self.host_has("--png-level", "load", self.w("grey_rle.psd"), self.w("probe.png")):
            return
        make_drawing(self.w("drawing.ppm"), WIDTH, HEIGHT)
        subprocess.run([self.b("psdhost"), "save", self.w("drawing.ppm"), self.w("drawing.psd"), "--bits", "24"],
                       check=True, capture_output=True)
        for name in ("rgb_rle", "drawing"):
            psd = self.w(name + ".psd")
            cmds = [Command(level, f"psdhost load x.psd x.png --png-level {level}",
                            [self.b("psdhost"), "load", psd, self.w(f"l{level}.png"), "--png-level", level])
                    for level in ("1", "6", "9")]
            if self.convert:
                cmds.append(Command("im", "convert x.psd[0] x.png", [self.convert, psd + "[0]", self.w("im.png")]))
            r = measure(cmds, self.args.rounds)
            print_group(f"PNG levels, {name}.psd", r)
            files = {"1": "l1.png", "6": "l6.png", "9": "l9.png", "im": "im.png"}
            sizes = {k: os.path.getsize(self.w(f)) for k, f in files.items() if k in r and r[k].times}
            for k, v in sizes.items():
                print(f"  {r[k].label:42} {v / 1e6:10.2f} MB")
            if all(k in sizes for k in ("1", "6", "9")):
                text = ", ".join(f"{k}: {sizes[k] / 1e6:.2f} MB in {statistics.median(r[k].times) * 1000:.0f} ms"
                                 for k in ("1", "6", "9"))
                if "im" in sizes:
                    text += f"; ImageMagick {sizes['im'] / 1e6:.2f} MB"
                self.table.add_text("load to PNG: --png-level 1, 6, 9", name, text, "size for speed", "–")

    def codec(self):
        """The PackBits codec's Google Benchmarks against an older build's,
        the two programs alternated round by round."""
        base = os.path.join(self.args.codec_baseline, "psd_bench")
        flt = "--benchmark_filter=^PackBits"
        min_time = "--benchmark_min_time=" + ("0.05" if self.args.quick else "0.2")
        per_round = {}
        for _ in range(self.args.rounds):
            for key, exe in (("new", self.b("psd_bench")), ("old", base)):
                out = subprocess.run([exe, flt, min_time, "--benchmark_format=json"], capture_output=True, text=True)
                if out.returncode != 0:
                    print(f"\n== codec: {exe} failed: {out.stderr.strip()[-200:]}")
                    return
                for bm in json.loads(out.stdout)["benchmarks"]:
                    per_round.setdefault(bm["name"], {"new": [], "old": []})[key].append(bm["bytes_per_second"])
        print(f"\n== PackBits codec, MB/s of row bytes: this build and the baseline ({self.args.codec_baseline})")
        for name, v in per_round.items():
            if len(v["new"]) != len(v["old"]) or not v["new"]:
                continue
            speedup = [n / o for n, o in zip(v["new"], v["old"])]
            print(f"  {name:40} {spread(v['new'], 1e-6):>22}  baseline {spread(v['old'], 1e-6):>22}  "
                  f"speed-up {spread(speedup, fmt='{:.2f}')}×")
            if name in CODEC_TARGETS:
                least = CODEC_TARGETS[name]
                self.table.add(f"codec: {name}, this ÷ baseline", "rows of 4000", speedup, None, f"≥ {least}×",
                               lambda x, least=least: x >= least)
        # The loader's own decoding at stride 3: a whole pixel row (three
        # channel rows, in the forms the loader uses) against the baseline's
        # three packBitsDecodeRow calls, which were the baseline loader's.
        pixel, row = per_round.get(PIXEL_ROW_CASE), per_round.get(PIXEL_ROW_BASELINE_CASE)
        if pixel and row and pixel["new"] and len(pixel["new"]) == len(row["old"]):
            speedup = [n / o for n, o in zip(pixel["new"], row["old"])]
            print(f"  {PIXEL_ROW_CASE:40} {spread(pixel['new'], 1e-6):>22}  baseline's three "
                  f"{PIXEL_ROW_BASELINE_CASE} {spread(row['old'], 1e-6)}  speed-up {spread(speedup, fmt='{:.2f}')}×")
            self.table.add(f"codec: {PIXEL_ROW_CASE} (the loader's), this ÷ baseline's three {PIXEL_ROW_BASELINE_CASE}",
                           "pixel rows of 4000", speedup, None, "≥ 2.5×", lambda x: x >= 2.5)

    def codec_bench(self):
        out = subprocess.run([self.args.codec_bench, "--benchmark_min_time=" + ("0.05" if self.args.quick else "0.2")],
                             capture_output=True, text=True)
        print(f"\n== {os.path.basename(self.args.codec_bench)}")
        print(out.stdout if out.returncode == 0 else f"failed: {out.stderr.strip()[-300:]}")

    def growth(self):
        """Load and save times per pixel from the smallest size to the largest."""
        sizes = GROWTH_QUICK if self.args.quick else GROWTH
        # In memory (tmpfs) when there is room: at the largest sizes the
        # kernel's write-back of gigabytes of dirty pages would otherwise
        # set the pace, and it varies from run to run.
        shm, where = "/dev/shm", self.args.work
        if os.path.isdir(shm) and shutil.disk_usage(shm).free > 4 << 30:
            where = tempfile.mkdtemp(prefix="psd_growth_", dir=shm)
        try:
            rows = self.growth_rows(sizes, where)
        finally:
            if where != self.args.work:
                shutil.rmtree(where, ignore_errors=True)
        place = "in memory (tmpfs)" if where != self.args.work else "on disk"
        print(f"\n== Growth: psdhost on RGB PackBits files {place}, median of {self.args.rounds} rounds")
        self.growth_report(sizes, rows)

    def growth_rows(self, sizes, where):
        rows = []
        for width, height in sizes:
            folder = os.path.join(where, f"growth_{width}")
            os.makedirs(folder, exist_ok=True)
            subprocess.run([self.b("psd_stream_probe"), "samples", folder, str(width), str(height), "rgb_rle"],
                           check=True, capture_output=True)
            psd, ppm = os.path.join(folder, "rgb_rle.psd"), os.path.join(folder, "x.ppm")
            subprocess.run([self.b("psdhost"), "load", psd, ppm], check=True, capture_output=True)
            out = os.path.join(folder, "out")
            cmds = [Command("load", "load", [self.b("psdhost"), "load", psd, out + ".ppm"]),
                    Command("save", "save", [self.b("psdhost"), "save", ppm, out + ".psd", "--bits", "24"]),
                    Command("floor", "floor", [self.b("io_floor"), psd, out + ".floor", str(os.path.getsize(ppm))])]
            rows.append((width, height, measure(cmds, self.args.rounds)))
            shutil.rmtree(folder)
        return rows

    def growth_report(self, sizes, rows):
        print("| size | load ms | load ns/pixel | save ms | save ns/pixel | load floor ms | load peak RSS | save peak RSS |")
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
        # Linear at most: from 4000 x 3000 up (where start-up no longer
        # counts), no size costs more per pixel than a quarter over the
        # cheapest smaller size. A time per pixel that falls with size is
        # growth below linear.
        first = next(i for i, s in enumerate(sizes) if s[0] >= 4000)
        span = f"{sizes[first][0]} × {sizes[first][1]} to {sizes[-1][0]} × {sizes[-1][1]}"
        for k in ("load", "save"):
            values = per_pixel[k][first:]
            if len(values) == len(sizes) - first and len(values) > 1:
                growth = max(values[i] / min(values[:i]) for i in range(1, len(values)))
                self.table.add_text(f"growth: {k} time per pixel, {span}", "rgb_rle",
                                    f"worst rise over a smaller size {growth:.2f}×", "linear (≤ 1.25×)",
                                    "yes" if growth <= 1.25 else "no")


def make_drawing(path, width, height):
    """A PPM of flat bands and of rows that repeat one of a few small random
    patterns across: content whose repeats only a full deflate search finds."""
    rnd = random.Random(11)
    row_bytes = width * 3
    patterns = [bytes(rnd.randrange(256) for _ in range(37 * 3)) for _ in range(16)]
    rows = [(p * (row_bytes // len(p) + 1))[:row_bytes] for p in patterns]
    flats = [bytes((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))) * width for _ in range(8)]
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        for y in range(height):
            band = y // 64
            f.write(flats[band % 8] if band % 3 == 0 else rows[(y // 5 + band) % 16])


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
    code = ("import sys; from PIL import Image; "
            f"sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('{'L' if grey else 'RGB'}').tobytes())")
    if subprocess.run([PYTHON, "-c", "import PIL"], capture_output=True).returncode == 0:
        out = subprocess.run([PYTHON, "-c", code, png], capture_output=True)
        checks["PIL"] = out.returncode == 0 and out.stdout == pixels
    if not checks:
        return ("no reader here", "–")
    text = ", ".join(f"{k} {'same' if v else 'DIFFERENT'}" for k, v in checks.items())
    return (text, "yes" if all(checks.values()) else "no")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--win32-bin")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-growth", action="store_true")
    ap.add_argument("--codec-baseline")
    ap.add_argument("--codec-bench")
    args = ap.parse_args()
    if args.rounds is None:
        args.rounds = 3 if args.quick else 7
    bench = Bench(args)
    print(f"== {os.cpu_count()} cores; {args.rounds} rounds; median [min–max] over the rounds")
    print(f"== Sample files, {WIDTH} x {HEIGHT} (psd_stream_probe samples)")
    subprocess.run([bench.b("psd_stream_probe"), "samples", args.work, str(WIDTH), str(HEIGHT)], check=True)
    bench.load_to_pnm()
    bench.save_from_pnm()
    bench.load_to_png()
    bench.png_levels()
    if args.codec_baseline:
        bench.codec()
    if args.codec_bench:
        bench.codec_bench()
    if not args.no_growth:
        bench.growth()
    print("\n== Ratio table (median [min–max] of the per-round ratios)")
    bench.table.print()


if __name__ == "__main__":
    sys.exit(main())
