#!/usr/bin/env python3
"""The rig with the checkout and the build tree under /tmp, where the daemon's private /tmp
would hide them unless they are bound in: the demo from such a checkout, tools/demo.sh with an
absolute and a relative ROVENDALE_BUILD_DIR, and the test wrapper that runs a program under /tmp
with a private /tmp.

The test runs in a private /tmp of its own (it starts itself again under rig/private_tmp.sh
when it is not in one), so the copies it makes under /tmp never touch the machine's.

Run by ctest one case at a time: rig_tmp_test.py -v UnderTmp.test_name."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from rig_test_support import ROOT, WAIT, ToolAssertions, rig

DAEMON = os.environ.get("ROVENDALE_DAEMON", rig.DEFAULT_DAEMON)
EMULATOR = os.environ.get("ROVENDALE_EMULATOR", "")
IGNORE = shutil.ignore_patterns("__pycache__", "build", "*.pcapng")


class UnderTmp(ToolAssertions, unittest.TestCase):
    def setUp(self):
        self.assertEqual(os.environ.get("ROVENDALE_PRIVATE_TMP"), "1")
        self.top = tempfile.mkdtemp(prefix="rovendale-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.checkout = os.path.join(self.top, "checkout")
        for part in ("rig", "standins", "tools"):
            shutil.copytree(os.path.join(ROOT, part), os.path.join(self.checkout, part),
                            ignore=IGNORE)
        os.makedirs(os.path.join(self.checkout, "daemon", "tests"))
        shutil.copy2(os.path.join(ROOT, "daemon", "tests", "commands_private_tmp.sh"),
                     os.path.join(self.checkout, "daemon", "tests"))
        self.build = os.path.join(self.top, "build")
        self.daemon = os.path.join(self.build, "daemon", "tessaline_rovendale")
        os.makedirs(os.path.dirname(self.daemon))
        shutil.copy2(DAEMON, self.daemon)
        # Nothing here may lead back to the original checkout or build tree.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("ROVENDALE_DAEMON", "ROVENDALE_BUILD_DIR", "PYTHONPATH")}

    def run_here(self, argv, env=None, cwd=None, timeout=240):
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                              cwd=cwd or self.top, env=dict(self.env, **(env or {})))

    def test_demo_from_checkout_and_build_tree_under_tmp(self):
        result = self.run_here([sys.executable, os.path.join(self.checkout, "rig",
                                                             "rovendale_rig.py"), "demo"],
                               env={"ROVENDALE_BUILD_DIR": self.build})
        self.assert_ok(result)
        self.assertIn("Demo passed: all 13 expected frames arrived.", result.stdout)

    def test_demo_script_with_absolute_and_relative_build_dir(self):
        # The build itself is not repeated here: install-deps.sh and cmake are stand-ins that
        # record how they were called; the daemon is the copy in the build tree under /tmp.
        install = os.path.join(self.checkout, "tools", "install-deps.sh")
        with open(install, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(self.top, "cmake.calls")
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write('#!/bin/sh\necho "$PWD: $*" >> "%s"\n' % calls)
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        demo = os.path.join(self.checkout, "tools", "demo.sh")
        for build_dir, cwd in ((self.build, "/"), ("build", self.top)):
            with self.subTest(build_dir=build_dir):
                if os.path.exists(calls):
                    os.remove(calls)
                result = self.run_here([demo, "run", "phone:n,06,01"], cwd=cwd, env={
                    "ROVENDALE_BUILD_DIR": build_dir,
                    "PATH": bin_dir + os.pathsep + os.environ["PATH"]})
                self.assert_ok(result)
                self.assertIn('version "T3W70715" | checksum ok', result.stdout)
                with open(calls) as f:
                    self.assertEqual(f.read().splitlines(), [
                        "%s: --preset default -B %s" % (self.checkout, self.build),
                        "%s: --build %s --target tessaline_rovendale kt750a-tool -j2"
                        % (cwd, self.build)])

    def test_private_tmp_wrapper_runs_a_program_under_tmp(self):
        wrapper = os.path.join(self.checkout, "daemon", "tests", "commands_private_tmp.sh")
        program = os.path.join(self.build, "look.sh")
        with open(os.path.join(self.build, "neighbour"), "w") as f:
            f.write("next to the program\n")
        with open(program, "w") as f:
            f.write('#!/bin/sh\n'
                    'echo "private=$ROVENDALE_PRIVATE_TMP arg=$1"\n'
                    'cat "$(dirname "$0")/neighbour"\n'
                    'ls -A /tmp\n'
                    'touch "$(dirname "$0")/written" 2>/dev/null || echo "own tree read-only"\n'
                    'echo package > /tmp/vd38_wifi_upgrade && echo "/tmp writable"\n')
        os.chmod(program, 0o755)
        result = self.run_here([wrapper, program, "one"])
        self.assert_ok(result)
        self.assertEqual(result.stdout.splitlines(), [
            "private=1 arg=one", "next to the program", os.path.basename(self.top),
            "own tree read-only", "/tmp writable"])
        self.assertFalse(os.path.exists("/tmp/vd38_wifi_upgrade"))
        self.assertFalse(os.path.exists(os.path.join(self.build, "written")))

        # The daemon copied under /tmp, run by the wrapper (through the emulator, if any).
        mcu = rig.McuPeer()
        try:
            argv = [wrapper] + EMULATOR.split() + [self.daemon, "-s", mcu.path, "-r"]
            result = self.run_here(argv)
            self.assert_ok(result)
            self.assertEqual(mcu.wait_frames(3, timeout=WAIT)[:3], [rig.command_frame(0xE1)] * 3)
        finally:
            mcu.close()


def main():
    if os.environ.get("ROVENDALE_PRIVATE_TMP") != "1":
        wrapper = os.path.join(ROOT, "rig", "private_tmp.sh")
        os.execv(wrapper, [wrapper, "--keep", DAEMON, "--", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:])
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
