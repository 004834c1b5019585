#!/usr/bin/env python3
"""Checks of the installed module: the staged tree, the public headers, the
example hosts built against the CMake package and with pkg-config, a host
that opens the module and the kernel with dlopen, the packages CPack makes,
the DLL's version resource and the README's example.

usage: check_install.py stage       --cmake CMAKE --build DIR --prefix DIR --version V --target native|win32 --corpus DIR [--runner W]
       check_install.py headers     --include DIR --std STD --compiler CC
       check_install.py find-package --cmake CMAKE --source DIR --prefix DIR --work DIR --corpus DIR [--toolchain F --wine W] [--flags F]
       check_install.py pkg-config  --cc CC --source FILE --prefix DIR --work DIR --corpus DIR [--flags F]
       check_install.py dlopen      --cc CC --source FILE --prefix DIR --work DIR --corpus DIR [--flags F]
       check_install.py package     --cpack CPACK --build DIR --work DIR --version V --target native|win32
                                    [--cmake CMAKE --source DIR --corpus DIR [--toolchain F --wine W]]
       check_install.py version-resource DLL VERSION
       check_install.py readme      [--update] README EXAMPLE
       check_install.py guide       GUIDE INCLUDE_DIR
       check_install.py skip        REASON   (exits 77: the check does not apply to this build)

--flags: compiler and linker options of the example hosts (the sanitizer
options, when the installed libraries need the sanitizer runtime).
package with --source: the example hosts are built against the unpacked
package too, and run on corpus files.
"""
import argparse
import csv
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile

PUBLIC_HEADERS = ["abi.h", "filter.h", "host_records.h", "kernel.h", "requests.h", "results.h", "version.h"]

# Corpus files the example hosts load: RGB run-length, RGB with a fourth
# channel (left out on the run-length path), raw greyscale, raw bitmap.
NATIVE_FILES = ["psd-tools/1layer.psd", "psd-tools/transparentbg-gimp.psd",
                "psd-tools/colormodes/4x4_8bit_grayscale.psd", "psd-tools/colormodes/4x4_1bit_bitmap.psd"]
WIN32_FILES = ["psd-tools/1layer.psd", "psd-tools/colormodes/4x4_8bit_grayscale.psd"]
# Files whose rows are not what fltInfo's description makes them look: the
# hosts refuse them and write no picture.
REFUSED_FILES = ["psd-tools/colormodes/4x4_16bit_grayscale.psd", "psd-tools/gray0.psd"]

# The twelve services the module imports from the kernel.
KERNEL_SERVICES = sorted(["kernelOpen", "kernelRead", "kernelSeek", "kernelWrite", "kernelClose", "kernelAlloc",
                          "kernelFree", "kernelPaletteFromTable", "kernelGreyPalette", "kernelFillGreyTable",
                          "kernelIsGreyTable", "kernelLoadFinished"])

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, **kw)


def expected_tree(target, version):
    major = version.split(".")[0]
    files = ["include/psdfilter/" + h for h in PUBLIC_HEADERS]
    files += ["lib/cmake/psdfilter/psdfilterConfig.cmake", "lib/cmake/psdfilter/psdfilterConfigVersion.cmake",
              "share/doc/psdfilter/LICENSE"]
    if target == "win32":
        files += ["bin/psdfilter.dll", "bin/QVCORE.dll", "bin/psdhost.exe", "lib/libqvcore_ordinals.a"]
    else:
        for lib in ("psdfilter", "qvcore"):
            files += ["lib/lib%s.so.%s" % (lib, version), "lib/lib%s.so.%s" % (lib, major), "lib/lib%s.so" % lib]
        files += ["bin/psdhost", "lib/pkgconfig/psdfilter.pc", "lib/pkgconfig/psdfilter-qvcore.pc"]
    return sorted(files)


def tree(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(found)


def elf_dynamic(path):
    return run(["readelf", "-d", path]).stdout


def elf_symbols(path):
    """Names of the dynamic symbols a library defines with default visibility, and those it leaves undefined."""
    defined, undefined = [], []
    for line in run(["readelf", "--dyn-syms", "-W", path]).stdout.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or fields[4] not in ("GLOBAL", "WEAK"):
            continue
        name = fields[7].split("@")[0]
        (undefined if fields[6] == "UND" else defined).append(name)
    return sorted(defined), sorted(undefined)


def cmd_stage(a):
    shutil.rmtree(a.prefix, ignore_errors=True)
    r = run([a.cmake, "--install", a.build, "--prefix", a.prefix])
    if not check(r.returncode == 0, "cmake --install failed:\n" + r.stdout + r.stderr):
        return
    got = tree(a.prefix)
    want = expected_tree(a.target, a.version)
    check(got == want, "installed %s\nexpected  %s" % (got, want))
    if a.target == "native":
        major = a.version.split(".")[0]
        for lib in ("psdfilter", "qvcore"):
            base = os.path.join(a.prefix, "lib", "lib%s.so" % lib)
            check(os.readlink(base) == "lib%s.so.%s" % (lib, major), base + " does not link to the soname")
            check(os.readlink(base + "." + major) == "lib%s.so.%s" % (lib, a.version), base + "." + major + " link")
            dyn = elf_dynamic(base + "." + a.version)
            check("Library soname: [lib%s.so.%s]" % (lib, major) in dyn, "soname of lib%s: %s" % (lib, dyn))
        # The module's kernel services come from the program, not from a library it names;
        # it exports the three entry points and nothing else.
        module = os.path.join(a.prefix, "lib", "libpsdfilter.so." + a.version)
        check("qvcore" not in elf_dynamic(module), "libpsdfilter needs a kernel library of its own")
        defined, undefined = elf_symbols(module)
        check(defined == ["fltInfo", "fltLoad", "fltSave"], "libpsdfilter exports %s" % defined)
        kernel = sorted(n for n in undefined if n.startswith("kernel"))
        check(kernel == KERNEL_SERVICES, "libpsdfilter takes the kernel services %s" % kernel)
    host = os.path.join(a.prefix, "bin", "psdhost.exe" if a.target == "win32" else "psdhost")
    if a.target == "native" and os.path.exists(host):
        # Its library search path, installed and in the build tree, names
        # folders only: an empty entry would have the loader look in
        # whatever the current folder is.
        for program in (host, os.path.join(a.build, "bin", "psdhost")):
            paths = re.search(r"Library (?:runpath|rpath): \[(.*)\]", elf_dynamic(program))
            entries = paths.group(1).split(":") if paths else []
            check(entries and all(e.startswith(("/", "$ORIGIN")) for e in entries),
                  "%s: library search path %r" % (program, entries))
        if a.static_runtime:
            for path in (host, os.path.join(a.prefix, "lib", "libqvcore.so." + a.version)):
                needed = re.findall(r"Shared library: \[(.*)\]", elf_dynamic(path))
                check(not [n for n in needed if n.startswith(("libstdc++", "libgcc_s"))],
                      "%s needs the shared C++ run-time: %s" % (os.path.basename(path), needed))
    # The installed psdhost finds the module and the kernel from where it lies.
    if os.path.exists(host):
        r = run(a.runner + [host, "info", os.path.join(a.corpus, NATIVE_FILES[0])])
        check(r.returncode == 0 and "width           101" in r.stdout, "installed psdhost info: %s %s" % (r.stdout, r.stderr))


def cmd_headers(a):
    # Each header alone, in one language standard, with every warning an error.
    cxx = a.std.startswith("c++")
    for header in PUBLIC_HEADERS:
        source = os.path.join(a.work, "%s_%s.%s" % (header[:-2], a.std.replace("+", "x"), "cpp" if cxx else "c"))
        os.makedirs(a.work, exist_ok=True)
        with open(source, "w") as f:
            f.write("#include <psdfilter/%s>\ntypedef int headerCompilesAlone;\n" % header)
        r = run([a.compiler, "-std=" + a.std, "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-I", a.include,
                 "-fsyntax-only", source])
        check(r.returncode == 0, "%s as %s with %s:\n%s" % (header, a.std, a.compiler, r.stderr))


def manifest(corpus):
    with open(os.path.join(corpus, "manifest.tsv"), newline="") as f:
        return {row["path"]: row for row in csv.DictReader(f, delimiter="\t")}


def read_pnm(path):
    data = open(path, "rb").read()
    m = re.match(rb"P([456])\s+(\d+)\s+(\d+)\s+(?:(\d+)\s)?", data)
    kind, width, height = int(m.group(1)), int(m.group(2)), int(m.group(3))
    samples = {4: 1, 5: 1, 6: 3}[kind]
    row = (width + 7) // 8 if kind == 4 else width * samples
    pixels = data[m.end():]
    check(len(pixels) == row * height, "%s: %d pixel bytes, expected %d" % (path, len(pixels), row * height))
    return kind, width, height, samples, row, pixels


def planes(pixels, samples):
    return [pixels[c::samples] for c in range(samples)]


def check_load(host, runner, path, facts, out):
    """Runs HOST PATH OUT; its size, first pixel and pixels must match the manifest."""
    r = run(runner + [host, path, out])
    if not check(r.returncode == 0, "%s %s: exit %d\n%s%s" % (host, path, r.returncode, r.stdout, r.stderr)):
        return
    size = re.search(r": (\d+) x (\d+), (\d+) bits per pixel", r.stdout)
    first = re.search(r"first pixel: ([\d ]+)", r.stdout)
    if not check(size and first, "%s: output %r" % (path, r.stdout)):
        return
    check((int(size.group(1)), int(size.group(2))) == (int(facts["columns"]), int(facts["rows"])),
          "%s: size %s" % (path, size.group(0)))
    kind, width, height, samples, _, pixels = read_pnm(out)
    check((width, height) == (int(facts["columns"]), int(facts["rows"])), "%s: picture %d x %d" % (path, width, height))
    want = facts["channel_sha256"].split(",")[:samples]
    got = [hashlib.sha256(p).hexdigest() for p in planes(pixels, samples)]
    check(got == want, "%s: channel planes differ from the manifest" % path)
    shown = [int(v) for v in first.group(1).split()]
    pixel0 = [pixels[0] >> 7] if kind == 4 else list(pixels[:samples])
    check(shown == pixel0, "%s: first pixel printed %s, picture has %s" % (path, shown, pixel0))


def pattern(kind, width, height):
    if kind == "rgb":  # native_host --save
        return bytes(v & 255 for y in range(height) for x in range(width) for v in (4 * x, 5 * y, 2 * (x + y)))
    return bytes((3 * x + 7 * y) & 255 for y in range(height) for x in range(width))  # win32_host --save


def check_save(host, runner, work, kind, width, height):
    """Saves the host's generated picture, loads it back, and compares with the pattern (and psd-tools)."""
    saved, loaded = os.path.join(work, "saved.psd"), os.path.join(work, "saved.pnm")
    r = run(runner + [host, "--save", saved])
    if not check(r.returncode == 0, "%s --save: %s%s" % (host, r.stdout, r.stderr)):
        return
    r = run(runner + [host, saved, loaded])
    if not check(r.returncode == 0, "%s saved.psd: %s%s" % (host, r.stdout, r.stderr)):
        return
    _, w, h, _, _, pixels = read_pnm(loaded)
    check((w, h) == (width, height) and pixels == pattern(kind, width, height), "saved picture differs from the pattern")
    try:
        from psd_tools import PSDImage
    except ImportError:
        return
    image = PSDImage.open(saved).topil()
    peer = image.convert("RGB" if kind == "rgb" else "L").tobytes()
    check(peer == pattern(kind, width, height), "psd-tools reads other pixels from the saved file")


def check_host(host, runner, corpus, work, files, save):
    facts = manifest(corpus)
    for name in files:
        check_load(host, runner, os.path.join(corpus, name), facts[name],
                   os.path.join(work, os.path.basename(name) + ".pnm"))
    for name in REFUSED_FILES:
        out = os.path.join(work, os.path.basename(name) + ".pnm")
        if os.path.exists(out):
            os.remove(out)
        r = run(runner + [host, os.path.join(corpus, name), out])
        check(r.returncode == 1 and not os.path.exists(out),
              "%s %s: exit %d, picture written %s" % (host, name, r.returncode, os.path.exists(out)))
    check_save(host, runner, work, *save)


def cmd_find_package(a):
    build = os.path.join(a.work, "build")
    shutil.rmtree(a.work, ignore_errors=True)
    configure = [a.cmake, "-S", a.source, "-B", build, "-G", "Ninja", "-DPSD_EXAMPLES_WERROR=ON"]
    if a.toolchain:
        # A cross build searches packages under its root path only: name the package's folder.
        configure += ["-DCMAKE_TOOLCHAIN_FILE=" + a.toolchain,
                      "-Dpsdfilter_DIR=" + os.path.join(a.prefix, "lib", "cmake", "psdfilter")]
    else:
        configure += ["-DCMAKE_PREFIX_PATH=" + a.prefix]
    if a.flags:
        configure += ["-DCMAKE_C_FLAGS=" + a.flags, "-DCMAKE_EXE_LINKER_FLAGS=" + a.flags]
    for step in (configure, [a.cmake, "--build", build]):
        r = run(step)
        if not check(r.returncode == 0, " ".join(step) + "\n" + r.stdout + r.stderr):
            return
    if a.toolchain:
        check_host(os.path.join(build, "win32_host.exe"), a.wine, a.corpus, a.work, WIN32_FILES, ("grey", 40, 30))
    else:
        check_host(os.path.join(build, "native_host"), [], a.corpus, a.work, NATIVE_FILES, ("rgb", 64, 48))


def cmd_pkg_config(a):
    os.makedirs(a.work, exist_ok=True)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(a.prefix, "lib", "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "psdfilter", "psdfilter-qvcore"], env=env)
    if not check(flags.returncode == 0, "pkg-config: " + flags.stderr):
        return
    host = compile_c(a, "native_host", flags.stdout.split())
    if host:
        check_host(host, [], a.corpus, a.work, NATIVE_FILES[:1], ("rgb", 64, 48))


def compile_c(a, name, options):
    """Builds A.source as C99 with every warning an error; the program runs with the installed libraries."""
    program = os.path.join(a.work, name)
    r = run([a.cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-o", program, a.source] +
            a.flags.split() + options)
    if not check(r.returncode == 0, "cc %s: %s" % (" ".join(options), r.stderr)):
        return None
    os.environ["LD_LIBRARY_PATH"] = os.path.join(a.prefix, "lib")
    return program


def cmd_dlopen(a):
    # Nothing of psdfilter's is linked: both libraries are opened at run time.
    os.makedirs(a.work, exist_ok=True)
    host = compile_c(a, "dlopen_host", ["-I", os.path.join(a.prefix, "include"), "-ldl"])
    if host:
        name = NATIVE_FILES[0]
        check_load(host, [], os.path.join(a.corpus, name), manifest(a.corpus)[name], os.path.join(a.work, "dlopen.ppm"))


def cmd_package(a):
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    r = run([a.cpack, "-B", a.work], cwd=a.build)
    if not check(r.returncode == 0, "cpack: " + r.stdout + r.stderr):
        return
    want = expected_tree(a.target, a.version)
    if a.target == "win32":
        archive = os.path.join(a.work, "psdfilter-%s-win32.zip" % a.version)
        if not check(os.path.exists(archive), "no %s among %s" % (archive, os.listdir(a.work))):
            return
        got = sorted(n for n in zipfile.ZipFile(archive).namelist() if not n.endswith("/"))
        check(got == want, "zip holds %s\nexpected  %s" % (got, want))
        root = os.path.join(a.work, "root")
        zipfile.ZipFile(archive).extractall(root)
        check_stripped(root, ["bin/psdfilter.dll", "bin/QVCORE.dll", "bin/psdhost.exe"])
        build_examples_from(a, root)
        return
    debs = [n for n in os.listdir(a.work) if n.endswith(".deb")]
    if not check(len(debs) == 1, "cpack made %s" % debs):
        return
    deb = os.path.join(a.work, debs[0])
    listing = run(["dpkg-deb", "-c", deb]).stdout
    got = sorted(line.split()[5][len("./usr/"):] for line in listing.splitlines() if not line.startswith("d"))
    check(got == want, "deb holds %s\nexpected  %s" % (got, want))
    control = run(["dpkg-deb", "-f", deb]).stdout
    check(re.search(r"^Version: %s$" % re.escape(a.version), control, re.M), "deb control: " + control)
    check(re.search(r"^Depends: .*libc6", control, re.M), "deb names no dependencies: " + control)
    root = os.path.join(a.work, "root")
    r = run(["dpkg-deb", "-x", deb, root])
    if check(r.returncode == 0, "dpkg-deb -x: " + r.stderr):
        check_stripped(os.path.join(root, "usr"), ["lib/libpsdfilter.so." + a.version,
                                                   "lib/libqvcore.so." + a.version, "bin/psdhost"])
        build_examples_from(a, os.path.join(root, "usr"))


def check_stripped(root, files):
    """The package's programs and libraries carry no debug sections."""
    for name in files:
        sections = run(["objdump", "-h", os.path.join(root, name)]).stdout
        check("file format" in sections and ".debug" not in sections, "%s in the package is not stripped" % name)


def build_examples_from(a, prefix):
    """The example hosts against what the package unpacks to, as against the staged install."""
    if not a.source:
        return
    unpacked = argparse.Namespace(**vars(a))
    unpacked.prefix, unpacked.work = prefix, os.path.join(a.work, "examples")
    cmd_find_package(unpacked)


def utf16_value(data, key):
    m = re.search(re.escape(key.encode("utf-16-le")) + rb"\x00\x00(?:\x00\x00)?((?:[^\x00].|\x00[^\x00])*?)\x00\x00", data, re.S)
    return m.group(1).decode("utf-16-le") if m else None


def cmd_version_resource(a):
    data = open(a.dll, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if not check(at >= 0, "no VS_FIXEDFILEINFO in " + a.dll):
        return
    _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", data, at)
    major, minor, patch = (int(v) for v in a.version.split("."))
    want_ms, want_ls = major << 16 | minor, patch << 16
    check((file_ms, file_ls) == (want_ms, want_ls), "file version %08x %08x" % (file_ms, file_ls))
    check((product_ms, product_ls) == (want_ms, want_ls), "product version %08x %08x" % (product_ms, product_ls))
    for key, value in (("FileVersion", a.version), ("ProductVersion", a.version), ("ProductName", "psdfilter"),
                       ("FileDescription", "PSD file-format filter module"), ("OriginalFilename", "psdfilter.dll")):
        got = utf16_value(data, key)
        check(got == value, "%s is %r, not %r" % (key, got, value))


def cmd_readme(a):
    # The README shows the example file whole: the C block that starts with
    # the file's first line. --update puts the file as it stands there.
    readme = open(a.readme).read()
    example = open(a.example).read()
    first = example.splitlines()[0]
    blocks = [m for m in re.finditer(r"```c\n(.*?)```", readme, re.S) if m.group(1).startswith(first + "\n")]
    if not check(len(blocks) == 1, "the README shows %d C blocks that start like %s" % (len(blocks), a.example)):
        return
    block = blocks[0]
    if a.update:
        with open(a.readme, "w") as f:
            f.write(readme[:block.start(1)] + example + readme[block.end(1):])
        return
    check(block.group(1) == example, "the README's C example is not %s as it stands "
          "(check_install.py readme --update README EXAMPLE puts it there)" % a.example)


RECORDS = ("BitmapRecord", "ImageInfo", "InfoRequest", "LoadRequest", "SaveRequest")


def header_offsets(headers):
    """{record: {field: offset}} from the offset comments of the records' fields."""
    text = "".join(open(h).read() for h in headers)
    records = {}
    for body, name in re.findall(r"typedef struct (?:\w+) \{(.*?)\} (\w+);", text, re.S):
        fields = re.findall(r"^\s+(?:const\s+)?\w+\**\s+\**(\w+)(?:\[\w+\])?;\s*/\* (\d+)", body, re.M)
        records[name] = {field: int(offset) for field, offset in fields}
    return records


def guide_tables(guide):
    """(record, offset, field) for each row of each offset table, the record being the last one named before it."""
    rows, record, in_table = [], None, False
    for line in open(guide).read().splitlines():
        if line.startswith("| offset |"):
            in_table = True
            continue
        if in_table and line.startswith("|"):
            cells = [c.strip() for c in line.strip("|").split("|")]
            offsets = [int(re.match(r"\d+", o.strip()).group()) for o in cells[0].split(",") if re.match(r"\s*\d", o)]
            fields = re.findall(r"`(\w+)(?:\[\d+\])?`", cells[1])
            if offsets and len(offsets) == len(fields):
                rows += [(record, o, f) for o, f in zip(offsets, fields)]
            continue
        in_table = False
        named = [n for n in re.findall(r"`(\w+)`", line) if n in RECORDS]
        if named:
            record = named[-1]
    return rows


def cmd_guide(a):
    # The guide's offset tables and result codes against the public headers.
    records = header_offsets([os.path.join(a.include, h) for h in ("host_records.h", "requests.h")])
    rows = guide_tables(a.guide)
    check({r for r, _, _ in rows} == set(RECORDS), "offset tables for %s" % sorted({r for r, _, _ in rows}))
    for record, offset, field in rows:
        check(records.get(record, {}).get(field) == offset,
              "the guide puts %s.%s at %d, the header at %s" % (record, field, offset, records.get(record, {}).get(field)))
    for record in RECORDS:
        listed = {f for r, _, f in rows if r == record}
        missing = [f for f in records.get(record, {}) if f not in listed]
        check(not missing, "the guide's %s table leaves out %s" % (record, missing))
    codes = dict((n, int(v)) for n, v in re.findall(r"^\s+(FLT_\w+) = (-?\d+),?$",
                                                    open(os.path.join(a.include, "results.h")).read(), re.M))
    guide = dict((n, int(v)) for v, n in re.findall(r"^\| (-?\d+) \| `(FLT_\w+)` \|", open(a.guide).read(), re.M))
    check(codes and guide == codes, "result codes: guide %s, header %s" % (guide, codes))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("stage")
    for name in ("--cmake", "--build", "--prefix", "--version", "--target", "--corpus"):
        s.add_argument(name)
    s.add_argument("--runner", nargs="*", default=[])
    s.add_argument("--static-runtime", action="store_true")
    s = sub.add_parser("headers")
    for name in ("--include", "--std", "--compiler", "--work"):
        s.add_argument(name)
    s = sub.add_parser("find-package")
    for name in ("--cmake", "--source", "--prefix", "--work", "--corpus", "--toolchain"):
        s.add_argument(name)
    s.add_argument("--flags", default="")
    s.add_argument("--wine", nargs="*", default=[])
    s = sub.add_parser("pkg-config")
    for name in ("--cc", "--source", "--prefix", "--work", "--corpus"):
        s.add_argument(name)
    s.add_argument("--flags", default="")
    s = sub.add_parser("dlopen")
    for name in ("--cc", "--source", "--prefix", "--work", "--corpus"):
        s.add_argument(name)
    s.add_argument("--flags", default="")
    s = sub.add_parser("package")
    for name in ("--cpack", "--build", "--work", "--version", "--target",
                 "--cmake", "--source", "--corpus", "--toolchain"):
        s.add_argument(name)
    s.add_argument("--wine", nargs="*", default=[])
    s.add_argument("--flags", default="")
    s = sub.add_parser("version-resource")
    s.add_argument("dll")
    s.add_argument("version")
    s = sub.add_parser("readme")
    s.add_argument("--update", action="store_true")
    s.add_argument("readme")
    s.add_argument("example")
    s = sub.add_parser("guide")
    s.add_argument("guide")
    s.add_argument("include")
    s = sub.add_parser("skip")
    s.add_argument("reason")
    a = p.parse_args()
    if a.command == "skip":
        print("skipped:", a.reason)
        return 77
    globals()["cmd_" + a.command.replace("-", "_")](a)
    for f in failures:
        print("FAIL:", f)
    print("%s: %d failures" % (a.command, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
