#!/usr/bin/env python3
"""The rig's capture and the Wireshark dissector.

Capture: the pcapng file of a rig run holds exactly the bytes every peer sent and received, the
TCP links as TCP/IP with a handshake, sequence and acknowledgement numbers that follow the
bytes, valid checksums and a FIN exchange, the serial link as link type USER0 with its
direction byte and flag. Dissector: tshark with tools/wireshark/rovendale.lua on captured runs
decodes the frames the daemon knows (versions, Wi-Fi settings and their replies, LED, upgrade,
0xC6 and 0xC7 fields), verifies checksums, puts a serial frame split over two writes together,
and finds the text links by its port preference and by its heuristic.

Run by ctest one case at a time: rig_capture_test.py -v Class.test_name."""

import os
import re
import shutil
import tempfile
import time
import unittest

from rig_test_support import (COMMANDS, RIG, WAIT, Segment, ToolAssertions, read_pcapng, rig,
                              run_tool, tshark, tshark_fields)

SYN, FIN, ACK = 0x02, 0x01, 0x10


def c6_frame():
    """A controller status: level 45, latitude 39.9, longitude 116.4, region flag 0x10."""
    body = bytearray(40)
    body[8 - 4:10 - 4] = (45).to_bytes(2, "big")
    body[21 - 4:25 - 4] = (399000000).to_bytes(4, "big", signed=True)
    body[25 - 4:29 - 4] = (1164000000).to_bytes(4, "big", signed=True)
    body[37 - 4] = 0x10
    return rig.build_frame(0x62, 0xC6, bytes(body))


def c7_frame():
    """A phone's 0xC7 frame for the MCU and the aircraft (byte 12 is 0xB9) with the three
    phone fields at bytes 24, 25-28 and 29-32."""
    body = bytearray(32)
    body[12 - 4] = 0xB9
    body[24 - 4] = 0x5A
    body[25 - 4:29 - 4] = bytes([1, 2, 3, 4])
    body[29 - 4:33 - 4] = bytes([10, 11, 12, 13])
    return rig.build_frame(0x62, 0xC7, bytes(body))


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="rig-capture-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.path = os.path.join(self.work, "run.pcapng")


class CaptureFile(Work):
    def test_every_byte_of_every_link_as_sent_and_received(self):
        mcu_sent = []
        with rig.Rig(debug=False, capture=self.path) as r:
            r.wait_start_commands(WAIT)
            r.connect_phone(WAIT)
            r.wait_aircraft(WAIT)
            query = rig.build_frame(0x6E, 0x06, b"\x01")
            r.phone.send_frame(query)
            self.assertIsNotNone(r.phone.wait_for_frame(lambda f: f[3] == 0x06 and len(f) > 8,
                                                        WAIT))
            r.air.send_frame(rig.build_frame(0x61, 0x20, b"\x00\x44"))
            split = rig.build_frame(0x62, 0xA3, b"\x00\x05\x06")
            for part in (b"\x01\x02" + split[:4], split[4:], c6_frame()):
                r.mcu.send(part)
                mcu_sent.append(part)
                time.sleep(0.2)
            for f in (split, c6_frame()):
                self.assertIsNotNone(r.phone.wait_for_frame(lambda g, f=f: g == f, WAIT))
            self.assertIsNotNone(r.air.wait_for_frame(lambda g: g == c6_frame(), WAIT))
            r.phone.disconnect()
            time.sleep(0.3)
            phone_sent = rig.to_text(query)
            phone_got, air_got = bytes(r.phone.received.raw), bytes(r.air.received.raw)
            air_sent = rig.to_text(rig.build_frame(0x61, 0x20, b"\x00\x44"))
            mcu_got = bytes(r.mcu.received.raw)
            phone_port, air_port = r.phone_port, r.air.port

        links, packets = read_pcapng(self.path)
        self.assertEqual(links, [101, 147])
        times = [p.time_us for p in packets]
        self.assertEqual(times, sorted(times))

        serial = [p for p in packets if p.interface == 1]
        for direction, flag, wanted in ((0, 2, mcu_got), (1, 1, b"".join(mcu_sent))):
            mine = [p for p in serial if p.data[0] == direction]
            self.assertEqual(b"".join(p.data[1:] for p in mine), wanted)
            self.assertEqual({p.flags for p in mine}, {flag})
        self.assertEqual([p.data[1:] for p in serial if p.data[0] == 1], mcu_sent)

        segments = [Segment(p.data) for p in packets if p.interface == 0]
        self.assertTrue(all(s.ip_ok and s.tcp_ok for s in segments))
        self.check_connection(segments, phone_port, client_sent=phone_sent,
                              server_sent=phone_got, closed_by_client=True)
        # At the end the daemon is stopped and the aircraft closes: either side may be first.
        self.check_connection(segments, air_port, client_sent=air_got, server_sent=air_sent,
                              closed_by_client=None)

    def check_connection(self, segments, server_port, client_sent, server_sent,
                         closed_by_client):
        conn = [s for s in segments if server_port in (s.src[1], s.dst[1])]
        self.assertGreaterEqual(len(conn), 6)
        syn, syn_ack, ack = conn[:3]
        self.assertEqual((syn.flags, syn_ack.flags, ack.flags), (SYN, SYN | ACK, ACK))
        self.assertEqual(syn.dst[1], server_port)
        client, server = syn.src, syn.dst
        self.assertEqual(syn_ack.ack, (syn.seq + 1) & 0xFFFFFFFF)
        nxt = {client: (syn.seq + 1) & 0xFFFFFFFF, server: (syn_ack.seq + 1) & 0xFFFFFFFF}
        data = {client: b"", server: b""}
        fins = []
        for s in conn[2:]:
            other = server if s.src == client else client
            self.assertEqual(s.seq, nxt[s.src], "sequence numbers follow the bytes")
            self.assertEqual(s.ack, nxt[other], "acknowledgements follow the other side")
            data[s.src] += s.payload
            nxt[s.src] = (nxt[s.src] + len(s.payload) + (1 if s.flags & FIN else 0)) & 0xFFFFFFFF
            if s.flags & FIN:
                fins.append(s.src)
        self.assertEqual(data[client], client_sent)
        self.assertEqual(data[server], server_sent)
        if closed_by_client is None:
            self.assertIn(fins, ([client, server], [server, client]))
        else:
            self.assertEqual(fins, [client, server] if closed_by_client else [server, client])
        self.assertEqual(conn[-1].flags, ACK)


FIELDS = ("frame.interface_id", "rovendale.direction", "rovendale.name", "rovendale.kind",
          "rovendale.route", "rovendale.type", "rovendale.seq", "rovendale.payload",
          "rovendale.checksum.status", "rovendale.version", "rovendale.txpower",
          "rovendale.result", "rovendale.value", "rovendale.wifi_mode", "rovendale.ssid",
          "rovendale.key", "rovendale.password", "rovendale.ap_ssid", "rovendale.sta_ssid",
          "rovendale.led", "rovendale.c6.level", "rovendale.c6.latitude",
          "rovendale.c6.longitude", "rovendale.c6.region_flag", "rovendale.c7.byte12",
          "rovendale.c7.byte24", "rovendale.c7.bytes25_28", "rovendale.c7.bytes29_32",
          "_ws.expert.message")


def one(rows, **want):
    """The rows whose fields hold the wanted values (name with '__' for '.')."""
    out = []
    for row in rows:
        if all(v in row.get("rovendale." + k.replace("__", "."), row.get(k, []))
               for k, v in want.items()):
            out.append(row)
    return out


class Dissector(ToolAssertions, Work):
    def capture_commands(self):
        result = run_tool([COMMANDS, "--capture", self.path, "--sysupgrade-delay", "1",
                           "txpower:20", "sta:home:secret123", "apkey:abcdefgh", "ssids",
                           "mode:0", "station:COMPLETED", "mcu", "sleep:1", "upgrade-bad"])
        self.assert_ok(result)
        return int(re.search(r"phone link on port (\d+)", result.stdout).group(1))

    def test_phone_commands_and_replies(self):
        port = self.capture_commands()
        rows = tshark_fields(self.path, FIELDS, "-o", "rovendale.tcp_ports:4080,%d" % port)
        tcp = [r for r in rows if r["frame.interface_id"] == ["0"] and r["rovendale.name"]]
        serial = [r for r in rows if r["frame.interface_id"] == ["1"]]
        for want in (dict(name="set_txpower", kind="request", txpower="20"),
                     dict(name="set_txpower", kind="reply", result="0"),
                     dict(name="set_sta_ssid_key", kind="request", ssid="home", key="secret123"),
                     dict(name="set_sta_ssid_key", kind="reply", result="0"),
                     dict(name="set_ap_key", kind="request", password="abcdefgh"),
                     dict(name="set_ap_key", kind="reply", result="0"),
                     dict(name="get_ssids", kind="request"),
                     dict(name="get_ssids", kind="reply", ap_ssid="tessaline_ap",
                          sta_ssid="home"),
                     dict(name="set_wifi_mode", kind="request", wifi_mode="0"),
                     dict(name="set_wifi_mode", kind="reply", value="1"),
                     dict(name="start_upgrade", kind="request"),
                     dict(name="start_upgrade", kind="reply", result="1")):
            with self.subTest(**want):
                self.assertEqual(len(one(tcp, **want)), 1, tcp)
        self.assertTrue(all(r["rovendale.checksum.status"] == ["1"] for r in tcp))
        # Sequence bytes: each reply echoes its request's.
        for name in ("set_txpower", "get_ssids", "start_upgrade"):
            req, rep = one(tcp, name=name, kind="request"), one(tcp, name=name, kind="reply")
            self.assertEqual(req[0]["rovendale.seq"], rep[0]["rovendale.seq"])
        # To the MCU: three start commands, the LED while the station is associated, the
        # upgrade command.
        to_mcu = [r for r in serial if r["rovendale.direction"] == ["0"]]
        names = [n for r in to_mcu for n in r["rovendale.name"]]
        self.assertEqual(names.count("start command"), 3)
        self.assertGreater(names.count("Wi-Fi LED"), 0)
        self.assertTrue(all("1" in r["rovendale.led"] for r in to_mcu
                            if "Wi-Fi LED" in r["rovendale.name"]))
        self.assertEqual(names.count("upgrade command"), 1)
        self.assertTrue(one(serial, direction="1", route="0x6e", type="0x10"))

    def test_ports_and_heuristic_find_the_text_links(self):
        port = self.capture_commands()
        named = lambda *args: [r for r in tshark_fields(self.path, ("rovendale.name",
                               "frame.interface_id"), *args)
                               if r["frame.interface_id"] == ["0"] and r["rovendale.name"]]
        by_heuristic = named()
        self.assertGreater(len(by_heuristic), 10)
        self.assertEqual(named("-o", "rovendale.heuristic:FALSE"), [])
        self.assertEqual(named("-o", "rovendale.heuristic:FALSE", "-o",
                               "rovendale.tcp_ports:4080,%d" % port), by_heuristic)
        # Without the port, the shape tells a set_txpower request (20 dBm) from its reply.
        rows = tshark_fields(self.path, FIELDS)
        self.assertEqual(len(one(rows, name="set_txpower", kind="request", txpower="20")), 1)
        self.assertEqual(len(one(rows, name="set_txpower", kind="reply", result="0")), 1)

    def test_status_fields_split_serial_frame_and_bad_checksum(self):
        c7 = c7_frame()
        result = run_tool([RIG, "--capture", self.path, "run",
                           "phone:" + c7.hex(), "air:B561072000445581AA",
                           "mcu:raw:B56207A3", "sleep:0.3", "mcu:raw:000506BFAA",
                           "mcu:" + c6_frame().hex()])
        self.assert_ok(result)
        rows = tshark_fields(self.path, FIELDS)
        serial = [r for r in rows if r["frame.interface_id"] == ["1"]]

        # The 0xC6 status from the MCU, and the same frame relayed on both TCP links.
        c6 = one(rows, name="status", c6__level="45", c6__latitude="399000000",
                 c6__longitude="1164000000", c6__region_flag="0x10")
        self.assertEqual(sorted(r["frame.interface_id"][0] for r in c6), ["0", "0", "1"])
        self.assertEqual(one(c6, direction="1"), [r for r in c6 if r["rovendale.direction"]])

        # The 0xC7 phone fields, to the MCU (binary) and the aircraft (text).
        c7_rows = one(rows, name="phone fields", c7__byte12="0xb9", c7__byte24="0x5a",
                      c7__bytes25_28="0x01020304", c7__bytes29_32="0x0a0b0c0d")
        self.assertEqual(sorted(r["frame.interface_id"][0] for r in c7_rows), ["0", "0", "1"])

        # The frame split over two serial writes: nothing in the first, whole in the second.
        from_mcu = [r for r in serial if r["rovendale.direction"] == ["1"]]
        halves = [i for i, r in enumerate(from_mcu) if not r["rovendale.route"]]
        self.assertEqual(len(halves), 1)
        second = from_mcu[halves[0] + 1]
        self.assertEqual((second["rovendale.type"], second["rovendale.payload"]),
                         (["0xa3"], ["000506"]))
        self.assertEqual(second["rovendale.checksum.status"], ["1"])

        # The aircraft's frame with a wrong checksum: flagged, and the daemon dropped it.
        bad = one(rows, checksum__status="0")
        self.assertEqual(len(bad), 1)
        self.assertEqual((bad[0]["rovendale.route"], bad[0]["rovendale.type"]),
                         (["0x61"], ["0x20"]))
        self.assertIn("Bad checksum", bad[0]["_ws.expert.message"])
        self.assertNotIn("B5 61 07 20 00 44 55 81 AA", result.stdout.split("phone received")[1])

    def test_verbose_tree(self):
        with rig.Rig(debug=False, capture=self.path) as r:
            r.wait_start_commands(WAIT)
            r.connect_phone(WAIT)
            r.phone.send_frame(rig.build_frame(0x6E, 0x07, b"\x02"))
            self.assertIsNotNone(r.phone.wait_for_frame(lambda f: f[3] == 0x07 and len(f) > 8,
                                                        WAIT))
        tree = tshark(self.path, "-V", "-O", "rovendale", "-Y", "rovendale.version")
        for line in ("Tessaline link frame: get_hw_version reply \"T3HARD:YT3W60825\"",
                     "Text line: B56E15070254334841524\u0034",
                     "Route: 'n', module (local) (0x6e)", "Length: 21", "Type: 0x07",
                     "[Name: get_hw_version]", "Sequence byte: 0x02",
                     "Version: T3HARD:YT3W60825", "Checksum: 0xf0 [correct]",
                     "[Checksum status: Good (1)]", "End: 0xaa"):
            self.assertIn(line, tree)


if __name__ == "__main__":
    unittest.main(verbosity=2)
