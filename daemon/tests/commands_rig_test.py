#!/usr/bin/env python3
"""The phone's local commands and the Wi-Fi monitor in the whole daemon, through the
simulation rig: the daemon in a private /tmp with the platform tool stand-ins, the MCU on a
pseudo-terminal and the phone on loopback.

Environment: ROVENDALE_DAEMON (the binary), ROVENDALE_EMULATOR (e.g. qemu for MIPS)."""

import hashlib
import os
import shlex
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "rig"))
import rovendale_commands as cmds  # noqa: E402
import rovendale_rig as rig  # noqa: E402

TIMEOUT = 30.0


def uci_get(r, key):
    env = dict(os.environ, STANDIN_STATE_DIR=r.daemon.state_dir)
    out = subprocess.run([os.path.join(rig.STANDINS_BIN, "uci"), "get", key], env=env,
                         capture_output=True)
    return out.stdout[:-1].decode("latin-1") if out.returncode == 0 else None


def journal_lines(r):
    """The stand-ins' journal as command lines (argv joined by blanks)."""
    return [" ".join(a) for a in r.daemon.journal()]


def value_text(ftype, seq, value):
    return rig.to_text(rig.build_frame(rig.ROUTE_LOCAL, ftype, bytes([seq, value])))


def wait(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Settings(unittest.TestCase):
    def setUp(self):
        self.r = cmds.start(ap_ssid="ap")
        self.phone = cmds.Phone(self.r)

    def tearDown(self):
        self.r.close()

    def test_settings_are_stored_and_answered(self):
        r, phone = self.r, self.phone
        # The worked reply, byte for byte on the phone's connection.
        r.phone.send_frame(cmds.request(cmds.TYPE_SET_TXPOWER, b"\x14", seq=5))
        self.assertIsNotNone(phone.reply(cmds.TYPE_SET_TXPOWER, 5, TIMEOUT))
        self.assertIn(b"B56E0621050085AA\r\n", bytes(r.phone.received.raw))
        self.assertEqual(uci_get(r, "wireless.wifi0.txpower"), "20")
        self.assertEqual(uci_get(r, "userconfig.userconfig.txpower"), "20")
        self.assertIsNotNone(r.daemon.wait_line(
            r"^\[\d+ - tessaline_rovendale:\d+:handle_phone_msg\(\)\]: set txpower to 20$"))
        self.assertEqual(cmds.value_of(phone.call(cmds.TYPE_SET_TXPOWER, b"\x1c", TIMEOUT)), 1)
        self.assertEqual(uci_get(r, "wireless.wifi0.txpower"), "20")

        ssid, key = "it's $(touch x) `y`;\"z\"", "k'ey;$(1)"
        f = phone.call(cmds.TYPE_SET_STA_SSID_KEY,
                       ssid.encode() + b"\x00" + key.encode(), TIMEOUT)
        self.assertEqual(cmds.value_of(f), 0)
        self.assertEqual(uci_get(r, "wireless.sta.ssid"), ssid)
        self.assertEqual(uci_get(r, "wireless.sta.key"), key)
        self.assertEqual(uci_get(r, "wireless.sta.encryption"), "psk2")
        self.assertEqual(uci_get(r, "userconfig.userconfig.sta_ssid"), ssid)

        f = phone.call(cmds.TYPE_SET_AP_KEY, b"abcdefgh", TIMEOUT)
        self.assertEqual(cmds.value_of(f), 0)
        self.assertEqual(uci_get(r, "wireless.ap.key"), "abcdefgh")

        f = phone.call(cmds.TYPE_GET_SSIDS, b"", TIMEOUT)
        self.assertIsNotNone(f)
        self.assertEqual(f[2], 5 + 3 + len(ssid))
        self.assertEqual(f[5:-2], b"ap\x00" + ssid.encode())
        # Only the configuration tool ran for these commands.
        tools = {a[0] for a in r.daemon.journal() if a}
        self.assertEqual(tools, {"uci"})

    def test_wifi_mode_switches(self):
        r, phone = self.r, self.phone
        f = phone.call(cmds.TYPE_SET_WIFI_MODE, b"\x00", TIMEOUT)
        self.assertEqual(cmds.value_of(f), 1)
        self.assertTrue(wait(lambda: uci_get(r, "wireless.sta.disabled") == "1"))
        self.assertTrue(wait(lambda: "wifi up" in journal_lines(r)))
        # Access point only: a restart request is answered 0 and changes nothing.
        f = phone.call(cmds.TYPE_SET_WIFI_MODE, b"\x02", TIMEOUT)
        self.assertEqual(cmds.value_of(f), 0)
        f = phone.call(cmds.TYPE_SET_WIFI_MODE, b"\x01", TIMEOUT)
        self.assertEqual(cmds.value_of(f), 1)
        self.assertTrue(wait(lambda: uci_get(r, "wireless.sta.disabled") == "0"))
        self.assertTrue(wait(lambda: journal_lines(r).count("wifi up") == 2))
        self.assertNotIn("iwpriv ath0 vap_ind 0", journal_lines(r))


class Monitor(unittest.TestCase):
    def test_led_frames_and_vap_mode(self):
        # Station plus access point mode from the start: the monitor reads it at its start.
        r = cmds.start(uci={"wireless.sta.disabled": "0"})
        try:
            phone = cmds.Phone(r)
            cmds.set_station(r, "COMPLETED")
            led = rig.value_frame(cmds.TYPE_LED, 1)
            # Nothing before the MCU has sent anything.
            time.sleep(1.0)
            self.assertFalse(any(a and a[0] in ("wpa_cli", "iwpriv") for a in r.daemon.journal()))
            self.assertNotIn(led, r.mcu.frames)

            r.mcu.send(rig.build_frame(0x6E, 0x10, b"\x00\x01"))
            self.assertTrue(wait(lambda: r.mcu.frames.count(led) >= 5))
            vap_on = "iwpriv ath0 vap_ind 1"
            self.assertEqual(journal_lines(r).count(vap_on), 1)
            prefix = r"^\[\d+ - tessaline_rovendale:\d+:wifi_status_handler\(\)\]: "
            self.assertIsNotNone(r.daemon.wait_line(
                prefix + r"\.{14}light wifi led on\.{20}: wpa_state=COMPLETED$"))
            self.assertIsNotNone(r.daemon.wait_line(
                prefix + ">{20} set wifi to vap mode <{22}$"))

            # A restart clears the vap mode: the next completed pass switches it on again.
            self.assertEqual(cmds.value_of(phone.call(cmds.TYPE_SET_WIFI_MODE, b"\x02")), 1)
            self.assertTrue(wait(lambda: journal_lines(r).count(vap_on) == 2))
            lines = journal_lines(r)
            self.assertLess(lines.index("iwpriv ath0 vap_ind 0"), len(lines) - 1 -
                            lines[::-1].index(vap_on))

            # A station that is not connected: no more LED frames.
            cmds.set_station(r, "SCANNING")
            time.sleep(0.5)
            count = r.mcu.frames.count(led)
            time.sleep(1.0)
            self.assertEqual(r.mcu.frames.count(led), count)
        finally:
            r.close()


class Upgrade(unittest.TestCase):
    def image_and_package(self):
        image = os.urandom(5000)
        return image, cmds.make_package(image)

    def test_with_phone(self):
        r = cmds.start(sysupgrade_delay=4)
        try:
            phone = cmds.Phone(r)
            image, package = self.image_and_package()
            cmds.place_package(r, package)
            seq = phone.send(cmds.TYPE_START_UPGRADE)
            e2 = rig.command_frame(0xE2)
            self.assertTrue(wait(lambda: e2 in r.mcu.frames))
            first = r.phone.wait_for_frame(lambda f: f[3] == cmds.TYPE_GET_PROGRESS, TIMEOUT)
            self.assertIn(first, (rig.value_frame(0xD2, 0), rig.value_frame(0xD2, 1)))
            # A second request meanwhile is refused.
            self.assertEqual(cmds.value_of(phone.call(cmds.TYPE_START_UPGRADE)), 1)
            p = phone.call(cmds.TYPE_GET_PROGRESS)
            self.assertTrue(p is not None and 0 <= p[5] <= 95)
            last_seq = phone.seq
            done = r.phone.wait_for_frame(lambda f: f[3] == cmds.TYPE_START_UPGRADE and
                                          f[5] == 0, TIMEOUT)
            self.assertEqual(done, rig.build_frame(rig.ROUTE_LOCAL, 0xAC, bytes([last_seq, 0])))
            raw = bytes(r.phone.received.raw)
            self.assertIn(b"B56E06D20064F2AA\r\nB56E06AC%02X00" % last_seq, raw)
            runs = [a for a in r.daemon.journal() if a and a[0] == "sysupgrade"]
            self.assertEqual(runs, [["sysupgrade", "-p", "/tmp/upgrade_rc.bin"]])
            with open(os.path.join(r.daemon.state_dir, "sysupgrade", "installed_md5")) as f:
                self.assertEqual(f.read().strip(), hashlib.md5(image).hexdigest())
            # Completed: the progress holds 100.
            time.sleep(2.0)
            self.assertEqual(phone.call(cmds.TYPE_GET_PROGRESS)[5], 100)
            self.assertFalse(any(a and a[0] == "reboot" for a in r.daemon.journal()))
            self.assertNotIn(rig.command_frame(0xE1), r.mcu.frames)
        finally:
            r.close()

    def test_refused_then_completed_without_phone(self):
        r = cmds.start(sysupgrade_delay=3)
        try:
            phone = cmds.Phone(r)
            r.phone.send_frame(cmds.request(cmds.TYPE_START_UPGRADE, seq=7))
            self.assertIsNotNone(phone.reply(cmds.TYPE_START_UPGRADE, 7, TIMEOUT))
            self.assertIn(b"B56E06AC07012BAA\r\n", bytes(r.phone.received.raw))

            image = os.urandom(3000)
            cmds.place_package(r, cmds.make_package(image, hashlib.md5(image).hexdigest().upper()))
            self.assertEqual(cmds.value_of(phone.call(cmds.TYPE_START_UPGRADE)), 1)

            cmds.place_package(r, cmds.make_package(image))
            phone.send(cmds.TYPE_START_UPGRADE)
            r.phone.wait_for_frame(lambda f: f[3] == cmds.TYPE_GET_PROGRESS, TIMEOUT)
            r.phone.disconnect()
            e1 = rig.command_frame(0xE1)
            self.assertTrue(wait(lambda: e1 in r.mcu.frames))
            self.assertTrue(wait(lambda: any(a and a[0] == "reboot"
                                             for a in r.daemon.journal())))
        finally:
            r.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
