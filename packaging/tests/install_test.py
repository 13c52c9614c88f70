#!/usr/bin/env python3
"""cmake --install into a staging directory: the tree holds exactly the daemon in sbin and, for
the library builds, the libraries, the headers under include/KT750A and the tool, in the
GNUInstallDirs layout; and what was installed works from there (the daemon starts, the tool
finds its library, a program builds against the installed headers and library and runs).

Environment (set by packaging/CMakeLists.txt): TESSALINE_BUILD_DIR, TESSALINE_SOURCE_DIR,
TESSALINE_CMAKE, TESSALINE_EMULATOR, TESSALINE_CXX, TESSALINE_CXX_FLAGS (the build's, so that a
sanitizer build's library links), TESSALINE_WINDOWS, TESSALINE_CROSS,
TESSALINE_HAS_DAEMON, TESSALINE_HAS_BRIDGE and the install directories TESSALINE_BINDIR,
TESSALINE_SBINDIR, TESSALINE_LIBDIR, TESSALINE_INCLUDEDIR."""

import filecmp
import glob
import os
import shlex
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ENV = os.environ
BUILD = ENV["TESSALINE_BUILD_DIR"]
SOURCE = ENV["TESSALINE_SOURCE_DIR"]
EMULATOR = ENV.get("TESSALINE_EMULATOR", "").split()
WINDOWS = ENV["TESSALINE_WINDOWS"] == "1"
CROSS = ENV["TESSALINE_CROSS"] == "1"
HAS_DAEMON = ENV["TESSALINE_HAS_DAEMON"] == "1"
HAS_BRIDGE = ENV["TESSALINE_HAS_BRIDGE"] == "1"
BINDIR, SBINDIR = ENV["TESSALINE_BINDIR"], ENV["TESSALINE_SBINDIR"]
LIBDIR, INCLUDEDIR = ENV["TESSALINE_LIBDIR"], ENV["TESSALINE_INCLUDEDIR"]
HEADERS = os.path.join(INCLUDEDIR, "KT750A")


def expected_tree():
    """Installed path (relative to the prefix) -> the source file it must equal, or None."""
    tree = {}
    if HAS_DAEMON:
        tree[os.path.join(SBINDIR, "tessaline_rovendale")] = None
    if HAS_BRIDGE:
        if WINDOWS:
            programs = ["KT750A.dll", "KT750A_sim.dll", "kt750a-tool.exe"]
            libraries = ["libKT750A.dll.a", "libKT750A_sim.dll.a"]
        else:
            programs = ["kt750a-tool"]
            libraries = ["libKT750A.so", "libKT750A_sim.so"]
        for name in programs:
            tree[os.path.join(BINDIR, name)] = None
        for name in libraries:
            tree[os.path.join(LIBDIR, name)] = None
        headers = [os.path.join(SOURCE, "bridge", "KT750A.h")]
        headers += glob.glob(os.path.join(SOURCE, "bridge", "sim", "KT750A_sim*.h"))
        if not WINDOWS:
            headers.append(os.path.join(SOURCE, "standins", "win32", "windows.h"))
        for h in headers:
            tree[os.path.join(HEADERS, os.path.basename(h))] = h
    return tree


def installed_files(root):
    found = set()
    for dirpath, _, files in os.walk(root):
        for f in files:
            found.add(os.path.relpath(os.path.join(dirpath, f), root))
    return found


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="install-test-")
        cls.prefix = os.path.join(cls.tmp, "stage", "usr")
        p = subprocess.run([ENV["TESSALINE_CMAKE"], "--install", BUILD, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=120)
        cls.install_output = p.stdout + p.stderr
        cls.install_code = p.returncode

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_the_tree_holds_exactly_the_products(self):
        self.assertEqual(self.install_code, 0, self.install_output)
        expected = expected_tree()
        self.assertTrue(expected, "this build installs nothing")
        self.assertEqual(installed_files(self.prefix), set(expected))
        for relative, source in expected.items():
            if source is not None:
                self.assertTrue(filecmp.cmp(source, self.path(relative), shallow=False),
                                relative)
            elif not relative.endswith((".dll", ".a", ".so")):
                self.assertTrue(os.access(self.path(relative), os.X_OK), relative)

    @unittest.skipUnless(HAS_DAEMON, "no daemon in this build")
    def test_installed_daemon_runs(self):
        p = subprocess.run(EMULATOR + [self.path(os.path.join(SBINDIR, "tessaline_rovendale")),
                                       "--version"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("tessaline_rovendale "), p.stdout)

    @unittest.skipUnless(HAS_BRIDGE and not WINDOWS and not CROSS, "runs Linux programs only")
    def test_installed_tool_and_library_work_from_the_tree(self):
        env = {k: v for k, v in ENV.items() if k != "LD_LIBRARY_PATH"}
        env["KT750A_SHARE_NAME"] = f"/kt750a-install-test-{os.getpid()}"
        self.addCleanup(lambda: os.path.exists("/dev/shm" + env["KT750A_SHARE_NAME"])
                        and os.unlink("/dev/shm" + env["KT750A_SHARE_NAME"]))
        # The tool finds libKT750A_sim.so beside it, without a library path.
        p = subprocess.run([self.path(os.path.join(BINDIR, "kt750a-tool")), "list"], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("kt750#sim#0000", p.stdout)

        # An application test built only from the installed headers and library.
        program = os.path.join(self.tmp, "consumer.cpp")
        with open(program, "w") as f:
            f.write(textwrap.dedent("""\
                #include <KT750A.h>
                #include <KT750A_sim.h>
                #include <stdio.h>
                int main() {
                    if (ksim_add_device(NULL, 0x30) != 0)
                        return 2;
                    if (USBIO_OpenDevice(0) == INVALID_HANDLE_VALUE)
                        return 3;
                    printf("chip version %#lx\\n", (unsigned long)USBIO_GetVerIC(0));
                    USBIO_CloseDevice(0);
                    return 0;
                }
                """))
        exe = os.path.join(self.tmp, "consumer")
        lib = self.path(LIBDIR)
        flags = shlex.split(ENV.get("TESSALINE_CXX_FLAGS", ""))
        p = subprocess.run([ENV["TESSALINE_CXX"], *flags, "-std=c++17", program, "-o", exe,
                            "-I", self.path(HEADERS), "-L", lib, "-lKT750A_sim",
                            "-Wl,-rpath," + lib], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout, "chip version 0x30\n")


if __name__ == "__main__":
    unittest.main()
