#!/usr/bin/env python3
"""The Windows SDK zip as a developer meets it: built by the `package` target, unpacked,
checked file by file, its MSVC import libraries read with llvm-nm and llvm-readobj, its
example built with mingw-w64 against each import library of each width (with the build
lines the example itself documents), and the example and the tool run under Wine: against
the zip's own DLL (no driver, so no device), and against a simulated chip standing in for
it (sim_as_product.c forwarding to the test library KT750A_sim.dll).

Usage: sdk_test.py --cmake CMAKE --build-tree TREE --zip ZIP --x86-tree T32 --x64-tree T64
                   --source SRC --work DIR"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest
import zipfile

ARGS = None
WIDTHS = ("x86", "x64")
PREFIX = {"x86": "i686-w64-mingw32", "x64": "x86_64-w64-mingw32"}
# What the simulated chip holds at the start of its EEPROM (sim_as_product.c).
EEPROM_TEXT = b"KT750A SDK test!"
# The files of the zip, under its top folder (the zip's name without .zip).
EXPECTED = {
    "README.txt",
    "include/KT750A.h",
    "def/KT750A_x86.def",
    "def/KT750A_x86_decorated.def",
    "def/KT750A_x64.def",
    "example/kt750a_example.c",
} | {f"{w}/{f}" for w in WIDTHS
     for f in ("KT750A.dll", "KT750A.lib", "libKT750A.dll.a", "kt750a-tool.exe")}
# Our C is held to the project's warnings.
WARNINGS = ["-Wall", "-Wextra", "-Wmissing-declarations", "-Wshadow", "-Wformat=2", "-Werror"]
# The calls the example makes, as the executable must import them from KT750A.dll.
EXAMPLE_IMPORTS = {"USBIO_GetVersion", "USBIO_GetDeviceName", "USBIO_OpenDevice",
                   "USBIO_GetVerIC", "USBIO_ReadEEPROM", "USBIO_CloseDevice"}


def run(cmd, cwd=None, check=True, timeout=300):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    if check and p.returncode != 0:
        raise AssertionError(f"{cmd}: exit {p.returncode}\n{p.stdout}\n{p.stderr}")
    return p


def wine(program, *args, cwd):
    """Runs a Windows program under Wine: exit status and its output with CR LF undone."""
    p = run([os.path.join(ARGS.source, "tools", "wine-run"), program, *args], cwd=cwd,
            check=False, timeout=120)
    return p.returncode, p.stdout.replace("\r\n", "\n"), p.stderr.replace("\r\n", "\n")


def tree_files(tree):
    """The files a build tree names in kt750a-sdk-files.cmake."""
    with open(os.path.join(tree, "kt750a-sdk-files.cmake")) as f:
        text = f.read()
    return dict(re.findall(r'set\((\w+) "([^"]*)"\)', text))


def def_exports(path):
    """(name as in the file, ordinal) of every export of a definition file."""
    out = []
    with open(path) as f:
        lines = f.readlines()
    for line in lines:
        m = re.match(r"\s+(USBIO_\S+)\s+@(\d+)\s*$", line)
        if m:
            out.append((m.group(1), int(m.group(2))))
    return out


def imports(width, exe):
    """The names a program imports from each DLL, by objdump."""
    dump = run([f"{PREFIX[width]}-objdump", "-p", exe]).stdout
    result, dll = {}, None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).upper()
            result[dll] = set()
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if dll and m:
            result[dll].add(m.group(1))
        elif dll and not line.strip():
            dll = None
    return result


class SdkZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run([ARGS.cmake, "--build", ARGS.build_tree, "--target", "package"], timeout=900)
        cls.trees = {"x86": ARGS.x86_tree, "x64": ARGS.x64_tree}
        for tree in cls.trees.values():
            run([ARGS.cmake, "--build", tree, "--target", "KT750A_sim"], timeout=900)
        shutil.rmtree(ARGS.work, ignore_errors=True)
        os.makedirs(ARGS.work)
        with zipfile.ZipFile(ARGS.zip) as z:
            cls.names = set(z.namelist())
            z.extractall(ARGS.work)
        cls.top = os.path.basename(ARGS.zip)[: -len(".zip")]
        cls.sdk = os.path.join(ARGS.work, cls.top)
        cls.sim = {w: cls.build_simulated_product(w) for w in WIDTHS}

    @classmethod
    def build_simulated_product(cls, width):
        """A folder with KT750A.dll standing in for the product on a simulated chip."""
        folder = os.path.join(ARGS.work, f"sim-{width}")
        os.makedirs(folder)
        files = tree_files(cls.trees[width])
        shutil.copy(files["kt750a_sim_dll"], folder)
        source = "KT750A_x86_decorated.def" if width == "x86" else "KT750A_x64.def"
        lines = ["LIBRARY KT750A.dll", "EXPORTS"]
        for name, ordinal in def_exports(os.path.join(cls.sdk, "def", source)):
            lines.append(f"    {name.split('@')[0]} = KT750A_sim.{name} @{ordinal}")
        definition = os.path.join(ARGS.work, f"sim-{width}.def")
        with open(definition, "w") as f:
            f.write("\n".join(lines) + "\n")
        run([f"{PREFIX[width]}-gcc", "-shared", *WARNINGS,
             "-I" + os.path.join(ARGS.source, "bridge"),
             os.path.join(os.path.dirname(os.path.abspath(__file__)), "sim_as_product.c"),
             definition, files["kt750a_sim_import_library"],
             "-o", os.path.join(folder, "KT750A.dll")])
        return folder

    def path(self, *parts):
        return os.path.join(self.sdk, *parts)

    def test_zip_holds_the_sdk(self):
        self.assertRegex(self.top, r"^KT750A-sdk-\d+\.\d+\.\d+$")
        self.assertEqual({f"{self.top}/{n}" for n in EXPECTED},
                         {n for n in self.names if not n.endswith("/")})
        bridge = os.path.join(ARGS.source, "bridge")
        for ours, theirs in (("include/KT750A.h", "KT750A.h"),
                             ("def/KT750A_x86.def", "KT750A_x86.def"),
                             ("def/KT750A_x86_decorated.def", "KT750A_x86_decorated.def"),
                             ("def/KT750A_x64.def", "KT750A_x64.def"),
                             ("example/kt750a_example.c", "sdk/example/kt750a_example.c"),
                             ("README.txt", "sdk/README.txt")):
            with open(self.path(ours), "rb") as a, open(os.path.join(bridge, theirs), "rb") as b:
                self.assertEqual(a.read(), b.read(), ours)
        formats = {"x86": "pei-i386", "x64": "pei-x86-64"}
        for width in WIDTHS:
            objdump = f"{PREFIX[width]}-objdump"
            for program in ("KT750A.dll", "kt750a-tool.exe"):
                out = run([objdump, "-f", self.path(width, program)]).stdout
                self.assertIn(f"file format {formats[width]}", out, f"{width}/{program}")
            # The product DLL itself: its exports, ordinals and imports.
            run([sys.executable, os.path.join(bridge, "tests", "check_dll.py"), objdump,
                 self.path(width, "KT750A.dll"), self.path("include", "KT750A.h")])
            # The tool takes the library's calls by their undecorated names, as exported.
            names = imports(width, self.path(width, "kt750a-tool.exe"))["KT750A.DLL"]
            self.assertTrue(names and all(re.fullmatch(r"USBIO_\w+", n) for n in names), names)

    def test_msvc_import_libraries_name_every_export(self):
        for width, source, machine, name_type in (
                ("x86", "KT750A_x86_decorated.def", "i386", "undecorate"),
                ("x64", "KT750A_x64.def", "x86_64", "name")):
            lib = self.path(width, "KT750A.lib")
            exports = [n for n, _ in def_exports(self.path("def", source))]
            self.assertEqual(len(exports), 64)
            # x86: the decorated __stdcall names (_name@bytes), as MSVC references them.
            symbol = (lambda n: "_" + n) if width == "x86" else (lambda n: n)
            expected = {symbol(n) for n in exports} | {"__imp_" + symbol(n) for n in exports}
            nm = run(["llvm-nm", lib]).stdout
            found = set(re.findall(r"^[0-9a-f]+ T (\S*USBIO_\S+)$", nm, flags=re.M))
            self.assertEqual(expected, found, width)
            readobj = run(["llvm-readobj", lib]).stdout
            self.assertIn(f"Arch: {machine}", readobj)
            members = readobj.split("Format: COFF-import-file")[1:]
            self.assertEqual(len(members), 64)
            for member in members:
                self.assertIn(f"Name type: {name_type}\n", member)
            self.assertEqual(set(re.findall(r"^File: (\S+)$", readobj, flags=re.M)),
                             {"KT750A.dll", f"{lib}(KT750A.dll)"})

    def example_builds(self):
        """The example's mingw-w64 build lines, per width: (width, import library, line)."""
        with open(self.path("example", "kt750a_example.c")) as f:
            text = f.read()
        lines = re.findall(r"^\s*\*\s+(\S+-w64-mingw32-gcc .*)$", text, flags=re.M)
        builds = []
        for line in lines:
            args = shlex.split(line)
            width = "x64" if args[0].startswith("x86_64") else "x86"
            self.assertIn(f"-L{width}", args)
            builds.append((width, f"{width}/libKT750A.dll.a", args))
            # The MSVC import library, named on the command line instead.
            lib = [a for a in args if a not in (f"-L{width}", "-lKT750A")]
            builds.append((width, f"{width}/KT750A.lib", lib + [f"{width}/KT750A.lib"]))
        self.assertEqual({(w, i) for w, i, _ in builds},
                         {(w, f"{w}/{i}") for w in WIDTHS
                          for i in ("libKT750A.dll.a", "KT750A.lib")})
        return builds

    def test_example_links_with_each_import_library_and_runs(self):
        for width, library, args in self.example_builds():
            with self.subTest(library=library):
                exe = os.path.join(ARGS.work, library.replace("/", "-") + ".exe")
                args = list(args)
                args[args.index("-o") + 1] = exe
                trace = run(args + WARNINGS + ["-Wl,--trace"], cwd=self.sdk).stdout
                self.assertIn(library, trace)
                self.assertEqual(EXAMPLE_IMPORTS, imports(width, exe)["KT750A.DLL"])

                shutil.copy(exe, self.sim[width])
                status, out, err = wine(os.path.basename(exe), cwd=self.sim[width])
                self.assertEqual(0, status, err)
                self.assertRegex(out, r"^KT750A library version 0x21\n"
                                      r"device 0: \\\\\?\\kt750#sim#0000#\{5446f048-[0-9a-f-]+\}\n"
                                      r"device 0 open, chip version 0x0030\n")
                self.assertIn("EEPROM at 0: " + EEPROM_TEXT.hex(" ").upper() + "\n", out)

                # With the zip's own DLL: it loads, and finds no device (no driver here).
                own = os.path.join(ARGS.work, f"own-{width}")
                os.makedirs(own, exist_ok=True)
                shutil.copy(self.path(width, "KT750A.dll"), own)
                shutil.copy(exe, own)
                status, out, err = wine(os.path.basename(exe), cwd=own)
                self.assertEqual((1, "KT750A library version 0x21\n", "no device at index 0\n"),
                                 (status, out, err))

    def test_tool_runs_on_the_simulated_chip_and_the_zip_dll(self):
        data = bytes((i * 13 + 7) & 0xFF for i in range(3000))
        for width in WIDTHS:
            with self.subTest(width=width):
                folder = self.sim[width]
                shutil.copy(self.path(width, "kt750a-tool.exe"), folder)
                with open(os.path.join(folder, "in.bin"), "wb") as f:
                    f.write(data)
                status, out, err = wine("kt750a-tool.exe", "list", "i2c-scan", "eeprom-write",
                                        "8", "0x100", "in.bin", "eeprom-read", "8", "0x100",
                                        "3000", "out.bin", cwd=folder)
                self.assertEqual(0, status, err)
                self.assertRegex(out, r"^0 \\\\\?\\kt750#sim#0000#\{5446f048-")
                self.assertRegex(out, r"(?m)^0x48$(.|\n)*^0x50$")
                with open(os.path.join(folder, "out.bin"), "rb") as f:
                    self.assertEqual(data, f.read())

                own = os.path.join(ARGS.work, f"own-{width}")
                os.makedirs(own, exist_ok=True)
                shutil.copy(self.path(width, "KT750A.dll"), own)
                shutil.copy(self.path(width, "kt750a-tool.exe"), own)
                status, out, err = wine("kt750a-tool.exe", "--help", cwd=own)
                self.assertEqual(0, status, err)
                self.assertIn("usage: kt750a-tool", out)
                status, out, err = wine("kt750a-tool.exe", "list", cwd=own)
                self.assertEqual(0, status, err)
                self.assertNotRegex(out, r"kt750#")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("cmake", "build-tree", "zip", "x86-tree", "x64-tree", "source", "work"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
