#!/usr/bin/env python3
"""The command-line tool. With the simulated chip (the Linux build): every command, chaining,
the EEPROM image kept between runs, capacity checks, verify, progress on a terminal only,
exit statuses, and no shared-memory object left behind. The command line alone (help,
options, refusals before any I/O) also with the Windows build, which runs the product
library (no device under Wine).

usage: tool_test.py --tool TOOL [--emulator "PROGRAM ARGS..."] [--product] [unittest args]
"""
import argparse
import errno
import os
import pty
import select
import subprocess
import sys
import tempfile
import unittest

# Set by main: the tool's command line (emulator first), and whether it is the product build.
COMMAND = ["kt750a-tool"]
PRODUCT = "--product" in sys.argv

# The tool's runs get a claim table of this test's own, which must be gone after each run.
SHARE = f"/kt750a-tool-test-{os.getpid()}"
os.environ["KT750A_SHARE_NAME"] = SHARE

EEPROM_TYPES = [  # type: part, capacity, page
    ("24C01", 128, 8), ("24C02", 256, 8), ("24C04", 512, 16), ("24C08", 1024, 16),
    ("24C16", 2048, 16), ("24C32", 4096, 32), ("24C64", 8192, 32), ("24C128", 16384, 64),
    ("24C256", 32768, 64), ("24C512", 65536, 128), ("24C1024", 131072, 128),
    ("24C2048", 262144, 128), ("24C4096", 524288, 128)]


def run(*args, check=True, stderr=subprocess.PIPE):
    p = subprocess.run([*COMMAND, *args], stdout=subprocess.PIPE, stderr=stderr, text=True,
                       timeout=120)
    if check and p.returncode != 0:
        raise AssertionError(f"{args}: exit {p.returncode}: {p.stderr}")
    if not PRODUCT and os.path.exists("/dev/shm" + SHARE):
        os.unlink("/dev/shm" + SHARE)
        raise AssertionError(f"{args}: left the shared-memory object {SHARE} behind")
    return p


class CommandLineTest(unittest.TestCase):
    """What the tool does before it reaches a device: the same on every platform."""

    def test_help_explains_the_commands_types_and_exit_statuses(self):
        out = run("--help").stdout
        for command in ("list", "eeprom-read", "eeprom-write", "eeprom-dump", "i2c-scan",
                        "spi", "pins", "pins-set", "output", "serial", "--verify", "-d"):
            self.assertIn(command, out)
        for t, (part, capacity, page) in enumerate(EEPROM_TYPES):
            self.assertRegex(out, rf"\n\s*{t}\s+{part}\s+{capacity}\s+{page}\n")
        self.assertIn("exit status: 0 success, 1 device or transfer failure, 2 usage error",
                      out)

    def test_usage_errors_name_what_is_wrong_and_exit_2(self):
        cases = [
            (["--frob", "list"], "unknown option: --frob"),
            (["-d"], "option -d needs an argument"),
            (["-d", "16", "list"], "device index is 0 to 15, not 16"),
            (["frobnicate"], "unknown command: frobnicate"),
            (["eeprom-read", "8", "0"], "eeprom-read needs TYPE ADDR LEN FILE"),
            (["eeprom-dump", "13", "0", "1"], "EEPROM type is 0 to 12, not 13"),
            (["eeprom-dump", "8", "-1", "1"], "not a number: -1"),
            (["spi", "4", "00"], "chip select is 0 to 3 or none, not 4"),
            (["spi", "0", "abc"], "pairs of hexadecimal digits, not abc"),
            (["serial", "5", "9600"], "serial mode is 0 to 4, not 5"),
            (["serial", "0", "49"], "baud rate is 50 to 3000000, not 49"),
            # Beyond the part, where the chip would wrap round to the start.
            (["eeprom-dump", "8", "0x7ff0", "32"],
             "32 bytes at 0x7FF0 do not fit the EEPROM of type 8 (24C256, 32768 bytes)"),
            (["eeprom-read", "0", "0x7f", "2", "x.bin"], "2 bytes at 0x7F do not fit"),
            (["eeprom-write", "1", "256", "x.bin"],
             "address 0x100 is beyond the EEPROM of type 1 (24C02, 256 bytes)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run(*args, check=False)
                self.assertEqual(2, p.returncode)
                self.assertIn(message, p.stderr)
                self.assertEqual("", p.stdout)
        p = run(check=False)
        self.assertEqual(2, p.returncode)
        self.assertIn("usage:", p.stderr)

    def test_missing_device_is_a_device_failure(self):
        for args in (["-d", "5", "list"], ["-d", "3", "pins"], ["-d", "9", "eeprom-dump", "8",
                                                                 "0", "4"]):
            with self.subTest(args=args):
                p = run(*args, check=False)
                self.assertEqual(1, p.returncode)
                self.assertIn("no device at index", p.stderr)


@unittest.skipIf(PRODUCT, "needs the simulated chip")
class SimulatedChipTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def test_list_shows_every_chip_or_the_one_asked_for(self):
        out = run("list").stdout
        self.assertRegex(out, r"^0 \\\\\?\\kt750#sim#0000#\{5446f048-[0-9a-f-]+\} chip version 0x0030\n$")
        out = run("--sim-devices", "3", "list").stdout
        self.assertEqual(3, len(out.splitlines()))
        out = run("--sim-devices", "3", "-d", "1", "list").stdout
        self.assertRegex(out, r"^1 \S+#sim#0001#\S+ chip version 0x0030\n$")
        p = run("--sim-devices", "3", "-d", "5", "list", check=False)
        self.assertEqual((1, ""), (p.returncode, p.stdout))
        self.assertIn("no device at index 5", p.stderr)

    def test_eeprom_write_then_read_and_dump(self):
        data = bytes((i * 7 + 1) & 0xFF for i in range(3000))
        src, dst = self.write("in.bin", data), self.path("out.bin")
        p = run("eeprom-write", "8", "0x105", src, "eeprom-read", "8", "0x105", "3000", dst,
                "eeprom-dump", "8", "0x100", "8")
        with open(dst, "rb") as f:
            self.assertEqual(data, f.read())
        self.assertIn("wrote 3000 bytes", p.stdout)
        self.assertIn("read 3000 bytes", p.stdout)
        self.assertIn("00000100  FF FF FF FF FF 01 08 0F", p.stdout)
        # Not a terminal: no progress lines.
        self.assertEqual("", p.stderr)

    def test_progress_with_share_and_rate_on_a_terminal(self):
        src = self.write("in.bin", bytes(range(256)) * 12)
        master, slave = pty.openpty()
        try:
            p = run("eeprom-write", "8", "0", src, "eeprom-dump", "8", "0", "3072",
                    stderr=slave)
            os.close(slave)
            slave = -1
            seen = b""
            while select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other side is closed
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
        text = seen.decode()
        self.assertIn("wrote 3072 bytes", p.stdout)
        self.assertRegex(text, r"\rwritten 1024/3072 bytes\s+33% [0-9.]+ KiB/s")
        self.assertRegex(text, r"\rwritten 3072/3072 bytes 100% [0-9.]+ KiB/s\r?\n")
        self.assertRegex(text, r"\rread 3072/3072 bytes 100% [0-9.]+ KiB/s")

    def test_eeprom_image_survives_between_runs(self):
        image, src = self.path("image.bin"), self.write("in.bin", b"bridge")
        run("--sim-eeprom", "1", "--sim-image", image, "eeprom-write", "1", "0x20", src)
        out = run("--sim-eeprom", "1", "--sim-image", image, "eeprom-dump", "1", "0x20", "6").stdout
        self.assertIn("00000020  62 72 69 64 67 65", out)
        self.assertEqual(256, os.path.getsize(image))
        # The image of the chip the tool works with.
        run("--sim-devices", "2", "-d", "1", "--sim-eeprom", "1", "--sim-image", image,
            "eeprom-write", "1", "0", src)
        with open(image, "rb") as f:
            self.assertEqual(b"bridge", f.read(6))

    def test_sim_image_that_cannot_be_kept_is_refused_before_anything_runs(self):
        src = self.write("in.bin", b"x")
        p = run("--sim-image", self.path("missing/image.bin"), "eeprom-write", "8", "0", src,
                check=False)
        self.assertEqual(2, p.returncode)
        self.assertIn(f"cannot create {self.path('missing/image.bin')}: "
                      f"{os.strerror(errno.ENOENT)}", p.stderr)
        self.assertEqual("", p.stdout)
        # A file that is not an image of the part is neither used nor padded.
        other = self.write("other.bin", b"not an image")
        p = run("--sim-image", other, "eeprom-dump", "8", "0", "4", check=False)
        self.assertEqual(2, p.returncode)
        self.assertIn("is not an image of the simulated EEPROM (type 8, 32768 bytes)", p.stderr)
        with open(other, "rb") as f:
            self.assertEqual(b"not an image", f.read())

    def test_data_beyond_the_part_is_refused_and_nothing_written(self):
        image = self.path("image.bin")
        original = bytes(range(256)) * 128
        self.write("image.bin", original)
        cases = [
            # 40,000 bytes into a 32 KiB part would leave it holding the file's tail.
            ("big.bin", 40000, "0", "40000 bytes at 0x0 do not fit the EEPROM of type 8 "
                                    "(24C256, 32768 bytes)"),
            ("tail.bin", 100, "0x7fc0", "100 bytes at 0x7FC0 do not fit"),
        ]
        for name, size, address, message in cases:
            with self.subTest(name=name):
                src = self.write(name, b"\x5a" * size)
                p = run("--sim-image", image, "eeprom-write", "8", address, src, check=False)
                self.assertEqual(2, p.returncode)
                self.assertIn(message, p.stderr)
                self.assertNotIn("wrote", p.stdout)
                with open(image, "rb") as f:
                    self.assertEqual(original, f.read())
        # Exactly up to the end fits.
        src = self.write("end.bin", b"\xa5" * 64)
        run("--sim-image", image, "eeprom-write", "8", "0x7fc0", src)

    def test_files_that_cannot_be_read_or_written_give_the_systems_reason(self):
        cases = [
            (["eeprom-write", "8", "0", self.dir.name],
             f"cannot read {self.dir.name}: {os.strerror(errno.EISDIR)}"),
            (["eeprom-write", "8", "0", "/nonexistent.bin"],
             f"cannot read /nonexistent.bin: {os.strerror(errno.ENOENT)}"),
            (["eeprom-read", "8", "0", "16", self.dir.name],
             f"cannot create {self.dir.name}: {os.strerror(errno.EISDIR)}"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run(*args, check=False)
                self.assertEqual(2, p.returncode)
                self.assertIn(message, p.stderr)
                self.assertNotRegex(p.stdout, "wrote|read ")

    def test_verify_reads_the_write_back(self):
        src = self.write("in.bin", bytes(range(200)))
        p = run("--verify", "eeprom-write", "8", "0x10", src)
        self.assertIn("wrote 200 bytes", p.stdout)
        self.assertIn("verified 200 bytes", p.stdout)
        # The wrong type for the part: the bytes land elsewhere, and verify says so.
        p = run("--verify", "--sim-eeprom", "1", "eeprom-write", "5", "0x10", src, check=False)
        self.assertEqual(1, p.returncode)
        self.assertIn("verify failed at 0x10", p.stderr)
        # Without the option the same write passes unchecked.
        run("--sim-eeprom", "1", "eeprom-write", "5", "0x10", src)

    def test_transfer_failure_exits_1(self):
        # Device byte 0xA6 (address bits 9-10): a 128-byte part does not answer it.
        p = run("--sim-eeprom", "0", "eeprom-dump", "4", "0x300", "4", check=False)
        self.assertEqual(1, p.returncode)
        self.assertIn("EEPROM read failed at 0x300", p.stderr)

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

    def test_bad_command_lines_do_nothing(self):
        # Checked before anything runs: the write of the first command does not happen.
        image, src = self.path("image.bin"), self.write("in.bin", b"x")
        for bad in (["bogus"], ["eeprom-dump", "8", "0x8000", "1"], ["serial", "9", "9600"]):
            with self.subTest(bad=bad):
                p = run("--sim-image", image, "eeprom-write", "8", "0", src, *bad, check=False)
                self.assertEqual(2, p.returncode)
                self.assertFalse(os.path.exists(image))


def main():
    global COMMAND
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--product", action="store_true")
    opts, rest = p.parse_known_args()
    COMMAND = opts.emulator.split() + [opts.tool]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
