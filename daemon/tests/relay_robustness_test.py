#!/usr/bin/env python3
"""Robustness of the relay: for a bounded time, random bytes and malformed frames are thrown at
all three links of the real daemon at once (oversize and undersize frames, wrong checksums,
length bytes below 5, endless lines without CR LF, short 0xC6/0xC7 frames, dropped and renewed
connections). Afterwards the daemon must still be running, answer a version query and relay
frames in every direction. Meant to run under AddressSanitizer as well.

ROVENDALE_STORM_SECONDS sets the storm's length (default 12); ROVENDALE_STORM_SEED replays one.
"""

import os
import random
import select
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_e2e_test as e2e  # noqa: E402
from relay_e2e_test import rig  # noqa: E402

STORM_SECONDS = float(os.environ.get("ROVENDALE_STORM_SECONDS", "12"))


def raw_frame(body_len, route, ftype, rnd, fix_checksum=True):
    """B5 route len type payload sum AA with a payload of random bytes; len byte = size - 2."""
    payload = bytes(rnd.randrange(256) for _ in range(max(0, body_len)))
    f = bytearray([0xB5, route, (len(payload) + 4) & 0xFF, ftype]) + payload + b"\x00\xAA"
    if fix_checksum:
        f[-2] = rig.checksum(f)
    return bytes(f)


def text_junk(rnd):
    """One piece of trouble for a text link."""
    kind = rnd.randrange(12)
    if kind == 0:  # random bytes, CR and LF included now and then
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 300)))
    if kind == 1:  # well-formed frames that are too long for the text form or the areas
        return rig.to_text(raw_frame(rnd.randrange(124, 260), rnd.choice(b"abcdn\xbf"),
                                     rnd.randrange(256), rnd))
    if kind == 2:  # far too long to decode
        return b"B5" + bytes(rnd.choice(b"0123456789ABCDEF") for _ in range(
            rnd.randrange(1000, 2200))) + b"\r\n"
    if kind == 3:  # undersize texts
        return rnd.choice([b"B5\r\n", b"B5A\r\n", b"B5AA\r\n", b"B56E\r\n", b"b5\r\n",
                           b"B56E03AA\r\n", b"\r\n", b"B5B5B5\r\n"])
    if kind == 4:  # frames of 3 to 5 bytes with a matching checksum (length byte below 5)
        n = rnd.randrange(3, 6)
        f = bytearray([0xB5] + [rnd.randrange(256) for _ in range(n - 2)] + [0xAA])
        f[n - 2] = rig.checksum(f)
        return rig.to_text(f)
    if kind == 5:  # wrong checksum
        f = bytearray(raw_frame(rnd.randrange(0, 40), rnd.choice(b"abn"), rnd.randrange(256),
                                rnd))
        f[-2] ^= 0x5A
        return rig.to_text(f)
    if kind == 6:  # endless line without CR LF
        return bytes(rnd.choice(b"0123456789ABCDEFb5") for _ in range(rnd.randrange(500, 3000)))
    if kind == 7:  # short route-'b' 0xC7 and 0xC6 frames
        return rig.to_text(raw_frame(rnd.randrange(0, 40), 0x62, rnd.choice([0xC6, 0xC7]), rnd))
    if kind == 8:  # a start marker, then nothing for a long while
        return b"B5" + b"0" * rnd.randrange(1, 2100)
    if kind == 9:  # valid frames with random route and type (not the phone's setting
        # commands, whose shell work would only slow the storm down)
        route = rnd.randrange(256)
        ftype = rnd.randrange(256)
        if route == 0x6E and ftype in (0xD3, 0x21, 0xD0, 0xD1, 0xAB, 0xAC):
            ftype = 0x10
        return rig.to_text(raw_frame(rnd.randrange(0, 60), route, ftype, rnd)).lower() \
            if rnd.random() < 0.2 else rig.to_text(raw_frame(rnd.randrange(0, 60), route, ftype,
                                                            rnd))
    if kind == 10:  # stray CR or LF inside a frame
        t = bytearray(rig.to_text(raw_frame(rnd.randrange(0, 30), 0x61, 0x10, rnd)))
        t.insert(rnd.randrange(2, len(t) - 2), rnd.choice(b"\r\n"))
        return bytes(t)
    return rig.to_text(raw_frame(rnd.randrange(0, 30), 0x61, 0x10, rnd))


def serial_junk(rnd):
    """One piece of trouble for the serial line."""
    kind = rnd.randrange(8)
    if kind == 0:
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 400)))
    if kind == 1:  # a start byte and a long run without an end byte
        return b"\xB5" + bytes(rnd.randrange(0, 0xAA) for _ in range(rnd.randrange(10, 3000)))
    if kind == 2:  # frames too long for the text form, to the phone and the aircraft
        return raw_frame(rnd.randrange(124, 600), rnd.choice(b"nb"), rnd.randrange(256), rnd)
    if kind == 3:  # short frames of every route
        return rnd.choice([b"\xB5\xAA", b"\xB5\x6E\xAA", b"\xB5\x62\x03\xC6\xAA",
                           b"\xB5\x62\x03\xC7\xAA", b"\xB5\xBF\xAA", b"\xAA\xAA\xB5"])
    if kind == 4:  # 0xC6 and 0xC7 frames of every length up to past the fields they use
        return raw_frame(rnd.randrange(0, 45), 0x62, rnd.choice([0xC6, 0xC7]), rnd)
    if kind == 5:  # 0xC6 asking for a restart, level high, inside a region box
        f = bytearray(raw_frame(36, 0x62, 0xC6, rnd, fix_checksum=False))
        f[8:10] = b"\x00\x50"
        f[21:25] = (400000000).to_bytes(4, "big")
        f[25:29] = (-900000000).to_bytes(4, "big", signed=True)
        f[36], f[37] = 0xFE, 0x10
        f[-2] = rig.checksum(f)
        return bytes(f)
    if kind == 6:  # written back to the serial port
        return raw_frame(rnd.randrange(0, 20), 0xBF, rnd.randrange(256), rnd)
    return raw_frame(rnd.randrange(0, 40), rnd.randrange(256), rnd.randrange(256), rnd)


class Robustness(e2e.RelayCase):

    def storm(self, seed):
        r = self.rig
        deadline = time.monotonic() + STORM_SECONDS
        failures = []

        # Every write below is bounded in time, so that a daemon slowed down by a sanitizer
        # only makes the storm lighter, never longer.
        def send_bounded(sock, data):
            sock.settimeout(2.0)
            sock.sendall(data)

        def phone_storm(rnd):
            while time.monotonic() < deadline:
                sock = r.phone.sock
                if sock is None or rnd.random() < 0.01:
                    r.phone.disconnect()
                    r.phone.connect(timeout=5)
                    continue
                try:
                    send_bounded(sock, text_junk(rnd))
                except OSError:
                    r.phone.disconnect()
                time.sleep(rnd.random() * 0.01)

        def air_storm(rnd):
            while time.monotonic() < deadline:
                if rnd.random() < 0.005:
                    r.air.drop_connection()
                sock = r.air.sock
                try:
                    if sock is not None:
                        send_bounded(sock, text_junk(rnd))
                except OSError:
                    pass
                time.sleep(rnd.random() * 0.01)

        def mcu_storm(rnd):
            os.set_blocking(r.mcu.master, False)
            try:
                while time.monotonic() < deadline:
                    data = serial_junk(rnd)
                    while data and time.monotonic() < deadline:
                        _, writable, _ = select.select([], [r.mcu.master], [], 0.5)
                        if writable:
                            try:
                                data = data[os.write(r.mcu.master, data):]
                            except BlockingIOError:
                                pass
                            except OSError as e:
                                failures.append("mcu write: %s" % e)
                                return
                    time.sleep(rnd.random() * 0.02)
            finally:
                os.set_blocking(r.mcu.master, True)

        threads = [threading.Thread(target=body, args=(random.Random("%s-%d" % (seed, k)),))
                   for k, body in enumerate((phone_storm, air_storm, mcu_storm))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=STORM_SECONDS + 30)
            self.assertFalse(t.is_alive(), "storm thread did not finish")
        self.assertEqual([], failures)

    def retry_until(self, send, peer, wanted):
        """Sends until the wanted frame arrives (the storm may have left half a frame in a
        buffer or a connection being renewed); returns whether it did."""
        deadline = time.monotonic() + e2e.WAIT
        while time.monotonic() < deadline:
            send()
            if peer.wait_for_frame(lambda f: f == wanted, timeout=1.0) is not None:
                return True
        return False

    def test_storm_on_all_links_then_daemon_still_relays(self):
        seed = os.environ.get("ROVENDALE_STORM_SEED") or str(random.randrange(1 << 30))
        print("storm seed %s, %.0f s" % (seed, STORM_SECONDS))
        r = self.rig
        self.storm(seed)
        self.assertTrue(r.daemon.running(), "daemon ended during the storm:\n%s" %
                        "".join(r.daemon.stderr)[-4000:])

        # A fresh phone connection.
        accepted = r.daemon.count_lines(r"accept connection from phone")
        r.phone.disconnect()
        time.sleep(0.2)
        self.connect_phone_and_wait(accepted + 1)
        e2e.forget(r.phone)
        e2e.forget(r.air)
        e2e.forget(r.mcu)

        self.assertTrue(self.retry_until(lambda: r.phone.send_text(b"\r\n" + rig.to_text(
            e2e.FW_QUERY)), r.phone, e2e.FW_REPLY), "no version reply after the storm")
        self.assertTrue(r.air.wait_connected(timeout=e2e.WAIT))
        to_air = e2e.frame(0x61, 0x10)
        self.assertTrue(self.retry_until(lambda: r.phone.send_frame(to_air), r.air, to_air),
                        "phone -> aircraft relay lost after the storm")
        to_phone = e2e.frame(0x63, 0x20)
        self.assertTrue(self.retry_until(lambda: r.air.send_text(b"\r\n" + rig.to_text(to_phone)),
                                         r.phone, to_phone),
                        "aircraft -> phone relay lost after the storm")
        from_mcu = e2e.frame(0x6E, 0x30)
        self.assertTrue(self.retry_until(lambda: r.mcu.send(from_mcu), r.phone, from_mcu),
                        "MCU -> phone relay lost after the storm")
        self.assertTrue(r.daemon.running())


if __name__ == "__main__":
    unittest.main()
