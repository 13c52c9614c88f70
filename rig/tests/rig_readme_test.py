#!/usr/bin/env python3
"""Every command of the README's rig section, run as written there, does what the README says.

The commands are read from the README itself, so a changed example is tested as it now stands;
test_every_example_is_run fails when an example has no test here. `tools/demo.sh ARGS` runs as
`rovendale_rig.py ARGS` (what the script does after building); the relay benchmark, which the
README shows with its build step, is a measurement and not run by the tests.

Run by ctest one case at a time: rig_readme_test.py -v Examples.test_name."""

import os
import re
import shlex
import shutil
import tempfile
import unittest

from rig_test_support import (RIG, ROOT, ToolAssertions, connect, read_all_of, read_lines_until,
                              run_tool, start_serve, stop, tshark)

SECTION = ("## The daemon in the simulation rig", "## Installing the daemon")
NOT_RUN = ("cmake ", "python3 rig/bench_relay.py")


def readme_section():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    return text[text.index(SECTION[0]):text.index(SECTION[1])]


def readme_blocks():
    """(language, lines) of every fenced block of the rig section."""
    return [(m.group(1), m.group(2).splitlines())
            for m in re.finditer(r"```(\w*)\n(.*?)```", readme_section(), re.S)]


def readme_commands():
    out = []
    for lang, lines in readme_blocks():
        if lang != "sh":
            continue
        for line in lines:
            line = re.sub(r"\s{2,}#.*$", "", line).strip()
            if line and not line.startswith(NOT_RUN):
                out.append(line)
    return out


def command(prefix):
    """The one README command that starts with prefix, as an argv."""
    found = [c for c in readme_commands() if c.startswith(prefix)]
    if len(found) != 1:
        raise AssertionError("the README has %d commands starting with %r" % (len(found), prefix))
    return shlex.split(found[0])


def as_tool(argv):
    """A README command as the arguments of run_tool."""
    if argv[:1] == ["tools/demo.sh"]:
        return [RIG] + argv[1:]
    if argv[0] == "python3" and argv[1].startswith("rig/"):
        return [os.path.join(ROOT, argv[1])] + argv[2:]
    raise AssertionError("no way to run %r" % argv)


def received(report, peer):
    """The lines of a peer's block in the rig's final report."""
    m = re.search(r"^%s received \d+ frame\(s\)\n((?:  .*\n?)*)" % peer, report, re.M)
    return m.group(1) if m else ""


COVERED = (
    "tools/demo.sh run",
    "python3 rig/rovendale_commands.py txpower:20",
    "python3 rig/rovendale_commands.py station:COMPLETED",
    "python3 rig/rovendale_commands.py upgrade-bad",
    "python3 rig/rovendale_commands.py upgrade disconnect",
    "python3 rig/rovendale_rig.py serve",
    "python3 rig/rovendale_rig.py --capture",
    "tshark",
)


class Examples(ToolAssertions, unittest.TestCase):
    def run_example(self, prefix, timeout=240):
        result = run_tool(as_tool(command(prefix)), timeout=timeout)
        self.assert_ok(result)
        return result.stdout

    def test_every_example_is_run(self):
        commands = readme_commands()
        self.assertGreaterEqual(len(commands), len(COVERED))
        for c in commands:
            self.assertTrue(c.startswith(COVERED), "README example without a test: %s" % c)
        for prefix in COVERED:
            command(prefix)

    def test_frames_from_every_peer(self):
        out = self.run_example("tools/demo.sh run")
        phone, air, mcu = (received(out, p) for p in ("phone", "aircraft", "mcu"))
        self.assertIn('version "T3W70715" | checksum ok', phone)
        self.assertIn("B5 61 06 20 00 44", phone)  # the aircraft's frame
        self.assertIn("B5 6E 06 30 00 66", phone)  # the MCU's frame
        self.assertIn("B5 62 06 10 00 77", air)    # the phone's route-'b' frame ...
        self.assertIn("B5 62 06 10 00 77", mcu)    # ... to both
        self.assertIn("daemon log:", out)
        self.assertRegex(out, r"handle_phone_msg\(\)\]: write to air")

    def test_settings(self):
        out = self.run_example("python3 rig/rovendale_commands.py txpower:20")
        for line in ("set_txpower 20 -> 0 (done)", "set_sta_ssid_key 'home' 'secret123' -> 0 (done)",
                     "set_ap_key 'abcde' -> 0 (done)",
                     "get_ssids -> access point 'tessaline_ap', station 'home'",
                     "set_wifi_mode 0 -> 1", "set_wifi_mode 1 -> 1",
                     "wireless.wifi0.txpower='20'", "userconfig.userconfig.txpower='20'",
                     "wireless.sta.ssid='home'", "wireless.ap.key='abcde'",
                     "wireless.sta.disabled='0'"):
            self.assertIn(line, out)
        self.assertEqual(out.count("stored configuration:"), 1, out)

    def test_led_frames_and_vap_mode(self):
        out = self.run_example("python3 rig/rovendale_commands.py station:COMPLETED")
        m = re.search(r"^Wi-Fi: station plus access point mode; vap mode on \(iwpriv ath0 vap_ind "
                      r"is 1, ran: iwpriv ath0 vap_ind 1\); the MCU received (\d+) Wi-Fi LED "
                      r"frame\(s\)$", out, re.M)
        self.assertIsNotNone(m, out)
        self.assertGreater(int(m.group(1)), 0)

    def test_upgrade_refused_then_completed(self):
        out = self.run_example("python3 rig/rovendale_commands.py upgrade-bad")
        self.assertRegex(out, r"wrong digest\n  refused \(1\)\n")
        self.assertRegex(out, r"image\n  accepted: progress [01] %\n")
        self.assertRegex(out, r"get_upgrade_progress -> \d+ %")
        self.assertIn("  progress 100 %\nupgrade completed: the phone got the result 0 (done)",
                      out)

    def test_upgrade_without_phone_reboots(self):
        out = self.run_example("python3 rig/rovendale_commands.py upgrade disconnect")
        self.assertRegex(out, r"accepted: progress [01] %\nphone disconnected\n")
        self.assertIn("upgrade completed without a phone: the MCU got the 0xE1 command, then "
                      "reboot ran 1 time(s)", out)

    def test_serve_with_the_example_script(self):
        # As in the README, but on a free loopback port (a later --listen wins).
        args = as_tool(command("python3 rig/rovendale_rig.py serve"))
        self.assertEqual(args[:2], [RIG, "serve"])
        proc, port, lines = start_serve(args[2:] + ["--listen", "127.0.0.1:0"])
        try:
            with connect(port) as phone:
                phone.sendall(b"B56E0506011CAA\r\n")
                got = read_all_of(phone, [b"B56E0D06015433573730373135F2AA",
                                          b"B561082000445566ACAA", b"B56E063000660EAA"])
                got += read_lines_until(phone, lambda l: l.startswith(b"B5622CC6"))
            self.assertTrue(any(line.endswith(b"0010000000000000F7AA") for line in got))
        finally:
            out, err, status = stop(proc)
        out = "".join(lines) + out
        self.assertEqual(status, 0, out + err)
        for pattern in (r"phone connected from 127\.0\.0\.1:\d+",
                        r"phone    -> daemon  B5 6E 05 06 01 1C AA .*\(get_fw_version\)",
                        r'phone    <- daemon  B5 6E 0D 06 01 .*version "T3W70715"',
                        r"aircraft -> daemon  B5 61 08 20 00 44 55 66 AC AA",
                        r"mcu      -> daemon  B5 62 2C C6 .*level 45, latitude 39\.9000000",
                        r"aircraft <- daemon  B5 62 2C C6",
                        r"stopped: 1 phone connection\(s\)"):
            self.assertRegex(out, pattern)

    def test_capture_and_tshark(self):
        work = tempfile.mkdtemp(prefix="rig-readme-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        # The README's commands, with the capture file in a directory of the test's own.
        capture_cmd = command("python3 rig/rovendale_rig.py --capture")
        tshark_cmd = command("tshark")
        name = capture_cmd[capture_cmd.index("--capture") + 1]
        path = os.path.join(work, name)
        result = run_tool([RIG] + [path if a == name else a for a in capture_cmd[2:]])
        self.assert_ok(result)
        self.assertIn("capture: ", result.stdout)
        self.assertEqual(tshark_cmd[:3], ["tshark", "-X",
                                          "lua_script:tools/wireshark/rovendale.lua"])
        args = [path if a == name else a for a in tshark_cmd[3:]]
        args.remove("-r")
        args.remove(path)
        shown = self.frames(tshark(path, *args))
        # The README shows the same frames (times and ports differ from run to run).
        readme = [b for (lang, b) in readme_blocks() if lang == "" and any(
            "ROVENDALE" in line for line in b)]
        self.assertEqual(len(readme), 1)
        self.assertEqual(sorted(self.frames("\n".join(readme[0]))), sorted(shown))
        self.assertEqual(shown.count("module to MCU: start command"), 3)
        self.assertIn('get_hw_version reply "T3HARD:YT3W60825", seq 0x02', shown)

    @staticmethod
    def frames(listing):
        """The frame summaries of a tshark listing, without times, addresses and ports."""
        out = []
        for line in listing.splitlines():
            m = re.search(r"ROVENDALE \d+ (?:\d+ \u2192 \d+  )?(.*)$", line)
            if m:
                serial = re.match(r"((?:module to MCU|MCU to module): )(.*)", m.group(1))
                if serial:
                    out += [serial.group(1) + part for part in serial.group(2).split(" | ")]
                else:
                    out += m.group(1).split(" | ")
        return out


if __name__ == "__main__":
    unittest.main(verbosity=2)
