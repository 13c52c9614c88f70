#!/usr/bin/env python3
"""The command-line tool against the simulated chip: every command, chaining, the EEPROM
image kept between runs, progress on long transfers and the refusals of bad input."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "kt750a-tool"
# The tool's runs share a claim table of this test's own, removed at the end.
SHARE = f"/kt750a-tool-test-{os.getpid()}"
os.environ["KT750A_SHARE_NAME"] = SHARE


def tearDownModule():
    try:
        os.unlink("/dev/shm" + SHARE)
    except FileNotFoundError:
        pass


def run(*args, check=True):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    if check and p.returncode != 0:
        raise AssertionError(f"{args}: exit {p.returncode}: {p.stderr}")
    return p


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_list_shows_the_simulated_chip(self):
        out = run("list").stdout
        self.assertRegex(out, r"^0 \\\\\?\\kt750#sim#0000#\{5446f048-[0-9a-f-]+\} chip version 0x0030\n$")

    def test_eeprom_write_then_read_and_dump(self):
        data = bytes((i * 7 + 1) & 0xFF for i in range(3000))
        src, dst = self.path("in.bin"), self.path("out.bin")
        with open(src, "wb") as f:
            f.write(data)
        p = run("eeprom-write", "8", "0x105", src, "eeprom-read", "8", "0x105", "3000", dst,
                "eeprom-dump", "8", "0x100", "8")
        with open(dst, "rb") as f:
            self.assertEqual(data, f.read())
        self.assertIn("wrote 3000 bytes", p.stdout)
        self.assertIn("read 3000 bytes", p.stdout)
        self.assertIn("00000100  FF FF FF FF FF 01 08 0F", p.stdout)
        # Long transfers show their progress.
        self.assertIn("written 3000/3000 bytes", p.stderr)
        self.assertIn("read 3000/3000 bytes", p.stderr)

    def test_eeprom_image_survives_between_runs(self):
        image, src = self.path("image.bin"), self.path("in.bin")
        with open(src, "wb") as f:
            f.write(b"bridge")
        run("--sim-eeprom", "1", "--sim-image", image, "eeprom-write", "1", "0x20", src)
        out = run("--sim-eeprom", "1", "--sim-image", image, "eeprom-dump", "1", "0x20", "6").stdout
        self.assertIn("00000020  62 72 69 64 67 65", out)
        self.assertEqual(256, os.path.getsize(image))

    def test_i2c_scan_finds_the_devices_that_acknowledge(self):
        out = run("i2c-scan").stdout
        self.assertEqual("0x48\n0x50\n2 devices\n", out)
        out = run("--sim-eeprom", "4", "i2c-scan").stdout  # 2 KiB: eight device-byte blocks
        self.assertIn("0x57\n", out)
        self.assertIn("9 devices", out)

    def test_spi_flash_and_loopback(self):
        self.assertEqual("ff 4b 40 14\n", run("spi", "0", "9F000000").stdout)
        self.assertEqual("de ad be ef\n", run("spi", "1", "deadbeef").stdout)
        self.assertEqual("ff ff\n", run("spi", "none", "0102").stdout)

    def test_pins_and_outputs(self):
        out = run("pins-set", "0x3f", "0x15", "pins", "output", "0x03", "0xff", "0xa5", "pins").stdout
        self.assertIn("status 0x80EFD5", out)
        self.assertIn("status 0x80EFA5", out)

    def test_serial_setup(self):
        self.assertIn("serial port 9600 baud, mode 0", run("serial", "0", "9600").stdout)
        p = run("serial", "5", "9600", check=False)
        self.assertEqual(1, p.returncode)

    def test_bad_command_lines_do_nothing(self):
        for args in (["eeprom-read", "8", "0"], ["frobnicate"], ["eeprom-dump", "13", "0", "1"],
                     ["spi", "4", "00"], ["spi", "0", "abc"], ["-d", "16", "list"], []):
            p = run(*args, check=False)
            self.assertEqual(2, p.returncode, args)
        # Checked before anything runs: the write of the first command does not happen.
        image, src = self.path("image.bin"), self.path("in.bin")
        with open(src, "wb") as f:
            f.write(b"x")
        p = run("--sim-image", image, "eeprom-write", "8", "0", src, "bogus", check=False)
        self.assertEqual(2, p.returncode)
        self.assertFalse(os.path.exists(image))

    def test_missing_device_index(self):
        p = run("-d", "3", "pins", check=False)
        self.assertEqual(2, p.returncode)
        self.assertIn("no device at index 3", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
