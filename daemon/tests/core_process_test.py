#!/usr/bin/env python3
"""The daemon binary as a whole process: options, one-shot commands, start command, serial
frames reaching the reassembly, SIGTERM, and the country setting read with the uci stand-in.

Runs the real binary through the simulation rig (private /tmp, stand-ins first on PATH, the MCU
on a pseudo-terminal). Usage: core_process_test.py --daemon PATH [--emulator "qemu-mips -L ..."]
[unittest options]."""

import argparse
import os
import re
import signal
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "rig"))
import rovendale_rig as rig  # noqa: E402

DAEMON = None
EMULATOR = ""
# Generous bounds: a loaded 2-core machine, and qemu for the MIPS build.
TIMEOUT = 30.0

PREFIX = r"\[\d+ - tessaline_rovendale:\d+:%s\(\)\]: "


def daemon(args, **kw):
    return rig.Daemon(args, binary=DAEMON, emulator=EMULATOR, **kw)


def port_refuses(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) != 0


class OneShot(unittest.TestCase):
    def run_oneshot(self, args):
        mcu = rig.McuPeer()
        d = daemon(["-s", mcu.path] + args)
        try:
            d.start()
            code = d.wait(timeout=TIMEOUT)
            mcu.wait_frames(3, timeout=5)
            time.sleep(0.2)  # nothing more may follow
            return code, d, mcu.received.snapshot()
        finally:
            d.cleanup()
            mcu.close()

    def test_one_shot_options_send_their_command_three_times_and_exit(self):
        for opt, ftype in (("-r", 0xE1), ("-n", 0xE6), ("-f", 0xE4)):
            with self.subTest(option=opt):
                port = rig.free_port()
                code, d, got = self.run_oneshot(["-p", str(port), opt])
                self.assertEqual(code, 0)
                self.assertEqual([f for (_, f, _) in got], [rig.command_frame(ftype)] * 3)
                # Frames read apart were written apart: the writes are 20 ms apart, so the
                # third arrives at least one pause after the first was read.
                if len({r for (_, _, r) in got}) == 3:
                    self.assertGreaterEqual(got[2][0] - got[0][0], 0.015)
                self.assertTrue(port_refuses(port), "a one-shot run must not serve the phone")
                self.assertEqual(d.output(), "")

    def test_options_after_the_one_shot_option_are_not_read(self):
        code, d, got = self.run_oneshot(["-r", "-d"])
        self.assertEqual(code, 0)
        self.assertEqual([f for (_, f, _) in got], [rig.command_frame(0xE1)] * 3)
        self.assertEqual(d.output(), "", "-d after -r must not switch the log on")

    def test_debug_option_logs_settings_then_banner(self):
        cases = (("5000", "5000"), ("70000", "4464"), ("abc", "0"))
        for arg, shown in cases:
            with self.subTest(port=arg):
                code, d, got = self.run_oneshot(["-d", "-p", arg, "-a", "6000", "-r"])
                self.assertEqual(code, 0)
                lines = d.stdout
                self.assertGreaterEqual(len(lines), 4, d.output())
                self.assertRegex(lines[0], "^" + PREFIX % "main" + "set serve port: %s\n$" % shown)
                self.assertRegex(lines[1], "^" + PREFIX % "main" + "set airplane serve port: 6000\n$")
                self.assertRegex(lines[2], "^" + PREFIX % "main" +
                                 r"tessaline_rovendale build at: \w{3} [ \d]\d \d{4} "
                                 r"\d\d:\d\d:\d\d\n$")
                self.assertRegex(lines[3], "^" + PREFIX % "main" + r"UART init is ok fd= \d+ \n$")


class Running(unittest.TestCase):
    def setUp(self):
        self.rig = None

    def tearDown(self):
        if self.rig is not None:
            self.rig.close()

    def start(self, **kw):
        self.rig = rig.Rig(binary=DAEMON, emulator=EMULATOR, **kw)
        return self.rig

    def test_start_command_then_serial_frames_reach_the_reassembly(self):
        r = self.start(debug=True)
        frames = r.mcu.wait_frames(3, timeout=TIMEOUT)
        self.assertEqual(frames[:3], [rig.command_frame(0xE0)] * 3)
        got = r.mcu.received.snapshot()
        if len({n for (_, _, n) in got[:3]}) == 3:
            self.assertGreaterEqual(got[2][0] - got[0][0], 0.015)
        time.sleep(0.3)
        self.assertEqual(len(r.mcu.frames), 3, "the start command goes out three times only")
        self.assertIsNotNone(r.daemon.wait_line(PREFIX % "uart_process_handler" +
                                                "uart process thread started!!!", TIMEOUT))

        # Frames in one write, split over writes, and behind noise.
        sent = [rig.build_frame(0x6E, 0x10, b"\x00\x01"),
                rig.build_frame(0x62, 0xA3, b"\x00\x05\x06\x07"),
                rig.build_frame(0x6E, 0x11, b"\x00")]
        r.mcu.send(sent[0])
        r.mcu.send(sent[1][:3])
        time.sleep(0.3)
        r.mcu.send(sent[1][3:] + b"\x01\x02")
        r.mcu.send(sent[2])
        pattern = PREFIX % "parse_uart_msg" + r"read uart (\d+) bytes"
        deadline = time.monotonic() + TIMEOUT
        while r.daemon.count_lines(pattern) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        sizes = [int(re.search(pattern, l).group(1)) for l in r.daemon.stdout
                 if re.search(pattern, l)]
        self.assertEqual(sizes, [len(f) for f in sent])

    def test_first_sigterm_is_reported_second_ends_with_status_1(self):
        r = self.start(debug=True)
        r.mcu.wait_frames(3, timeout=TIMEOUT)
        self.assertIsNotNone(r.daemon.wait_line("uart process thread started", TIMEOUT))
        r.daemon.signal(signal.SIGTERM)
        self.assertIsNotNone(r.daemon.wait_line("^caught terminate signal...\n$", TIMEOUT))
        time.sleep(0.5)
        self.assertTrue(r.daemon.running(), "the first SIGTERM must not end the daemon")
        # Still at work: a frame from the MCU is still taken up.
        r.mcu.send(rig.build_frame(0x6E, 0x10, b"\x00"))
        self.assertIsNotNone(r.daemon.wait_line(r"read uart 7 bytes", TIMEOUT))
        r.daemon.signal(signal.SIGTERM)
        self.assertIsNotNone(r.daemon.wait_line(
            "^exit after more than 2 terminate signal...\n$", TIMEOUT))
        self.assertEqual(r.daemon.wait(timeout=TIMEOUT), 1)

    def test_without_debug_nothing_is_logged(self):
        r = self.start(debug=False)
        r.mcu.wait_frames(3, timeout=TIMEOUT)
        r.mcu.send(rig.build_frame(0x6E, 0x10, b"\x00"))
        time.sleep(1.0)
        self.assertEqual([l for l in r.daemon.stdout if l.startswith("[")], [])


class Country(unittest.TestCase):
    """The Wi-Fi country setting read at start-up, given by the uci stand-in."""

    # A position inside region box 0 and one inside box 1 (longitude, latitude in 1e-7 deg).
    BOX = {0: (1164000000, 399000000), 1: (-1000000000, 400000000)}

    @staticmethod
    def c6_frame(box):
        lon, lat = Country.BOX[box]
        body = bytearray(40)  # frame bytes 4 .. 43
        body[21 - 4:25 - 4] = lat.to_bytes(4, "big", signed=True)
        body[25 - 4:29 - 4] = lon.to_bytes(4, "big", signed=True)
        body[37 - 4] = 0x10
        frame = rig.build_frame(0x62, 0xC6, bytes(body))
        assert 0xAA not in frame[:-1] and frame.count(0xB5) == 1
        return frame

    def test_country_setting_gives_the_country_code(self):
        for setting, code in (("CN", 0), ("US", 1), ("EN", 2), ("DE", 1), (None, 1)):
            with self.subTest(setting=setting):
                r = rig.Rig(binary=DAEMON, emulator=EMULATOR, debug=True, start=False)
                try:
                    if setting is not None:
                        r.uci_commit("wireless.wifi0.country", setting)
                    r.daemon.start()
                    r.mcu.wait_frames(3, timeout=TIMEOUT)
                    calls = [c for c in r.daemon.journal() if c[:2] == ["uci", "get"]]
                    self.assertIn(["uci", "get", "wireless.wifi0.country"], calls)
                    # The code itself shows when the controller reports a position in another
                    # region: the change is logged from the start-up code to the new one.
                    r.mcu.send(self.c6_frame(0 if code != 0 else 1))
                    seen = r.daemon.wait_line(r"(no controller message handling)|"
                                              r"(detect country code change: (\d) --> (\d))",
                                              TIMEOUT)
                    self.assertIsNotNone(seen, r.daemon.output())
                    if seen.group(1):
                        self.skipTest("controller message handling is not in this build")
                    self.assertEqual(int(seen.group(3)), code)
                    self.assertEqual(int(seen.group(4)), 0 if code != 0 else 1)
                finally:
                    r.close()


def main():
    global DAEMON, EMULATOR
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--emulator", default=os.environ.get("ROVENDALE_EMULATOR", ""))
    opts, rest = p.parse_known_args()
    DAEMON = os.path.abspath(opts.daemon)
    EMULATOR = opts.emulator.replace(";", " ")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
