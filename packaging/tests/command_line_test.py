#!/usr/bin/env python3
"""The daemon's command line as an integrator meets it: --help and --version, -h still
ignored, unknown options only warned about, and the README's command-line section showing the
usage text exactly.

Environment: TESSALINE_DAEMON (the binary), TESSALINE_EMULATOR (empty, or the command that runs
a cross-built binary), TESSALINE_VERSION (the project version), TESSALINE_README."""

import datetime
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

DAEMON = os.environ["TESSALINE_DAEMON"]
EMULATOR = os.environ.get("TESSALINE_EMULATOR", "").split()
VERSION = os.environ["TESSALINE_VERSION"]
README = os.environ["TESSALINE_README"]
STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standins")
TIMEOUT = 60  # qemu on a loaded machine

# The one-shot command 0xE1 (-r) as the MCU receives it.
R_FRAME = bytes.fromhex("B56E05E100D1AA")


def read_text(path):
    with open(path) as f:
        return f.read()


class Run:
    """One run of the daemon with the platform tool stand-ins on PATH (so that a daemon that
    goes on past its options asks the stand-in uci, and the journal shows it) and the MCU on a
    pseudo-terminal."""

    def __init__(self, args):
        self.dir = tempfile.mkdtemp(prefix="cmdline-")
        self.master, slave = os.openpty()
        self.tty = os.ttyname(slave)
        os.close(slave)
        env = dict(os.environ)
        env["PATH"] = os.path.join(STANDINS, "bin") + os.pathsep + env["PATH"]
        env["STANDIN_STATE_DIR"] = os.path.join(self.dir, "state")
        args = [self.tty if a == "TTY" else a for a in args]
        p = subprocess.run(EMULATOR + [DAEMON] + args, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        self.code, self.stdout, self.stderr = p.returncode, p.stdout.decode(), p.stderr.decode()
        # What reached the MCU: the terminal hands written bytes on a little later, so read
        # until the daemon's closed side reports the end (EIO), within a bound.
        self.mcu = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not select.select([self.master], [], [], 0.2)[0]:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.mcu += chunk
        os.close(self.master)
        journal = os.path.join(self.dir, "state", "journal")
        self.journal = read_text(journal) if os.path.exists(journal) else ""
        shutil.rmtree(self.dir)


def readme_usage():
    """The usage block of the README's command-line section."""
    text = read_text(README)
    blocks = re.findall(r"```[a-z]*\n(Usage: tessaline_rovendale.*?)```", text, re.S)
    return blocks


class LongOptions(unittest.TestCase):
    def test_help_prints_the_usage_and_exits_before_anything_starts(self):
        for args in (["--help"], ["-d", "--help", "-s", "TTY"], ["--help", "-r"]):
            with self.subTest(args=args):
                r = Run(args)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("Usage: tessaline_rovendale "), r.stdout)
                for option in ("-d", "-s", "-p", "-a", "-i", "-r", "--help", "--version"):
                    self.assertIn(option, r.stdout)
                self.assertEqual(r.stderr, "")
                # Nothing of the start-up ran: no country query, no serial frame.
                self.assertEqual(r.journal, "")
                self.assertEqual(r.mcu, b"")

    def test_version_shows_the_project_version_and_the_build_date(self):
        r = Run(["--version"])
        self.assertEqual(r.code, 0, r.stderr)
        m = re.fullmatch(r"tessaline_rovendale (\S+) \(built (\w{3} [ \d]\d \d{4}) "
                         r"(\d\d:\d\d:\d\d)\)\n", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(m.group(1), VERSION)
        built = datetime.datetime.strptime(m.group(2).replace("  ", " "), "%b %d %Y")
        linked = datetime.datetime.fromtimestamp(os.path.getmtime(DAEMON))
        self.assertLessEqual(abs((linked - built).days), 1, "build date is not the build's")
        self.assertEqual(r.journal, "")

    def test_the_readme_shows_the_usage_text_exactly(self):
        blocks = readme_usage()
        self.assertEqual(len(blocks), 1, "one usage block in the README")
        self.assertEqual(blocks[0], Run(["--help"]).stdout)


class ShortOptions(unittest.TestCase):
    def test_options_after_the_one_shot_option_are_still_not_read(self):
        r = Run(["-s", "TTY", "-r", "--help"])
        self.assertEqual(r.code, 0, r.stderr)
        self.assertEqual(r.stdout, "", "--help after -r must not be read")
        self.assertEqual(r.mcu, R_FRAME * 3)

    def test_h_and_unknown_options_change_nothing(self):
        # -h is ignored as it always was; unknown options, short or long, only make the option
        # parser warn on standard error. The one-shot run shows the daemon went on as usual.
        for args, warned in ((["-h"], False), (["-x"], True), (["--bogus"], True),
                             (["--versio=1"], True)):
            with self.subTest(args=args):
                r = Run(args + ["-s", "TTY", "-r"])
                self.assertEqual(r.code, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.mcu, R_FRAME * 3)
                self.assertEqual(r.stderr != "", warned, r.stderr)
                self.assertIn("wireless.wifi0.country", r.journal)


if __name__ == "__main__":
    unittest.main()
