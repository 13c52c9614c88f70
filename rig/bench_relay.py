#!/usr/bin/env python3
"""Relay benchmark: the real daemon on loopback and a pseudo-terminal, against a plain byte relay.

For 38-byte frames (78 bytes of text with CR LF) it measures, in one run:
  - phone -> aircraft and aircraft -> phone through the daemon: one-way latency of single frames
    (median, p99) and throughput (frames per second, frames lost);
  - the same traffic through socat relaying between two TCP ports (the baseline), and the
    latency of a direct connection (no relay at all) to show what the relays add;
  - the serial side: a stream of frames from the MCU at the full rate of a 115200-baud line
    (11520 bytes/s) to the phone, counting frames lost;
  - loss figures with random payloads (rovendale_streams): in every direction a frame can take,
    in bursts and in single writes, frames lost, corrupt and out of order; and a phone, then an
    aircraft, that stops reading for 2 s while frames flow to it as fast as the daemon takes
    them, with a stream on the other links meanwhile. The target is 0 lost and 0 corrupt on
    every line; a stalled reader's losses are whole frames dropped for the queue's bound.

Usage: bench_relay.py [--daemon PATH] [--samples N] [--frames N] [--serial-seconds S]
                      [--loss-frames N] [--stall-frames N]
Needs socat. Run the daemon from an optimised build (the default preset); never run by ctest.
"""

import argparse
import os
import pty
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rovendale_rig as rig  # noqa: E402
import rovendale_streams as streams  # noqa: E402

FRAME_SIZE = 38


def bench_frame(route, seq):
    """A 38-byte frame whose payload carries a sequence number; no marker bytes inside."""
    payload = bytearray(32)
    payload[0] = 0x00
    payload[1:5] = (seq & 0x0FFFFFFF).to_bytes(4, "big")
    for k in range(5, 32):
        payload[k] = 0x10 + k
    frame = rig.build_frame(route, 0x10, bytes(payload))
    assert len(frame) == FRAME_SIZE
    return frame


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(5)
    return s


def connect(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class LineReader:
    """Reads CR LF lines from a socket, keeping what is left over between calls."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line


def percentile(values, p):
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def latency(sender, receiver, route, samples):
    """One-way times (µs) of single frames from sender to receiver, one frame in flight."""
    reader = LineReader(receiver)
    times = []
    for k in range(samples + 50):
        text = rig.to_text(bench_frame(route, k))
        t0 = time.perf_counter_ns()
        sender.sendall(text)
        line = reader.read_line()
        t1 = time.perf_counter_ns()
        if line != text[:-1]:
            raise RuntimeError("unexpected line %r" % line)
        if k >= 50:  # the first ones warm up caches and connections
            times.append((t1 - t0) / 1000.0)
    return times


def throughput(sender, receiver, route, count):
    """Sends count frames as fast as the connection takes them; returns (frames/s, received)."""
    frames = b"".join(rig.to_text(bench_frame(route, k)) for k in range(count))
    received = [0]
    done = threading.Event()
    last = [0.0]

    def read_all():
        receiver.settimeout(2.0)
        lines = 0
        try:
            while lines < count:
                data = receiver.recv(262144)
                if not data:
                    break
                lines += data.count(b"\n")
                last[0] = time.perf_counter()
        except socket.timeout:
            pass  # frames were lost; count what came
        received[0] = lines
        done.set()

    t = threading.Thread(target=read_all, daemon=True)
    t.start()
    start = time.perf_counter()
    chunk = 78 * 400
    for off in range(0, len(frames), chunk):
        sender.sendall(frames[off:off + chunk])
    done.wait(60)
    receiver.settimeout(None)
    elapsed = (last[0] or time.perf_counter()) - start
    return received[0] / elapsed if elapsed > 0 else 0.0, received[0]


def summary(name, times):
    return "%-34s median %7.1f µs   p99 %7.1f µs" % (name, statistics.median(times),
                                                   percentile(times, 99))


def drain(sock, quiet=0.3):
    sock.settimeout(quiet)
    try:
        while sock.recv(262144):
            pass
    except (socket.timeout, OSError):
        pass
    sock.settimeout(None)


class DaemonUnderTest:
    """The daemon with a pty MCU, our aircraft server and one phone connection."""

    def __init__(self, binary):
        self.mcu_master, self.mcu_slave = pty.openpty()
        tty.setraw(self.mcu_slave)
        self.air_listener = listener()
        self.phone_port = rig.free_port()
        args = ["-s", os.ttyname(self.mcu_slave), "-p", self.phone_port, "-i", "127.0.0.1",
                "-a", self.air_listener.getsockname()[1]]
        self.daemon = rig.Daemon(args, binary=binary)
        self.daemon.start()
        self.mcu_out = threading.Thread(target=self._drain_mcu, daemon=True)
        self.stop = False
        self.mcu_out.start()
        self.air_listener.settimeout(15)
        self.air, _ = self.air_listener.accept()
        self.air.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.phone = connect(self.phone_port)
        # The phone is served once a version query is answered; the aircraft link reads once
        # a frame from it reaches the phone (the daemon pauses a second after connecting).
        query = rig.to_text(rig.build_frame(0x6E, 0x06, b"\x01"))
        self.phone.sendall(query)
        LineReader(self.phone).read_line()
        warm = rig.to_text(bench_frame(0x61, 0))
        self.air.sendall(warm)
        LineReader(self.phone).read_line()

    def _drain_mcu(self):
        while not self.stop:
            try:
                os.read(self.mcu_master, 65536)
            except OSError:
                time.sleep(0.05)

    def close(self):
        self.stop = True
        for s in (self.phone, self.air, self.air_listener):
            s.close()
        self.daemon.cleanup()
        for fd in (self.mcu_master, self.mcu_slave):
            os.close(fd)


class SocatUnderTest:
    """socat relaying between a "phone" port and our "aircraft" server."""

    def __init__(self):
        self.air_listener = listener()
        port = rig.free_port()
        self.proc = subprocess.Popen(
            ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,nodelay" % port,
             "TCP:127.0.0.1:%d,nodelay" % self.air_listener.getsockname()[1]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.phone = connect(port)
        self.air_listener.settimeout(15)
        self.air, _ = self.air_listener.accept()
        self.air.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        for s in (self.phone, self.air, self.air_listener):
            s.close()
        self.proc.kill()
        self.proc.wait()


def serial_stream(dut, seconds):
    """MCU -> phone at 11520 bytes/s (115200 baud, 8N1); returns (sent, received)."""
    frames_per_s = 11520.0 / FRAME_SIZE
    count = int(frames_per_s * seconds)
    drain(dut.phone)
    received = [0]

    def read_all():
        dut.phone.settimeout(3.0)
        try:
            while received[0] < count:
                data = dut.phone.recv(65536)
                if not data:
                    break
                received[0] += data.count(b"\n")
        except socket.timeout:
            pass
        dut.phone.settimeout(None)

    t = threading.Thread(target=read_all, daemon=True)
    t.start()
    start = time.perf_counter()
    for k in range(count):
        due = start + k / frames_per_s
        wait = due - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
        os.write(dut.mcu_master, bench_frame(0x6E, k))
    t.join(30)
    return count, received[0]


def loss_figures(binary, count, stall_count):
    """The lines of the loss table: random-payload streams, then the stalled readers."""
    lines = []
    with streams.StreamRig(binary=binary) as s:
        for (src, dst), (route, ftype) in streams.DIRECTIONS.items():
            for mode in ("bursts", "single"):
                frames = streams.random_frames(route, ftype, count, seed=src + dst + mode)
                name = "%s -> %s, %s" % (streams.NAMES[src], streams.NAMES[dst],
                                         "bursts" if mode == "bursts" else "single writes")
                lines.append(s.run(src, dst, frames, mode).line(name))
    for stalled, src, other in (("phone", "air", ("mcu", "air")),
                                ("air", "phone", ("mcu", "phone"))):
        with streams.StreamRig(binary=binary) as s:
            route, ftype = streams.DIRECTIONS[(src, stalled)]
            frames = streams.random_frames(route, ftype, stall_count, seed="stall" + stalled)
            o_route, o_type = streams.DIRECTIONS[other]
            others = streams.random_frames(o_route, o_type, count, seed="other" + stalled)
            result, _, side = s.run_stalled(src, stalled, frames, 2.0,
                                            (other[0], other[1], others))
            lines.append(result.line("%s stops reading 2 s (%s -> %s)" % (
                streams.NAMES[stalled], streams.NAMES[src], streams.NAMES[stalled])))
            lines.append(side.line("  meanwhile %s -> %s" % (streams.NAMES[other[0]],
                                                           streams.NAMES[other[1]])))
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--daemon", default=rig.default_daemon())
    p.add_argument("--samples", type=int, default=3000, help="latency samples per direction")
    p.add_argument("--frames", type=int, default=100000, help="frames per throughput run")
    p.add_argument("--serial-seconds", type=float, default=5.0)
    p.add_argument("--loss-frames", type=int, default=20000,
                   help="random-payload frames per direction and mode")
    p.add_argument("--stall-frames", type=int, default=150000,
                   help="frames offered to a reader that stops for 2 s")
    opts = p.parse_args()
    if shutil.which("socat") is None:
        sys.exit("socat is needed (tools/install-deps.sh installs it)")

    print("38-byte frames (78 text bytes), loopback TCP; %d latency samples, %d frames per "
          "throughput run\n" % (opts.samples, opts.frames))

    # Direct connection: what any relay adds is measured against this.
    lst = listener()
    a = connect(lst.getsockname()[1])
    b, _ = lst.accept()
    b.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    direct = latency(a, b, 0x61, opts.samples)
    for s in (a, b, lst):
        s.close()

    socat = SocatUnderTest()
    s_up = latency(socat.phone, socat.air, 0x61, opts.samples)
    s_down = latency(socat.air, socat.phone, 0x61, opts.samples)
    s_up_rate, s_up_n = throughput(socat.phone, socat.air, 0x61, opts.frames)
    s_down_rate, s_down_n = throughput(socat.air, socat.phone, 0x61, opts.frames)
    socat.close()

    dut = DaemonUnderTest(opts.daemon)
    try:
        d_up = latency(dut.phone, dut.air, 0x61, opts.samples)
        d_down = latency(dut.air, dut.phone, 0x61, opts.samples)
        d_up_rate, d_up_n = throughput(dut.phone, dut.air, 0x61, opts.frames)
        drain(dut.air)
        d_down_rate, d_down_n = throughput(dut.air, dut.phone, 0x61, opts.frames)
        serial_sent, serial_got = serial_stream(dut, opts.serial_seconds)
        alive = dut.daemon.running()
    finally:
        dut.close()

    print("One-way latency of a single frame")
    print(summary("direct (no relay)", direct))
    print(summary("socat, phone -> aircraft", s_up))
    print(summary("socat, aircraft -> phone", s_down))
    print(summary("daemon, phone -> aircraft", d_up))
    print(summary("daemon, aircraft -> phone", d_down))
    for name, times in (("phone -> aircraft", d_up), ("aircraft -> phone", d_down)):
        print("daemon adds over direct, %-17s median %7.1f µs   p99 %7.1f µs" % (
            name + ":", statistics.median(times) - statistics.median(direct),
            percentile(times, 99) - percentile(direct, 99)))
    print("\nThroughput (frames per second; frames received of %d sent)" % opts.frames)
    print("socat,  phone -> aircraft  %9.0f /s  (%d)" % (s_up_rate, s_up_n))
    print("socat,  aircraft -> phone  %9.0f /s  (%d)" % (s_down_rate, s_down_n))
    print("daemon, phone -> aircraft  %9.0f /s  (%d)   %.0f%% of socat" % (
        d_up_rate, d_up_n, 100.0 * d_up_rate / s_up_rate if s_up_rate else 0))
    print("daemon, aircraft -> phone  %9.0f /s  (%d)   %.0f%% of socat" % (
        d_down_rate, d_down_n, 100.0 * d_down_rate / s_down_rate if s_down_rate else 0))
    print("\nSerial: MCU -> phone at 115200 baud for %.0f s: %d frames sent, %d received, %d lost"
          % (opts.serial_seconds, serial_sent, serial_got, serial_sent - serial_got))
    print("daemon still running: %s" % ("yes" if alive else "NO"))

    print("\nRandom payloads, 38-byte frames: %d per direction and mode; a stalled reader is "
          "offered up to %d" % (opts.loss_frames, opts.stall_frames))
    for line in loss_figures(opts.daemon, opts.loss_frames, opts.stall_frames):
        print(line)
    print("(A reader that stops while more flows to it than its connection and the daemon's "
          "64 KiB queue hold\n loses frames whole, the oldest first; corrupt counts lines that "
          "were never sent, such as two\n frames spliced.)")


if __name__ == "__main__":
    sys.exit(rig.run_cli("bench_relay.py", main))
