#!/usr/bin/env python3
"""The rig's command-line tools as a user meets them: bad input is one line naming the bad step
and what it expects, exit status 2, before anything starts; a daemon that is missing, does not
bring a peer up or dies is one line with the daemon's state and its last error output, exit
status 1. Never a traceback.

Run by ctest one case at a time: rig_tools_test.py -v Class.test_name."""

import os
import tempfile
import unittest

from rig_test_support import BENCH, COMMANDS, RELAY_DEMO, RIG, ToolAssertions, run_tool

EMULATOR = os.environ.get("ROVENDALE_EMULATOR", "")


def script_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".script", dir="/var/tmp", delete=False)
    f.write(text)
    f.close()
    return f.name


class BadInput(ToolAssertions, unittest.TestCase):
    """Checked before the daemon starts: a daemon path that does not exist would give status
    1 ("not built") if any of these got that far."""

    NO_DAEMON = {"ROVENDALE_DAEMON": "/nonexistent/tessaline_rovendale"}

    def check_table(self, tool, cases):
        for args, parts in cases:
            with self.subTest(args=args):
                result = run_tool([tool] + args, timeout=60, env=self.NO_DAEMON)
                self.assert_one_line_error(result, 2, *parts)

    def test_run_steps(self):
        long_payload = "00" * 250
        self.check_table(RIG, [
            (["run", "phone:zz,10"], ["step 1 'phone:zz,10'", "ROUTE 'zz'", "expected PEER:"]),
            (["run", "phone:n,1G,00"], ["TYPE '1G' is not a hex byte"]),
            (["run", "phone:n"], ["'n' is neither hex bytes", "ROUTE,TYPE[,PAYLOAD]"]),
            (["run", "mcu:raw:B5X"], ["step 1 'mcu:raw:B5X'", "raw bytes 'B5X' is not hex"]),
            (["run", "phone:n,06,01", "air:61,20,00,11"],
             ["step 2 'air:61,20,00,11'", "4 comma-separated parts"]),
            (["run", "phone:n,100,00"], ["TYPE '100'"]),
            (["run", "phone:n,06,0"], ["PAYLOAD '0' is not hex bytes"]),
            (["run", "air:b,C6," + long_payload], ["PAYLOAD of 250 bytes is too long"]),
            (["run", "mcu:"], ["'' is neither hex bytes"]),
            (["run", "sleep:soon"], ["'soon' is not a number of seconds"]),
            (["run", "sleep:-1"], ["'-1' is not a number of seconds of 0 or more"]),
            (["run", "connect:modem"], ["'modem' is not a peer to connect"]),
            (["run", "wave:hello"], ["step 1 'wave:hello': unknown step", "connect:phone"]),
            (["--timeout", "0", "demo"], ["--timeout", "must be a number above 0"]),
            (["--capture", "/nonexistent/run.pcapng", "demo"],
             ["cannot write the capture /nonexistent/run.pcapng: No such file or directory"]),
            (["run", "--settle", "x"], ["--settle", "'x' is not a number of seconds"]),
            (["frobnicate"], ["invalid choice: 'frobnicate'"]),
            ([], ["required"]),
        ])

    def test_command_steps(self):
        self.check_table(COMMANDS, [
            (["txpower:abc"], ["step 1 'txpower:abc'", "DBM 'abc' is not a whole number",
                               "expected txpower:DBM"]),
            (["txpower:20", "txpower:300"], ["step 2 'txpower:300'", "from 0 to 255"]),
            (["upgrade:/nonexistent.bin"], ["step 1 'upgrade:/nonexistent.bin'",
                                            "cannot read the image /nonexistent.bin",
                                            "No such file or directory"]),
            (["upgrade-bad:/"], ["cannot read the image /"]),
            (["sta:homeonly"], ["SSID and KEY must be separated by ':'", "sta:SSID:KEY"]),
            (["apkey"], ["the password is missing"]),
            (["mode:x"], ["N 'x' is not a whole number", "expected mode:N"]),
            (["ssids:now"], ["ssids takes no value"]),
            (["sleep:x"], ["'x' is not a number of seconds"]),
            (["station:"], ["STATE must be one word"]),
            (["jump"], ["step 1 'jump': unknown step", "upgrade[:IMAGE]"]),
            (["--timeout", "abc", "ssids"], ["--timeout", "'abc' is not a number"]),
            (["--sysupgrade-delay", "-1", "ssids"], ["--sysupgrade-delay"]),
            (["--state", "/proc/state", "ssids"], ["cannot use the state directory /proc/state"]),
            (["--capture", "/nonexistent/run.pcapng", "ssids"], ["cannot write the capture"]),
        ])

    def test_serve_options_and_scripts(self):
        bad_peer = script_file("0.5 air n,10,0001\n1 phone n,06,01\n")
        bad_frame = script_file("# comment\n\n0 mcu zz,10\n")
        bad_delay = script_file("soon air n,10,0001\n")
        empty = script_file("# nothing\n")
        try:
            self.check_table(RIG, [
                (["serve", "--listen", "nowhere:4080"], ["'nowhere' is not an IPv4 address"]),
                (["serve", "--listen", "127.0.0.1:99999"], ["'99999' is not a port"]),
                (["serve", "--script", "/nonexistent.script"],
                 ["cannot read the script /nonexistent.script: No such file or directory"]),
                (["serve", "--script", bad_peer], ["line 2 '1 phone n,06,01'",
                                                   "PEER 'phone' is neither air nor mcu"]),
                (["serve", "--script", bad_frame], ["line 3 '0 mcu zz,10'", "ROUTE 'zz'"]),
                (["serve", "--script", bad_delay], ["line 1", "'soon' is not a number"]),
                (["serve", "--script", empty], ["holds no frames"]),
            ])
        finally:
            for path in (bad_peer, bad_frame, bad_delay, empty):
                os.remove(path)

    def test_relay_demo_options(self):
        self.check_table(RELAY_DEMO, [(["--timeout", "x"], ["--timeout"])])

    def test_bench_options(self):
        self.check_table(BENCH, [
            (["--frames", "0"], ["--frames", "'0' must be 1 or more"]),
            (["--serial-seconds", "-1"], ["--serial-seconds", "must be a number above 0"]),
            (["--samples", "abc"], ["--samples", "'abc' is not a whole number"]),
            (["--bogus"], ["unrecognized arguments: --bogus"]),
        ])

    def test_bench_checks_both_daemons_before_measuring(self):
        # Minutes of measuring would come first if the MIPS daemon were looked for in its turn.
        for args, missing in (([], "/nonexistent/tessaline_rovendale"),
                              # any file that exists stands in for a built daemon here
                              (["--daemon", RIG, "--qemu-mips", "/nonexistent/mips"],
                               "/nonexistent/mips")):
            with self.subTest(args=args):
                result = run_tool([BENCH, "--no-loss"] + args, timeout=60, env=self.NO_DAEMON)
                self.assert_one_line_error(result, 1, "the daemon binary %s is not built" % missing)
                self.assertEqual("", result.stdout)


# Every tool, started so that it reaches the daemon: (name, arguments, seconds after which
# test_daemon_dies ends the daemon: both demos wait at least one second for the daemon's
# aircraft link, the others sleep eight seconds).
TOOLS = (
    ("demo", [RIG, "demo"], 0.5),
    ("run", [RIG, "run", "phone:n,06,01", "sleep:8"], 4),
    ("commands", [COMMANDS, "txpower:20", "sleep:8"], 4),
    ("serve", [RIG, "serve", "--listen", "127.0.0.1:0"], 4),
    ("relay_demo", [RELAY_DEMO], 0.5),
)


class DaemonFails(ToolAssertions, unittest.TestCase):
    def each_tool(self, env, status, *parts, timeout_arg="2"):
        for name, args, life in TOOLS:
            with self.subTest(tool=name):
                args = [args[0], "--timeout", timeout_arg] + args[1:]
                tool_env = {k: v.replace("LIFE", str(life)) for k, v in env.items()}
                result = run_tool(args, timeout=120, env=tool_env)
                self.assert_one_line_error(result, status, *parts)

    def test_binary_not_built(self):
        self.each_tool({"ROVENDALE_DAEMON": "/nonexistent/tessaline_rovendale"}, 1,
                       "the daemon binary /nonexistent/tessaline_rovendale is not built")

    def test_peer_does_not_come_up(self):
        # A daemon that cannot open its serial port: it keeps running and says why on stderr.
        fake = "sh -c 'echo \"open serial port error: test\" >&2; exec sleep 60'"
        self.each_tool({"ROVENDALE_EMULATOR": fake}, 1,
                       "the MCU received 0 of the 3 start commands within 2 s",
                       "the daemon is running",
                       "its last error output: open serial port error: test")

    def test_daemon_dies(self):
        # The daemon ends by a signal it does not handle, some time into the run.
        env = {"ROVENDALE_EMULATOR": "timeout -s USR1 --preserve-status LIFE " + EMULATOR}
        self.each_tool(env, 1, "the daemon ended with status 138", timeout_arg="30")

    def test_aircraft_not_reached(self):
        # The daemon is sent to a port where nobody listens: it logs its connect errors.
        result = run_tool([RIG, "--timeout", "3", "run", "--debug", "--daemon-arg=-a",
                           "--daemon-arg=1", "connect:air"], timeout=120)
        self.assert_one_line_error(
            result, 1, "the daemon did not connect to the aircraft", "within 3 s",
            "the daemon is running", "connect to airplane tcp server error!!!")

    def test_demo_passes_and_says_so(self):
        result = run_tool([RIG, "demo"], timeout=240)
        self.assert_ok(result)
        self.assertIn("Demo passed: all 13 expected frames arrived.", result.stdout)
        self.assertNotIn("nothing arrived", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
