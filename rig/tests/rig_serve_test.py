#!/usr/bin/env python3
"""`rovendale_rig.py serve` with a phone client of the test's own: the client talks to the
daemon through the rig, the scripted aircraft and MCU send their frames once it has connected,
every frame is printed decoded in its direction, a second phone is served after the first has
gone, the capture holds the phone's own connections, and Ctrl-C ends it all with status 0.

Run by ctest one case at a time: rig_serve_test.py -v Serve.test_name."""

import os
import re
import shutil
import socket
import tempfile
import unittest

from rig_test_support import (RIG, Segment, ToolAssertions, connect, read_all_of,
                              read_lines_until, read_pcapng, rig, run_tool, start_serve, stop, wait_for)

FW_QUERY = b"B56E0506011CAA\r\n"
FW_REPLY = b"B56E0D06015433573730373135F2AA"
AIR_FRAME = rig.build_frame(0x61, 0x20, b"\x00\x44\x55")
MCU_FRAME = rig.build_frame(0x6E, 0x30, b"\x00\x66")


class Serve(ToolAssertions, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="rig-serve-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def script(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_phone_app_with_scripted_aircraft_and_mcu(self):
        air = self.script("air.script", "# the aircraft\n0.3 air %s\n" % AIR_FRAME.hex())
        mcu = self.script("mcu.script", "0.6 mcu n,30,0066  # a status frame\n"
                                        "0 mcu raw:0102\n")
        capture = os.path.join(self.work, "serve.pcapng")
        proc, port, lines = start_serve(["--script", air, "--script", mcu, "--capture",
                                         capture])
        try:
            with connect(port) as phone:
                # A query in lowercase digits, and a frame for the aircraft.
                phone.sendall(FW_QUERY.lower())
                phone.sendall(rig.to_text(rig.build_frame(0x61, 0x10, b"\x00\x11")))
                read_all_of(phone, [FW_REPLY, rig.to_text(AIR_FRAME)[:-2],
                                    rig.to_text(MCU_FRAME)[:-2]])
                phone_ports = [phone.getsockname()[1]]
            # The daemon takes the next phone once the first has gone.
            with connect(port) as phone:
                phone.sendall(FW_QUERY)
                read_lines_until(phone, lambda l: l == FW_REPLY)
                phone_ports.append(phone.getsockname()[1])
        finally:
            out, err, status = stop(proc)
        out = "".join(lines) + out
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("Traceback", err)
        # In this order; the first phone's end may show before or after the second's start.
        order = [r"mcu      <- daemon  B5 6E 05 E0 00 CF AA .*\(start command\)",
                 r"phone connected from 127\.0\.0\.1:%d" % phone_ports[0],
                 r"phone    -> daemon  B5 6E 05 06 01 1C AA .*\(get_fw_version\)",
                 r'phone    <- daemon  B5 6E 0D 06 01 .*version "T3W70715" \| checksum ok',
                 r"phone connected from 127\.0\.0\.1:%d" % phone_ports[1],
                 r"stopped: 2 phone connection\(s\); frames: .*phone -> daemon 3",
                 r"capture: \d+ packets in "]
        at = 0
        for pattern in order:
            m = re.compile(pattern).search(out, at)
            self.assertIsNotNone(m, "%r not after position %d in\n%s" % (pattern, at, out))
            at = m.end()
        for pattern in (r"phone 127\.0\.0\.1:%d disconnected" % phone_ports[0],
                        r"phone    -> daemon  B5 61 06 10 00 11 .*route 0x61 'a'",
                        r"aircraft <- daemon  B5 61 06 10 00 11",
                        r"aircraft -> daemon  B5 61 07 20 00 44 55",
                        r"phone    <- daemon  B5 61 07 20 00 44 55",
                        r"mcu      -> daemon  B5 6E 06 30 00 66 0E AA",
                        r"mcu      -> daemon  01 02 \(raw\)",
                        r"phone    <- daemon  B5 6E 06 30 00 66 0E AA"):
            self.assertRegex(out, pattern)

        # The capture: the phone's two connections to the listening port, and what the
        # scripted MCU wrote on the serial link.
        links, packets = read_pcapng(capture)
        self.assertEqual(links, [101, 147])
        syns = [Segment(p.data) for p in packets if p.interface == 0]
        syns = [s for s in syns if s.flags == 0x02 and s.dst[1] == port]
        self.assertEqual([s.src[1] for s in syns], phone_ports)
        from_mcu = b"".join(p.data[1:] for p in packets if p.interface == 1 and p.data[0] == 1)
        self.assertEqual(from_mcu, MCU_FRAME + b"\x01\x02")

    def test_loop_repeats_the_script(self):
        air = self.script("air.script", "0.2 air %s\n" % AIR_FRAME.hex())
        proc, port, lines = start_serve(["--script", air, "--loop"])
        try:
            with connect(port) as phone:
                got = []
                self.assertTrue(wait_for(lambda: got.extend(read_lines_until(
                    phone, lambda l: l == rig.to_text(AIR_FRAME)[:-2])) or len(got) >= 3))
        finally:
            out, err, status = stop(proc)
        self.assertEqual(status, 0, out + err)
        self.assertGreaterEqual("".join(lines + [out]).count("aircraft -> daemon"), 3)

    def test_port_in_use_is_one_line(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            result = run_tool([RIG, "serve", "--listen", "127.0.0.1:%d" % port], timeout=60)
        self.assert_one_line_error(result, 1, "cannot listen for the phone on 127.0.0.1:%d"
                                   % port, "Address already in use")


if __name__ == "__main__":
    unittest.main(verbosity=2)
