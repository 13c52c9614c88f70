#!/usr/bin/env python3
"""Relay benchmark: the real daemon on loopback and a pseudo-terminal, against a plain byte relay.

For 38-byte frames (78 bytes of text with CR LF) it measures, in one run:
  - phone -> aircraft and aircraft -> phone through the daemon: one-way latency of single frames
    (median, p99, and what the relay adds over a direct connection), throughput of bursts
    (frames per second, frames lost), and the CPU time the relaying process spends per 10,000
    frames in both (summed over its threads from /proc/<pid>/task/*/schedstat);
  - the same traffic through socat relaying between two TCP ports (the baseline), and the
    latency of a direct connection (no relay at all) to show what the relays add;
  - the serial side: a stream of frames from the MCU at the full rate of a 115200-baud line
    (11520 bytes/s) to the phone, counting frames lost, and the daemon's CPU time per 10,000
    frames beside that of the smallest single-threaded program doing the same work
    (bench_serial_reader.c, built here with cc), fed the same frames at the same moments; then
    once more with both confined to one core, as on the module's one MIPS core: spread over
    several cores, each hand-off between the daemon's two serial threads may wake another core,
    which costs more than the hand-off itself;
  - with --qemu-mips, the TCP part once more with the MIPS build of the daemon under qemu-mips:
    the CPU time per frame there is the nearest figure to the module's own;
  - loss figures with random payloads (rovendale_streams): in every direction a frame can take,
    in bursts and in single writes, frames lost, corrupt and out of order; and a phone, then an
    aircraft, that stops reading for 2 s while frames flow to it as fast as the daemon takes
    them, with a stream on the other links meanwhile. The target is 0 lost and 0 corrupt on
    every line; a stalled reader's losses are whole frames dropped for the queue's bound.

Usage: bench_relay.py [--daemon PATH] [--samples N] [--frames N] [--serial-seconds S]
                      [--loss-frames N] [--stall-frames N] [--no-loss]
                      [--qemu-mips PATH] [--qemu-frames N]
Needs socat and cc (qemu-mips for --qemu-mips). Run the daemon from an optimised build (the
default preset; --qemu-mips takes the mips preset's daemon); never run by ctest.
"""

import glob
import os
import pty
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rovendale_rig as rig  # noqa: E402
import rovendale_streams as streams  # noqa: E402

FRAME_SIZE = 38
HERE = os.path.dirname(os.path.abspath(__file__))
QEMU_MIPS = "qemu-mips -L /usr/mips-linux-gnu"


def cpu_ns(pid):
    """CPU time (ns) that the process has spent so far, summed over its threads."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


class CpuMeter:
    """CPU time of a process between start() and stop(), in ms per 10,000 frames."""

    def __init__(self, pid):
        self.pid = pid
        self.begin = 0

    def start(self):
        self.begin = cpu_ns(self.pid)

    def per_10k(self, frames):
        used = cpu_ns(self.pid) - self.begin
        return used / 1e6 * 10000.0 / frames if frames else float("nan")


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


def latency(sender, receiver, route, samples, pid=None):
    """One-way times (µs) of single frames from sender to receiver, one frame in flight; with
    the relay's pid also its CPU time per 10,000 of these frames (ms)."""
    reader = LineReader(receiver)
    times = []
    meter = CpuMeter(pid) if pid else None
    for k in range(samples + 50):
        if k == 50 and meter:
            meter.start()
        text = rig.to_text(bench_frame(route, k))
        t0 = time.perf_counter_ns()
        sender.sendall(text)
        line = reader.read_line()
        t1 = time.perf_counter_ns()
        if line != text[:-1]:
            raise RuntimeError("unexpected line %r" % line)
        if k >= 50:  # the first ones warm up caches and connections
            times.append((t1 - t0) / 1000.0)
    if pid:
        return times, meter.per_10k(samples)
    return times


def throughput(sender, receiver, route, count, pid):
    """Sends count frames as fast as the connection takes them; returns (frames/s, received,
    the relay's CPU time per 10,000 frames in ms)."""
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
    meter = CpuMeter(pid)
    meter.start()
    start = time.perf_counter()
    chunk = 78 * 400
    for off in range(0, len(frames), chunk):
        sender.sendall(frames[off:off + chunk])
    done.wait(120)
    cpu = meter.per_10k(received[0])
    receiver.settimeout(None)
    elapsed = (last[0] or time.perf_counter()) - start
    return received[0] / elapsed if elapsed > 0 else 0.0, received[0], cpu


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

    def __init__(self, binary, emulator=""):
        self.mcu_master, self.mcu_slave = pty.openpty()
        tty.setraw(self.mcu_slave)
        self.air_listener = listener()
        self.phone_port = rig.free_port()
        args = ["-s", os.ttyname(self.mcu_slave), "-p", self.phone_port, "-i", "127.0.0.1",
                "-a", self.air_listener.getsockname()[1]]
        self.daemon = rig.Daemon(args, binary=binary, emulator=emulator)
        self.daemon.start(timeout=30)
        self.mcu_out = threading.Thread(target=self._drain_mcu, daemon=True)
        self.stop = False
        self.mcu_out.start()
        self.air_listener.settimeout(30)
        self.air, _ = self.air_listener.accept()
        self.air.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.phone = connect(self.phone_port, timeout=30)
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


class SerialReader:
    """bench_serial_reader.c on a pseudo-terminal of its own, writing to a socket of ours."""

    def __init__(self, workdir):
        exe = os.path.join(workdir, "bench_serial_reader")
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", exe,
                        os.path.join(HERE, "bench_serial_reader.c")], check=True)
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        lst = listener()
        self.proc = subprocess.Popen([exe, os.ttyname(self.slave), str(lst.getsockname()[1])])
        lst.settimeout(10)
        self.sock, _ = lst.accept()
        lst.close()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.sock.close()
        for fd in (self.master, self.slave):
            os.close(fd)


def count_lines(sock, count, got):
    sock.settimeout(3.0)
    try:
        while got[0] < count:
            data = sock.recv(65536)
            if not data:
                break
            got[0] += data.count(b"\n")
    except socket.timeout:
        pass
    sock.settimeout(None)


def confine(pids, cpus):
    """Every thread of the processes pids may run only on cpus."""
    for pid in pids:
        for task in os.listdir("/proc/%d/task" % pid):
            os.sched_setaffinity(int(task), cpus)


def serial_stream(dut, reader, seconds):
    """MCU -> phone at 11520 bytes/s (115200 baud, 8N1), each frame written at the same moment
    to the daemon's pseudo-terminal and to the single-threaded reader's. Returns (sent,
    received by the phone, received from the reader, daemon's and reader's CPU time per 10,000
    frames in ms)."""
    frames_per_s = 11520.0 / FRAME_SIZE
    count = int(frames_per_s * seconds)
    drain(dut.phone)
    got, reader_got = [0], [0]
    threads = [threading.Thread(target=count_lines, args=(dut.phone, count, got), daemon=True),
               threading.Thread(target=count_lines, args=(reader.sock, count, reader_got),
                                daemon=True)]
    for t in threads:
        t.start()
    daemon_cpu, reader_cpu = CpuMeter(dut.daemon.pid), CpuMeter(reader.proc.pid)
    daemon_cpu.start()
    reader_cpu.start()
    start = time.perf_counter()
    for k in range(count):
        due = start + k / frames_per_s
        wait = due - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
        frame = bench_frame(0x6E, k)
        os.write(dut.mcu_master, frame)
        os.write(reader.master, frame)
    for t in threads:
        t.join(30)
    return (count, got[0], reader_got[0], daemon_cpu.per_10k(count), reader_cpu.per_10k(count))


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


class Relayed:
    """Figures of one relay in one direction."""

    def __init__(self, times, single_cpu, rate, received, burst_cpu):
        self.times, self.single_cpu = times, single_cpu
        self.rate, self.received, self.burst_cpu = rate, received, burst_cpu


def relay_figures(relay, pid, samples, frames):
    """Both directions through a relay with .phone and .air: {direction: Relayed}."""
    out = {}
    for name, sender, receiver in (("phone -> aircraft", relay.phone, relay.air),
                                   ("aircraft -> phone", relay.air, relay.phone)):
        times, single_cpu = latency(sender, receiver, 0x61, samples, pid)
        drain(receiver)
        rate, received, burst_cpu = throughput(sender, receiver, 0x61, frames, pid)
        drain(receiver)
        out[name] = Relayed(times, single_cpu, rate, received, burst_cpu)
    return out


def print_relays(direct, rows, frames):
    """The relay table: one row per (relay, direction), what each adds over a direct
    connection, and against the first relay's same direction where a row names one."""
    dmed, dp99 = statistics.median(direct), percentile(direct, 99)
    print("%-30s %9s %6s %9s %9s %9s %9s %9s %7s" % (
        "", "frames/s", "ratio", "received", "+median", "+p99", "CPU/10k", "ratio",
        "CPU/10k"))
    print("%-30s %9s %6s %9s %9s %9s %9s %9s %7s" % (
        "", "(burst)", "", "", "µs", "µs", "burst ms", "", "single"))
    for name, r, base in rows:
        print("%-30s %9.0f %6s %9d %9.1f %9.1f %9.2f %9s %7.2f" % (
            name, r.rate, "%.2f" % (r.rate / base.rate) if base and base.rate else "",
            r.received, statistics.median(r.times) - dmed, percentile(r.times, 99) - dp99,
            r.burst_cpu, "%.1f" % (r.burst_cpu / base.burst_cpu) if base and base.burst_cpu
            else "", r.single_cpu))
    print("(ratio: to socat in the same direction; received of %d frames sent in bursts;\n"
          " +median/+p99: one-way latency of single frames over a direct connection's, median "
          "%.1f µs, p99 %.1f µs;\n CPU/10k: CPU time of the relaying process, all threads, per "
          "10,000 frames relayed, in bursts and single)" % (frames, dmed, dp99))


def main():
    p = rig.OneLineParser(prog="bench_relay.py", description=__doc__.split("\n\n")[0])
    count = rig.positive_int
    p.add_argument("--daemon", default=rig.default_daemon())
    p.add_argument("--samples", type=count, default=3000, help="latency samples per direction")
    p.add_argument("--frames", type=count, default=100000, help="frames per throughput run")
    p.add_argument("--serial-seconds", type=rig.positive_float, default=5.0)
    p.add_argument("--loss-frames", type=count, default=20000,
                   help="random-payload frames per direction and mode")
    p.add_argument("--stall-frames", type=count, default=150000,
                   help="frames offered to a reader that stops for 2 s")
    p.add_argument("--no-loss", action="store_true",
                   help="leave out the random-payload loss table (the slow part)")
    p.add_argument("--qemu-mips", metavar="PATH",
                   help="also run the TCP part with this MIPS daemon under " + QEMU_MIPS)
    p.add_argument("--qemu-frames", type=count, default=20000,
                   help="frames per throughput run and latency samples under qemu-mips")
    opts = p.parse_args()
    for tool in ("socat", "cc") + (("qemu-mips",) if opts.qemu_mips else ()):
        if shutil.which(tool) is None:
            sys.exit("%s is needed (tools/install-deps.sh installs it)" % tool)
    # Both daemons before minutes of measuring, not when their turn comes.
    rig.check_built(opts.daemon)
    if opts.qemu_mips:
        rig.check_built(opts.qemu_mips, "cmake --preset mips && cmake --build build/mips "
                        "--target tessaline_rovendale")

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
    try:
        s_fig = relay_figures(socat, socat.proc.pid, opts.samples, opts.frames)
    finally:
        socat.close()

    workdir = tempfile.mkdtemp(prefix="bench-relay-")
    reader = SerialReader(workdir)
    dut = DaemonUnderTest(opts.daemon)
    try:
        d_fig = relay_figures(dut, dut.daemon.pid, opts.samples, opts.frames)
        serial = [("spread over the machine's cores", serial_stream(dut, reader,
                                                                    opts.serial_seconds))]
        one_core = sorted(os.sched_getaffinity(0))[-1:]
        if len(os.sched_getaffinity(0)) > 1:
            confine([dut.daemon.pid, reader.proc.pid], one_core)
            serial.append(("both on one core (CPU %d), as on the module's one core" % one_core[0],
                           serial_stream(dut, reader, opts.serial_seconds)))
        alive = dut.daemon.running()
    finally:
        dut.close()
        reader.close()
        shutil.rmtree(workdir, ignore_errors=True)

    rows = [("socat, " + d, s_fig[d], None) for d in s_fig]
    rows += [("daemon, " + d, d_fig[d], s_fig[d]) for d in d_fig]
    print("Relay, loopback TCP")
    print_relays(direct, rows, opts.frames)

    for where, (sent, got, reader_got, d_cpu, r_cpu) in serial:
        print("\nSerial: MCU -> phone at 115200 baud for %.0f s, %s: %d frames sent" % (
            opts.serial_seconds, where, sent))
        print("daemon                         received %6d, lost %5d, CPU %7.2f ms per 10,000 "
              "frames" % (got, sent - got, d_cpu))
        print("single-threaded reader (C)     received %6d, lost %5d, CPU %7.2f ms per 10,000 "
              "frames" % (reader_got, sent - reader_got, r_cpu))
        print("daemon / reader CPU: %.2f" % (d_cpu / r_cpu if r_cpu else float("nan")))
    print("daemon still running: %s" % ("yes" if alive else "NO"))

    if opts.qemu_mips:
        q_frames = opts.qemu_frames
        dut = DaemonUnderTest(opts.qemu_mips, emulator=QEMU_MIPS)
        try:
            q_fig = relay_figures(dut, dut.daemon.pid, min(q_frames, opts.samples), q_frames)
            alive = dut.daemon.running()
        finally:
            dut.close()
        print("\nThe MIPS daemon under qemu-mips (%d frames per throughput run), loopback TCP"
              % q_frames)
        print_relays(direct, [("qemu-mips daemon, " + d, q_fig[d], s_fig[d]) for d in q_fig],
                     q_frames)
        print("daemon still running: %s" % ("yes" if alive else "NO"))

    if opts.no_loss:
        return 0
    print("\nRandom payloads, 38-byte frames: %d per direction and mode; a stalled reader is "
          "offered up to %d" % (opts.loss_frames, opts.stall_frames))
    for line in loss_figures(opts.daemon, opts.loss_frames, opts.stall_frames):
        print(line)
    print("(A reader that stops while more flows to it than its connection and the daemon's "
          "64 KiB queue hold\n loses frames whole, the oldest first; corrupt counts lines that "
          "were never sent, such as two\n frames spliced.)")
    return 0


if __name__ == "__main__":
    sys.exit(rig.run_cli("bench_relay.py", main))
