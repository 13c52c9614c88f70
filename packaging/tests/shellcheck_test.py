#!/usr/bin/env python3
"""Every shell script of the project passes shellcheck (with the project's .shellcheckrc).

Scripts are found, not listed: files ending in .sh and files whose first line starts a shell
(#!/bin/sh, #!/usr/bin/env bash, the init scripts' #!/bin/sh /etc/rc.common, ...), anywhere in
the tree except build trees and version control.

Environment: TESSALINE_SOURCE_DIR, TESSALINE_SHELLCHECK."""

import os
import re
import subprocess
import unittest

SOURCE = os.environ["TESSALINE_SOURCE_DIR"]
SHELLCHECK = os.environ["TESSALINE_SHELLCHECK"]
SKIP_DIRS = {".git", "build", ".wine", "node_modules", "__pycache__"}
SHEBANG = re.compile(rb"#!\s*(/usr)?/bin/(env\s+)?(sh|bash|dash|ash|ksh)(\s|$)")


def shell_scripts():
    found = []
    for dirpath, dirnames, filenames in os.walk(SOURCE):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            if name.endswith(".sh"):
                found.append(path)
                continue
            with open(path, "rb") as f:
                if SHEBANG.match(f.readline()):
                    found.append(path)
    return found


class ShellCheck(unittest.TestCase):
    def test_every_shell_script_passes(self):
        scripts = shell_scripts()
        relative = {os.path.relpath(p, SOURCE) for p in scripts}
        # The finder itself: scripts of every kind are among what it found.
        for known in ("tools/test-all.sh", ".ci/run", "standins/bin/wifi",
                      "standins/openwrt/rc.common", "standins/openwrt/lib/functions/procd.sh",
                      "packaging/openwrt/tessaline-rovendale/files/tessaline_rovendale.init"):
            self.assertIn(known, relative)
        p = subprocess.run([SHELLCHECK, "--external-sources"] + scripts, cwd=SOURCE,
                           capture_output=True, text=True, timeout=100)
        self.assertEqual(p.returncode, 0, f"shellcheck on {len(scripts)} scripts:\n" + p.stdout
                         + p.stderr)


if __name__ == "__main__":
    unittest.main()
