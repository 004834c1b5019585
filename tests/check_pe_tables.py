#!/usr/bin/env python3
"""Checks the export and import tables of the Windows module and kernel.

usage: check_pe_tables.py OBJDUMP psdfilter.dll QVCORE.dll
"""
import re
import subprocess
import sys

KERNEL_ORDINALS = {134, 147, 185, 186, 187, 203, 208, 217, 218, 219, 220, 221}
MODULE_EXPORTS = {1: "DllMain", 100: "fltInfo", 101: "fltLoad", 102: "fltSave"}
ALLOWED_DLLS = {"qvcore.dll", "kernel32.dll", "msvcrt.dll"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def tables(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    base = int(re.search(r"Ordinal Base\s+(\d+)", text).group(1))
    count = int(re.search(r"Export Address Table\s+([0-9a-fA-F]+)\n", text).group(1), 16)
    eat = {}
    m = re.search(r"Export Address Table -- Ordinal Base \d+\n(.*?)\n\n", text, re.S)
    for line in (m.group(1).splitlines() if m else []):
        e = re.match(r"\s*\[\s*\d+\]\s*\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", line)
        if e and int(e.group(2), 16) != 0:
            eat[int(e.group(1))] = int(e.group(2), 16)
    names = {}
    m = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", text, re.S)
    for line in (m.group(1).splitlines() if m else []):
        e = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
        if e:
            names[int(e.group(1)) + base] = e.group(2)
    imports = {}
    for block in re.split(r"\n\s*DLL Name: ", text)[1:]:
        lines = block.splitlines()
        dll = lines[0].strip()
        entries = []
        for line in lines[2:]:
            if not line.strip():
                break
            parts = line.split()
            if len(parts) >= 3:
                entries.append((int(parts[1]), parts[2]))
        imports[dll] = entries
    return base, count, eat, names, imports


def main():
    objdump, module, kernel = sys.argv[1:4]

    base, count, eat, names, imports = tables(objdump, module)
    check(base == 1, f"module ordinal base is {base}, not 1")
    check(count == 102, f"module export table has {count} slots, not 102")
    check(set(eat) == set(MODULE_EXPORTS), f"module exports ordinals {sorted(eat)}")
    check(names == MODULE_EXPORTS, f"module export names {names}")
    check({d.lower() for d in imports} <= ALLOWED_DLLS, f"module imports from {sorted(imports)}")
    qv = next((v for k, v in imports.items() if k.lower() == "qvcore.dll"), [])
    check(all(name == "<none>" for _, name in qv), f"QVCORE imports by name: {qv}")
    used = {ordinal for ordinal, _ in qv}
    check(used == KERNEL_ORDINALS, f"module imports QVCORE ordinals {sorted(used)}")

    kbase, kcount, keat, knames, kimports = tables(objdump, kernel)
    check(KERNEL_ORDINALS <= set(keat), f"kernel lacks ordinals {sorted(KERNEL_ORDINALS - set(keat))}")
    named = KERNEL_ORDINALS & set(knames)
    check(not named, f"kernel exports services by name: {sorted(named)}")

    for f in failures:
        print("FAIL:", f)
    print(f"{'ok' if not failures else 'failed'}: export and import tables")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
