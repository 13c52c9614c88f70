#!/usr/bin/env python3
"""Checks the product DLL with objdump: exactly the 64 USBIO_ exports of the public header
(less the two internal calls) at ordinals 1 to 64 in ascending byte order of "name@", only
KERNEL32, USER32 and SETUPAPI imported, and a shared 2048-byte section ShareArr.

Usage: check_dll.py OBJDUMP DLL HEADER"""
import re
import subprocess
import sys

INTERNAL = {"USBIO_VendorRequest", "USBIO_StreamSPIx"}
ALLOWED_IMPORTS = {"KERNEL32.DLL", "USER32.DLL", "SETUPAPI.DLL"}


def header_names(path):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    return sorted(set(re.findall(r"WINAPI\s+(USBIO_\w+)\s*\(", text)) - INTERNAL)


def main():
    objdump, dll, header = sys.argv[1:4]
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    headers = subprocess.run([objdump, "-h", dll], check=True, capture_output=True, text=True).stdout
    errors = []

    names = header_names(header)
    if len(names) != 64:
        errors.append(f"header declares {len(names)} exports, not 64")
    expected = {name: i + 1 for i, name in enumerate(sorted(names, key=lambda n: (n + "@").encode()))}

    # The name table follows "[Ordinal/Name Pointer] Table" as lines "\t[  33] USBIO_ReadData",
    # the number being the ordinal less the ordinal base.
    base = re.search(r"Ordinal Base\s+(\d+)", dump)
    base = int(base.group(1)) if base else 0
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    exports = {}
    if len(table) == 2:
        for line in table[1].splitlines()[1:]:
            m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s*$", line)
            if not m:
                break
            exports[m.group(2)] = int(m.group(1)) + base
    if exports != expected:
        missing = sorted(set(expected) - set(exports))
        extra = sorted(set(exports) - set(expected))
        wrong = sorted(n for n in expected if n in exports and exports[n] != expected[n])
        errors.append(f"exports differ: missing {missing}, extra {extra}, wrong ordinals {wrong}")
    for name, ordinal in (("USBIO_ReadData0", 32), ("USBIO_ReadData1", 33), ("USBIO_ReadData", 34)):
        if exports.get(name) != ordinal:
            errors.append(f"{name} at ordinal {exports.get(name)}, not {ordinal}")

    imports = {m.group(1).upper() for m in re.finditer(r"DLL Name:\s*(\S+)", dump)}
    if not imports or not imports <= ALLOWED_IMPORTS or "KERNEL32.DLL" not in imports:
        errors.append(f"imports {sorted(imports)}, allowed only {sorted(ALLOWED_IMPORTS)}")

    # Section lines: "  3 ShareArr      00000800  ..." followed by a flags line.
    m = re.search(r"^\s*\d+\s+ShareArr\s+([0-9a-fA-F]+)\s.*\n\s*(.*)$", headers, flags=re.M)
    if not m:
        errors.append("no section ShareArr")
    else:
        if int(m.group(1), 16) < 2048:
            errors.append(f"ShareArr holds {int(m.group(1), 16)} bytes, less than 2048")
        if "SHARED" not in m.group(2):
            errors.append(f"ShareArr is not shared: {m.group(2)}")

    # No start-up code runs in a DLL without the C runtime: every global must be
    # constant-initialised, so no constructor table may be present.
    for section in (".ctors", ".init_array", ".CRT"):
        c = re.search(r"^\s*\d+\s+" + re.escape(section) + r"\s+([0-9a-fA-F]+)\s", headers, flags=re.M)
        if c and int(c.group(1), 16) > 0:
            errors.append(f"section {section} present: a global needs run-time initialisation")

    for e in errors:
        print("FAIL:", e)
    print(f"{len(exports)} exports, imports {sorted(imports)}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
