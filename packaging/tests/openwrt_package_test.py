#!/usr/bin/env python3
"""The OpenWrt package Makefile, built the way the README tells an integrator: the package
directory linked into a buildroot's package/, then "make ... compile install". The buildroot's
rules.mk, package.mk and cmake.mk are our stand-ins (standins/openwrt/buildroot), with the host
compiler as the target's and our iwinfo stand-in as the platform's libiwinfo in the staging
directory.

Checked: the package's CMake options build the daemon against the platform's libiwinfo; the
package holds exactly the daemon, the init script and the configuration with their modes; the
metadata (dependencies, configuration file kept over upgrades); the packaged daemon's version is
the package's; the tree is copied without build trees; and a package directory copied rather
than linked stops with a message naming TESSALINE_SOURCE_DIR.

Environment: TESSALINE_SOURCE_DIR, TESSALINE_CC, TESSALINE_CXX."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ["TESSALINE_SOURCE_DIR"]
CC, CXX = os.environ["TESSALINE_CC"], os.environ["TESSALINE_CXX"]
PACKAGE = os.path.join(SOURCE, "packaging", "openwrt", "tessaline-rovendale")
BUILDROOT = os.path.join(SOURCE, "standins", "openwrt", "buildroot")
NAME = "tessaline-rovendale"


def read_text(path):
    with open(path) as f:
        return f.read()


def makefile_value(name):
    m = re.search(rf"^{name}:=(.*)$", read_text(os.path.join(PACKAGE, "Makefile")), re.M)
    return m.group(1).strip()


def make(work, package_dir, *targets, extra=()):
    # The Makefile reads TESSALINE_SOURCE_DIR from the environment too: only "extra" names it.
    env = {k: v for k, v in os.environ.items() if k != "TESSALINE_SOURCE_DIR"}
    return subprocess.run(["make", "-C", package_dir, f"TOPDIR={BUILDROOT}",
                           f"STANDIN_WORK_DIR={work}", f"TARGET_CC={CC}", f"TARGET_CXX={CXX}",
                           *extra, *targets], env=env, capture_output=True, text=True,
                          timeout=500)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="openwrt-package-")
        staging = os.path.join(cls.work, "staging_dir", "usr")
        os.makedirs(os.path.join(staging, "lib"))
        os.makedirs(os.path.join(staging, "include"))
        iwinfo = os.path.join(SOURCE, "standins", "iwinfo")
        subprocess.run([CC, "-shared", "-fPIC", "-I", os.path.join(iwinfo, "include"),
                        os.path.join(iwinfo, "iwinfo_standin.c"), "-o",
                        os.path.join(staging, "lib", "libiwinfo.so")], check=True, timeout=120)
        shutil.copy(os.path.join(iwinfo, "include", "iwinfo.h"), os.path.join(staging, "include"))
        cls.staging_lib = os.path.join(staging, "lib")
        # As the README says: link the package directory into the buildroot's package/.
        linked = os.path.join(cls.work, "buildroot", "package", NAME)
        os.makedirs(os.path.dirname(linked))
        os.symlink(PACKAGE, linked)
        cls.result = make(cls.work, linked, "compile", "install")
        cls.build_dir = os.path.join(cls.work, "build_dir",
                                     f"{NAME}-{makefile_value('PKG_VERSION')}")
        cls.ipkg = os.path.join(cls.build_dir, f"ipkg-{NAME}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)

    def test_package_holds_the_daemon_init_script_and_configuration(self):
        files = {}
        for dirpath, dirs, names in os.walk(self.ipkg):
            dirs[:] = [d for d in dirs if d != "CONTROL"]  # the package's metadata
            for n in names:
                path = os.path.join(dirpath, n)
                files[os.path.relpath(path, self.ipkg)] = stat.S_IMODE(os.stat(path).st_mode)
        self.assertEqual(files, {
            "usr/sbin/tessaline_rovendale": 0o755,
            "etc/init.d/tessaline_rovendale": 0o755,
            "etc/config/tessaline_rovendale": 0o600,
        })
        for installed, source in (("etc/init.d/tessaline_rovendale", "tessaline_rovendale.init"),
                                  ("etc/config/tessaline_rovendale",
                                   "tessaline_rovendale.config")):
            self.assertEqual(read_text(os.path.join(self.ipkg, installed)),
                             read_text(os.path.join(PACKAGE, "files", source)))

    def test_metadata(self):
        control = read_text(os.path.join(self.ipkg, "CONTROL", "control"))
        self.assertIn(f"Package: {NAME}\n", control)
        depends = re.search(r"^Depends: (.*)$", control, re.M).group(1).split()
        for lib in ("+libiwinfo", "+libstdcpp", "+libpthread", "+libatomic"):
            self.assertIn(lib, depends)
        # The configuration is a conffile: an upgrade of the package keeps the user's edits.
        self.assertEqual(read_text(os.path.join(self.ipkg, "CONTROL", "conffiles")),
                         "/etc/config/tessaline_rovendale\n")

    def test_daemon_uses_the_platforms_iwinfo_and_has_the_package_version(self):
        daemon = os.path.join(self.ipkg, "usr", "sbin", "tessaline_rovendale")
        dynamic = subprocess.run(["readelf", "-d", daemon], capture_output=True, text=True,
                                 check=True).stdout
        self.assertRegex(dynamic, r"\(NEEDED\).*\[libiwinfo\.so\]")
        env = dict(os.environ, LD_LIBRARY_PATH=self.staging_lib)
        p = subprocess.run([daemon, "--version"], env=env, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(
            f"tessaline_rovendale {makefile_value('PKG_VERSION')} (built "), p.stdout)

    def test_tree_is_copied_without_build_trees(self):
        self.assertTrue(os.path.isfile(os.path.join(self.build_dir, "daemon", "main.cpp")))
        self.assertFalse(os.path.exists(os.path.join(self.build_dir, "build")))
        self.assertFalse(os.path.exists(os.path.join(self.build_dir, ".git")))

    def test_copied_package_directory_needs_the_tree_named(self):
        work = os.path.join(self.work, "copied")
        copied = os.path.join(work, "buildroot", "package", NAME)
        shutil.copytree(PACKAGE, copied)
        p = make(work, copied, "prepare")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("set TESSALINE_SOURCE_DIR", p.stderr)
        p = make(work, copied, "prepare", extra=[f"TESSALINE_SOURCE_DIR={SOURCE}"])
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
