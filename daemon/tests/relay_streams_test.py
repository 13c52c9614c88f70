#!/usr/bin/env python3
"""No frame lost or corrupted: the real daemon in the rig, on every link.

- Streams of frames with random payloads (their bytes hold the start and end byte values, their
  text "B5" pairs at both alignments) in bursts and in single writes, in every direction a
  frame can take: every frame arrives, intact, in order.
- A phone or an aircraft that stops reading for 2 s and then reads again gets whole frames only,
  in order, while a stream on the other links goes on untouched.
- A phone whose connection silently disappears (its network link taken down, so that nothing,
  not even a reset, comes back) is replaced by a new phone within 15 s.
- A command run by the daemon holds none of the daemon's descriptors.
- With the serial device missing the daemon keeps trying without taking a core.

Run by ctest one test at a time; the daemon binary comes from ROVENDALE_DAEMON, an emulator
prefix (qemu) from ROVENDALE_EMULATOR. ROVENDALE_STREAM_FRAMES sets the frames per stream
(default 20000): builds that run the daemon many times slower (sanitizers, qemu) pass fewer,
so that the suite's time stays bounded; the directions and modes stay the same.
"""

import ctypes
import os
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "rig"))
import rovendale_rig as rig  # noqa: E402
import rovendale_streams as streams  # noqa: E402

FRAMES = int(os.environ.get("ROVENDALE_STREAM_FRAMES", "20000"))
EMULATOR = os.environ.get("ROVENDALE_EMULATOR", "")
WAIT = 30.0


def stream_rig(**kw):
    return streams.StreamRig(emulator=EMULATOR, timeout=WAIT, **kw)


class Streams(unittest.TestCase):
    """FRAMES frames per direction and mode, one daemon per sending peer."""

    def check_from(self, src):
        with stream_rig() as s:
            for (a, b), (route, ftype) in sorted(streams.DIRECTIONS.items()):
                if a != src:
                    continue
                for k, mode in enumerate(("bursts", "single")):
                    with self.subTest(to=b, mode=mode):
                        frames = streams.random_frames(route, ftype, FRAMES, seed="%s%s%d" % (
                            a, b, k))
                        result = s.run(a, b, frames, mode)
                        self.assertTrue(result.intact(), "%s -> %s, %s: %s" % (
                            a, b, mode, result))
            self.assertTrue(s.daemon.running())

    def test_from_the_phone(self):
        self.check_from("phone")

    def test_from_the_aircraft(self):
        self.check_from("air")

    def test_from_the_mcu(self):
        self.check_from("mcu")


class StalledReader(unittest.TestCase):
    """The stalled peer has a small receive buffer, so that the daemon soon has more for it than
    the connection holds; frames are sent as fast as the daemon takes them for the whole stall.
    """

    def check(self, stalled, src, other):
        rcvbuf = {"phone_rcvbuf": 65536} if stalled == "phone" else {"air_rcvbuf": 65536}
        with stream_rig(**rcvbuf) as s:
            route, ftype = streams.DIRECTIONS[(src, stalled)]
            frames = streams.random_frames(route, ftype, 5 * FRAMES, seed="stall" + stalled)
            o_route, o_type = streams.DIRECTIONS[other]
            others = streams.random_frames(o_route, o_type, FRAMES, seed="other" + stalled)
            result, sent, side = s.run_stalled(src, stalled, frames, stall=2.0,
                                               alongside=(other[0], other[1], others))
            print("%s stalled 2 s: %s" % (stalled, result))
            self.assertGreater(result.received, 0)
            self.assertEqual((result.corrupt, result.out_of_order), (0, 0),
                             "%s stalled: not whole frames only, in order: %s" % (stalled, result))
            # The stream's newest frames are kept; any frame lost was dropped whole.
            self.assertEqual(s.collectors[stalled].since(0)[-1], frames[sent - 1])
            self.assertTrue(side.intact(), "%s -> %s meanwhile: %s" % (other[0], other[1], side))
            # The connection is still served afterwards.
            after = streams.random_frames(route, ftype, 100, seed="after" + stalled)
            self.assertTrue(s.run(src, stalled, after, "bursts").intact())

    def test_phone_stops_reading(self):
        self.check("phone", "air", ("mcu", "air"))

    def test_aircraft_stops_reading(self):
        self.check("air", "phone", ("mcu", "phone"))


CLONE_NEWNET = 0x40000000


def socket_in(netns):
    """A TCP socket created inside the named network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + netns, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            libc.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(target)


class VanishedPhone(unittest.TestCase):
    """The daemon in a network namespace of its own, the phone in another, joined by a veth
    pair. Taking the phone's end down makes its connection vanish without a word, as a phone
    out of Wi-Fi range does (a stopped process would not do: its kernel still answers)."""

    DAEMON_ADDR = "10.213.0.1"

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            self.skipTest("needs root and ip(8) for network namespaces")
        tag = "rvd%d" % os.getpid()
        self.ns_daemon, self.ns_phone = tag + "d", tag + "p"
        self.veth_phone = tag + "p"
        steps = [
            ["netns", "add", self.ns_daemon],
            ["netns", "add", self.ns_phone],
            ["link", "add", tag + "d", "netns", self.ns_daemon, "type", "veth", "peer", "name",
             self.veth_phone, "netns", self.ns_phone],
            ["-n", self.ns_daemon, "addr", "add", self.DAEMON_ADDR + "/24", "dev", tag + "d"],
            ["-n", self.ns_daemon, "link", "set", tag + "d", "up"],
            ["-n", self.ns_daemon, "link", "set", "lo", "up"],
            ["-n", self.ns_phone, "addr", "add", "10.213.0.2/24", "dev", self.veth_phone],
            ["-n", self.ns_phone, "link", "set", self.veth_phone, "up"],
        ]
        self.addCleanup(self.remove_namespaces)
        for step in steps:
            done = subprocess.run(["ip"] + step, capture_output=True, text=True)
            if done.returncode != 0:
                if step[0] == "netns" and step[1] == "add":
                    self.skipTest("network namespaces unavailable: " + done.stderr.strip())
                self.fail("ip %s: %s" % (" ".join(step), done.stderr))
        self.mcu = rig.McuPeer()
        self.addCleanup(self.mcu.close)
        self.port = rig.free_port()
        emulator = ["ip", "netns", "exec", self.ns_daemon] + shlex.split(EMULATOR)
        self.daemon = rig.Daemon(["-s", self.mcu.path, "-p", self.port, "-i", "127.0.0.1"],
                                 emulator=emulator)
        self.addCleanup(self.daemon.cleanup)
        self.daemon.start()
        self.phones = []
        self.addCleanup(lambda: [p.close() for p in self.phones])

    def remove_namespaces(self):
        for ns in (self.ns_daemon, self.ns_phone):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def phone(self, netns, address):
        """Connects a phone from netns; returns it once the daemon answers its version query
        (None when it does not within WAIT)."""
        deadline = time.monotonic() + WAIT
        while True:
            s = socket_in(netns)
            s.settimeout(2)
            try:
                s.connect((address, self.port))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.phones.append(s)
        return s

    def answered(self, s, timeout):
        """Sends a version query; True when the reply arrives within timeout."""
        reply = rig.to_text(rig.build_frame(0x6E, 0x06, b"\x07" + b"T3W70715"))
        s.sendall(rig.to_text(rig.build_frame(0x6E, 0x06, b"\x07")))
        deadline = time.monotonic() + timeout
        got = b""
        while reply not in got:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            s.settimeout(left)
            try:
                data = s.recv(65536)
            except socket.timeout:
                return False
            if not data:
                return False
            got += data
        return True

    def vanish_and_replace(self, busy):
        first = self.phone(self.ns_phone, self.DAEMON_ADDR)
        self.assertTrue(self.answered(first, WAIT), "the first phone is not served")
        stop = threading.Event()
        if busy:
            # MCU telemetry keeps flowing to the phone, so data goes unacknowledged.
            def telemetry():
                k = 0
                while not stop.wait(0.1):
                    self.mcu.send(rig.build_frame(0x6E, 0x10, bytes([0, k & 0xFF])))
                    k += 1
            t = threading.Thread(target=telemetry, daemon=True)
            t.start()
            self.addCleanup(t.join, 2)
            self.addCleanup(stop.set)
            time.sleep(0.5)
        subprocess.run(["ip", "-n", self.ns_phone, "link", "set", self.veth_phone, "down"],
                       check=True)
        gone = time.monotonic()
        # The next phone, from the daemon's own namespace, waits in the listen backlog.
        second = self.phone(self.ns_daemon, "127.0.0.1")
        served = self.answered(second, 15.0 - (time.monotonic() - gone))
        took = time.monotonic() - gone
        stop.set()
        print("phone replaced %.1f s after its link went down (%s)" % (
            took, "busy" if busy else "idle"))
        self.assertTrue(served, "the vanished phone still holds the slot after 15 s")
        return second

    def test_idle_phone_vanishes(self):
        self.vanish_and_replace(busy=False)

    def test_busy_phone_vanishes(self):
        self.vanish_and_replace(busy=True)


class Descriptors(unittest.TestCase):
    """The configuration tool is wrapped: each call records the descriptors its process was
    started with, then runs the stand-in."""

    WRAPPER = """#!PYTHON -S
import os, sys
held = []
for name in os.listdir("/proc/self/fd"):
    try:
        held.append(name + " -> " + os.readlink("/proc/self/fd/" + name))
    except OSError:
        pass  # the listing's own directory, closed by now
with open(os.environ["FDS_LOG"] + "." + str(os.getpid()), "w") as f:
    f.write("".join(line + "\\n" for line in held))
os.environ["PATH"] = os.environ["PATH"].split(os.pathsep, 1)[1]
os.execvp("uci", ["uci"] + sys.argv[1:])
""".replace("PYTHON", sys.executable)

    def test_commands_hold_no_descriptor_of_the_daemon(self):
        mcu = rig.McuPeer()
        self.addCleanup(mcu.close)
        air = rig.AircraftPeer()
        self.addCleanup(air.close)
        port = rig.free_port()
        d = rig.Daemon(["-s", mcu.path, "-p", port, "-i", "127.0.0.1", "-a", air.port],
                       emulator=EMULATOR)
        self.addCleanup(d.cleanup)
        wrap = os.path.join(d.state_dir, "wrap")
        os.makedirs(wrap)
        with open(os.path.join(wrap, "uci"), "w") as f:
            f.write(self.WRAPPER)
        os.chmod(os.path.join(wrap, "uci"), 0o755)
        log = os.path.join(d.state_dir, "fds.log")
        d.extra_env.update(PATH=wrap + os.pathsep + rig.STANDINS_BIN + os.pathsep +
                           os.environ.get("PATH", "/usr/bin:/bin"), FDS_LOG=log)
        uci = [os.path.join(rig.STANDINS_BIN, "uci")]
        env = dict(os.environ, STANDIN_STATE_DIR=d.state_dir)
        for key in ("ap_ssid", "sta_ssid"):
            subprocess.run(uci + ["set", "userconfig.userconfig.%s=net" % key], env=env, check=True)
        subprocess.run(uci + ["commit", "userconfig"], env=env, check=True)
        d.start()
        self.assertTrue(air.wait_connected(timeout=WAIT))
        phone = rig.PhonePeer(port)
        self.addCleanup(phone.close)
        self.assertTrue(phone.connect(timeout=WAIT))
        # Once the phone is served, every descriptor of the daemon exists: a command run now
        # through the shell (the transmit power) and one read through a pipe (the SSIDs).
        phone.send_frame(rig.build_frame(0x6E, 0x06, b"\x01"))
        self.assertIsNotNone(phone.wait_for_frame(lambda f: f[3] == 0x06, timeout=WAIT))
        phone.send_frame(rig.build_frame(0x6E, 0x21, b"\x02\x14"))
        phone.send_frame(rig.build_frame(0x6E, 0xD1, b"\x03"))
        self.assertIsNotNone(phone.wait_for_frame(lambda f: f[3] == 0xD1, timeout=WAIT))
        calls = [name for name in os.listdir(d.state_dir) if name.startswith("fds.log.")]
        self.assertGreaterEqual(len(calls), 3, "the wrapped tool was not run")
        leaked = []
        for name in calls:
            with open(os.path.join(d.state_dir, name)) as f:
                for entry in f:
                    fd, _, target = entry.strip().partition(" -> ")
                    if int(fd) > 2:  # 0 to 2 are the command's own
                        leaked.append(entry.strip())
        self.assertEqual([], leaked, "descriptors of the daemon held by its commands")


class MissingSerialDevice(unittest.TestCase):

    def test_retrying_the_missing_device_takes_no_core(self):
        d = rig.Daemon(["-s", "/dev/rovendale-no-such-port"], emulator=EMULATOR)
        self.addCleanup(d.cleanup)
        d.start()
        ticks = os.sysconf("SC_CLK_TCK")

        def cpu_seconds():
            with open("/proc/%d/stat" % d.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime

        time.sleep(1.0)  # the emulator, if any, has started
        c0, t0 = cpu_seconds(), time.monotonic()
        time.sleep(4.0)
        share = (cpu_seconds() - c0) / (time.monotonic() - t0)
        print("CPU while the serial device is missing: %.1f %% of a core" % (100 * share))
        self.assertTrue(d.running())
        self.assertLess(share, 0.05)


if __name__ == "__main__":
    unittest.main()
