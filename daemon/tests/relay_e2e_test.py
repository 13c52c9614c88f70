#!/usr/bin/env python3
"""End-to-end tests of the relay: the real daemon in the simulation rig, with the phone and the
aircraft on loopback TCP and the MCU on a pseudo-terminal.

Run by ctest one test at a time (argument: TestClass.test_name); the daemon binary comes from
ROVENDALE_DAEMON, an emulator prefix (qemu) from ROVENDALE_EMULATOR.
"""

import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rig"))
import rovendale_rig as rig  # noqa: E402

# Generous: the machine is small and shared, and the daemon may run under qemu or a sanitizer.
WAIT = 20.0
# How long to watch for something that must not arrive.
QUIET = 1.5

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                   "ERROR: LeakSanitizer")

FW_QUERY = rig.build_frame(0x6E, 0x06, b"\x01")
FW_REPLY = rig.build_frame(0x6E, 0x06, b"\x01" + b"T3W70715")
HW_QUERY = rig.build_frame(0x6E, 0x07, b"\x02")
HW_REPLY = rig.build_frame(0x6E, 0x07, b"\x02" + b"T3HARD:YT3W60825")


def forget(peer):
    """Forgets what the peer has received so far."""
    with peer.received.cond:
        peer.received.frames.clear()


def frame(route, ftype, size=38, fill=0x40):
    """A well-formed frame of the given total size with a recognisable payload whose text has
    no "B5" pair (one would restart a frame that arrives in pieces)."""
    payload = bytes((fill & 0x70) | ((fill + k) % 10) for k in range(size - 6))
    return rig.build_frame(route, ftype, payload)


class RelayCase(unittest.TestCase):
    """One rig per test: the daemon started with -d, the aircraft connected, the MCU's start
    commands received."""

    connect_phone = True

    def setUp(self):
        self.rig = rig.Rig(debug=True)
        self.addCleanup(self.rig.close)
        self.assertTrue(self.rig.air.wait_connected(timeout=WAIT), "aircraft never connected")
        self.rig.mcu.wait_frames(3, timeout=WAIT)
        if self.connect_phone:
            self.connect_phone_and_wait(1)

    def tearDown(self):
        errors = "".join(self.rig.daemon.stderr)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, errors, errors[-4000:])

    def connect_phone_and_wait(self, accepted_count):
        """Connects the rig's phone and waits until the daemon has accepted it."""
        self.assertTrue(self.rig.phone.connect(timeout=WAIT))
        self.wait_accepts(accepted_count)

    def wait_accepts(self, count):
        deadline = time.monotonic() + WAIT
        while self.rig.daemon.count_lines(r"accept connection from phone") < count:
            self.assertLess(time.monotonic(), deadline, "daemon never accepted the phone")
            time.sleep(0.05)

    def expect(self, peer, wanted, timeout=WAIT):
        got = peer.wait_for_frame(lambda f: f == wanted, timeout=timeout)
        self.assertEqual(rig.hexbytes(wanted), got and rig.hexbytes(got),
                         "%s did not receive the frame\n%s" % (peer.name, self.rig.report()))

    def expect_none(self, peer, unwanted):
        got = peer.wait_for_frame(lambda f: f == unwanted, timeout=QUIET)
        self.assertIsNone(got, "%s received %s" % (peer.name, rig.hexbytes(unwanted)))


class Directions(RelayCase):

    def test_phone_queries_versions(self):
        self.rig.phone.send_frame(FW_QUERY)
        self.expect(self.rig.phone, FW_REPLY)
        self.rig.phone.send_frame(HW_QUERY)
        self.expect(self.rig.phone, HW_REPLY)

    def test_frames_in_every_direction(self):
        r = self.rig
        to_air = frame(0x61, 0x10, fill=0x41)
        r.phone.send_frame(to_air)
        self.expect(r.air, to_air)

        to_both = frame(0x62, 0x10, fill=0x42)
        r.phone.send_frame(to_both)
        self.expect(r.air, to_both)
        self.expect(r.mcu, to_both)

        to_mcu = frame(0x6E, 0x55, size=9, fill=0x43)  # not a local command
        r.phone.send_frame(to_mcu)
        self.expect(r.mcu, to_mcu)

        from_air = frame(0x64, 0x10, fill=0x44)
        r.air.send_frame(from_air)
        self.expect(r.phone, from_air)

        c6_from_air = frame(0x62, 0xC6, fill=0x45)
        r.air.send_frame(c6_from_air)
        self.expect(r.phone, c6_from_air)
        self.expect(r.mcu, c6_from_air)

        from_mcu = frame(0x6E, 0x10, fill=0x46)
        r.mcu.send(from_mcu)
        self.expect(r.phone, from_mcu)

        mcu_to_air = frame(0x62, 0x10, fill=0x47)
        r.mcu.send(mcu_to_air)
        self.expect(r.air, mcu_to_air)

        echo = frame(0xBF, 0x10, size=10, fill=0x48)
        r.mcu.send(echo)
        self.expect(r.mcu, echo)

    def test_controller_c7_carries_the_phone_fields(self):
        r = self.rig
        phone_c7 = bytearray(frame(0x62, 0xC7, fill=0x10))
        phone_c7[12] = phone_c7[13] = 0  # for the controller only
        phone_c7[-2] = rig.checksum(phone_c7)
        r.phone.send_frame(bytes(phone_c7))
        self.expect(r.mcu, bytes(phone_c7))

        mcu_c7 = frame(0x62, 0xC7, fill=0x50)
        expected = bytearray(mcu_c7)
        expected[24:33] = phone_c7[24:33]
        expected[-2] = rig.checksum(expected)
        r.mcu.send(mcu_c7)
        self.expect(r.air, bytes(expected))

    def test_frame_split_over_two_segments(self):
        r = self.rig
        r.phone.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        r.air.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Cuts anywhere are reassembled, inside the start pair "B5" (1) and inside the end pair
        # CR LF (len - 1) too.
        text = rig.to_text(FW_QUERY)
        for cut in (1, 2, 7, len(text) - 2, len(text) - 1):
            forget(r.phone)
            r.phone.send_text(text[:cut])
            time.sleep(0.3)
            r.phone.send_text(text[cut:])
            self.expect(r.phone, FW_REPLY)
        for k, cut in enumerate((1, 20, None)):
            to_phone = frame(0x61, 0x20 + k)
            text = rig.to_text(to_phone)
            self.assertNotIn(b"B5", text[2:])
            cut = cut or len(text) - 1
            r.air.send_text(text[:cut])
            time.sleep(0.3)
            r.air.send_text(text[cut:])
            self.expect(r.phone, to_phone)


class Links(RelayCase):

    def test_phone_reconnects(self):
        r = self.rig
        r.phone.send_frame(FW_QUERY)
        self.expect(r.phone, FW_REPLY)
        r.phone.disconnect()
        forget(r.phone)
        self.connect_phone_and_wait(2)
        r.phone.send_frame(HW_QUERY)
        self.expect(r.phone, HW_REPLY)

    def test_second_phone_waits_until_first_leaves(self):
        r = self.rig
        second = rig.PhonePeer(r.phone_port)
        self.addCleanup(second.close)
        self.assertTrue(second.connect(timeout=WAIT))  # completes in the listen backlog
        second.send_frame(HW_QUERY)
        # The first phone is still served; the second is not read.
        r.phone.send_frame(FW_QUERY)
        self.expect(r.phone, FW_REPLY)
        self.expect_none(second, HW_REPLY)
        self.assertEqual(1, r.daemon.count_lines(r"accept connection from phone"))
        # When the first leaves, the second is accepted and its waiting query answered.
        r.phone.disconnect()
        self.wait_accepts(2)
        self.expect(second, HW_REPLY)

    def test_aircraft_server_closes_and_daemon_reconnects(self):
        r = self.rig
        r.air.drop_connection()
        self.assertTrue(r.air.wait_connected(count=2, timeout=WAIT))
        to_air = frame(0x63, 0x11)
        # Frames sent before the daemon notices may be lost; keep sending until one arrives.
        deadline = time.monotonic() + WAIT
        got = None
        while got is None and time.monotonic() < deadline:
            r.phone.send_frame(to_air)
            got = r.air.wait_for_frame(lambda f: f == to_air, timeout=1.0)
        self.assertEqual(to_air, got)
        from_air = frame(0x61, 0x12)
        r.air.send_frame(from_air)
        self.expect(r.phone, from_air)
        # The unconditional line of each successful connection (the output is read by a
        # thread of the rig, so allow it a moment).
        ok_line = r"^connect to air tcp server 127\.0\.0\.1:%d ok\.$" % r.air.port
        deadline = time.monotonic() + WAIT
        while r.daemon.count_lines(ok_line) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(2, r.daemon.count_lines(ok_line))


class NoPhone(RelayCase):
    connect_phone = False

    def test_frames_for_the_phone_are_dropped_without_one(self):
        r = self.rig
        dropped_mcu = frame(0x6E, 0x30)
        dropped_air = frame(0x61, 0x31)
        r.mcu.send(dropped_mcu)
        r.air.send_frame(dropped_air)
        # Let both be handled before a phone comes: the daemon logs each frame it cuts out
        # before handing it on, and ends that pass with a line of its own after the handler has
        # returned, so a phone that came between the two could still be given the frame.
        def handled(link):
            lines = r.daemon.output().splitlines()
            read = [k for k, line in enumerate(lines)
                    if re.search(r"read %s \d+ bytes" % link, line)]
            return bool(read) and any(re.search(r"%s_last_finished: " % link, line)
                                      for line in lines[read[0] + 1:])
        deadline = time.monotonic() + WAIT
        while not (handled("uart") and handled("air")):
            self.assertLess(time.monotonic(), deadline, "frames never reached the daemon")
            time.sleep(0.05)
        self.connect_phone_and_wait(1)
        marker = frame(0x6E, 0x32)
        r.mcu.send(marker)
        self.expect(r.phone, marker)
        self.assertEqual([marker], r.phone.frames)


if __name__ == "__main__":
    unittest.main()
