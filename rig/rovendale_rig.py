#!/usr/bin/env python3
"""Simulation rig for tessaline_rovendale.

Runs the daemon with simulated peers on this machine:
  - the controller's MCU on a pseudo-terminal (the daemon's -s), binary frames;
  - the phone: a TCP client to the daemon's phone port (-p) on loopback, hex text lines;
  - the aircraft: a TCP server on loopback (the daemon's -i 127.0.0.1 -a <port>), hex text lines.
The daemon runs in a private mount namespace with its own /tmp (a tmpfs) and with the platform
tool stand-ins (standins/bin) first on PATH; their state lives in a directory outside /tmp.

Importable (tests and scripts):
    import rovendale_rig as rig
    with rig.Rig(debug=True) as r:
        r.mcu.wait_frames(3)
        r.phone.connect()
        r.phone.send_frame(rig.build_frame(0x61, 0x10, b"\\x00"))
        r.air.wait_frames(1)
        print(r.report())

Command line:
    rovendale_rig.py demo                 the daemon on the simulated MCU line
    rovendale_rig.py run STEP...          scripted: send frames from peers, show what each got
    rovendale_rig.py --help

Environment:
    ROVENDALE_DAEMON    daemon binary (default build/default/daemon/tessaline_rovendale)
    ROVENDALE_EMULATOR  command prefix for the binary, e.g. "qemu-mips -L /usr/mips-linux-gnu"
"""

import argparse
import os
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDINS_BIN = os.path.join(ROOT, "standins", "bin")
DEFAULT_DAEMON = os.path.join(ROOT, "build", "default", "daemon", "tessaline_rovendale")

FRAME_START = 0xB5
FRAME_END = 0xAA
ROUTE_LOCAL = 0x6E

# --------------------------------------------------------------------------------------------
# Frames


def checksum(frame):
    """Running sum of running sums over bytes 2 .. n-3, 8 bits wide."""
    a = b = 0
    for x in frame[2:len(frame) - 2]:
        a = (a + x) & 0xFF
        b = (b + a) & 0xFF
    return b


def build_frame(route, ftype, payload=b""):
    """A whole frame: B5 route length type payload checksum AA, with its checksum."""
    payload = bytes(payload)
    frame = bytearray([FRAME_START, route & 0xFF, (len(payload) + 4) & 0xFF, ftype & 0xFF])
    frame += payload
    frame += b"\x00\xAA"
    frame[-2] = checksum(frame)
    return bytes(frame)


def command_frame(ftype):
    """The 7-byte command frame the daemon sends to the MCU."""
    return build_frame(ROUTE_LOCAL, ftype, b"\x00")


def value_frame(ftype, value):
    return build_frame(ROUTE_LOCAL, ftype, bytes([0, value & 0xFF]))


def to_text(frame):
    """Text form: uppercase hex digits and CR LF."""
    return bytes(frame).hex().upper().encode() + b"\r\n"


def from_text(line):
    """Bytes of a text line (CR LF and surrounding blanks removed); None if it is not hex."""
    text = line.strip()
    if isinstance(text, bytes):
        text = text.decode("ascii", "replace")
    try:
        return bytes.fromhex(text)
    except ValueError:
        return None


def hexbytes(data):
    return " ".join("%02X" % x for x in data)


def describe(frame):
    """One line: the bytes, then route, type, payload and whether the checksum holds."""
    if frame is None:
        return "(not hex)"
    if len(frame) < 6 or frame[0] != FRAME_START:
        return "%s | not a frame" % hexbytes(frame)
    route = frame[1]
    route_text = "'%s'" % chr(route) if 0x20 < route < 0x7F else "   "
    ok = frame[-2] == checksum(frame) and frame[-1] == FRAME_END and frame[2] == len(frame) - 2
    payload = frame[4:-2]
    return "%s | route 0x%02X %s type 0x%02X payload [%s] | %s" % (
        hexbytes(frame), route, route_text, frame[3], hexbytes(payload),
        "checksum ok" if ok else "checksum BAD" if frame[-2] != checksum(frame) else "malformed")


def parse_step_frame(text):
    """A frame from the command line: "B56E05E000CFAA" (as is), or "ROUTE,TYPE[,PAYLOAD]" with
    hex numbers, e.g. "61,10,0001" (checksum computed), or "n,D2,0032" with a route letter."""
    if "," in text:
        parts = text.split(",")
        route = ord(parts[0]) if len(parts[0]) == 1 and not parts[0].isdigit() else int(parts[0], 16)
        payload = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        return build_frame(route, int(parts[1], 16), payload)
    return bytes.fromhex(text)


# --------------------------------------------------------------------------------------------
# Peers


class Received:
    """What a peer has received: raw bytes and the frames cut out of them, with arrival times."""

    def __init__(self):
        self.cond = threading.Condition()
        self.raw = bytearray()
        self.frames = []  # (time, frame bytes or None, read number)
        self.reads = 0

    def snapshot(self):
        with self.cond:
            return list(self.frames)

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.frames):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


class _Peer:
    name = "peer"

    def __init__(self):
        self.received = Received()
        self._stop = threading.Event()
        self._threads = []

    @property
    def frames(self):
        return [f for (_, f, _) in self.received.snapshot()]

    def wait_frames(self, count, timeout=10.0):
        """Waits until at least count frames have arrived; returns them (all so far)."""
        self.received.wait(lambda fs: len(fs) >= count, timeout)
        return self.frames

    def wait_for_frame(self, predicate, timeout=10.0):
        """Waits for a frame that satisfies predicate(frame bytes); returns it or None."""
        found = []

        def check(fs):
            for (_, f, _) in fs:
                if f is not None and predicate(f):
                    found.append(f)
                    return True
            return False

        self.received.wait(check, timeout)
        return found[0] if found else None

    def _start_thread(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=2)


class _TextPeer(_Peer):
    """A TCP peer that speaks hex text lines."""

    def __init__(self):
        super().__init__()
        self.sock = None
        self._lock = threading.Lock()

    def _reader(self, sock):
        buf = b""
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([sock], [], [], 0.2)
                if not r:
                    continue
                data = sock.recv(4096)
            except OSError:
                break
            if not data:
                break
            now = time.monotonic()
            with self.received.cond:
                self.received.reads += 1
                self.received.raw += data
                buf += data
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    self.received.frames.append((now, from_text(line), self.received.reads))
                self.received.cond.notify_all()

    def send_text(self, data):
        with self._lock:
            if self.sock is None:
                raise RuntimeError("%s is not connected" % self.name)
            self.sock.sendall(data)

    def send_frame(self, frame):
        self.send_text(to_text(frame))

    def close(self):
        super().close()
        with self._lock:
            if self.sock is not None:
                self.sock.close()
                self.sock = None


class PhonePeer(_TextPeer):
    """The phone: a TCP client of the daemon's phone server."""

    name = "phone"

    def __init__(self, port, host="127.0.0.1"):
        super().__init__()
        self.host, self.port = host, port

    def connect(self, timeout=10.0):
        """Connects, retrying until the daemon listens; returns True when connected."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                s = socket.create_connection((self.host, self.port), timeout=2)
                s.settimeout(None)
                with self._lock:
                    self.sock = s
                self._start_thread(self._reader, s)
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def disconnect(self):
        with self._lock:
            if self.sock is not None:
                self.sock.close()
                self.sock = None


class AircraftPeer(_TextPeer):
    """The aircraft: a TCP server on loopback that the daemon connects to."""

    name = "aircraft"

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(5)
        self.host, self.port = self.listener.getsockname()
        self.connections = 0
        self._connected = threading.Condition()
        self._start_thread(self._acceptor)

    def _acceptor(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.listener], [], [], 0.2)
            if not r:
                continue
            try:
                s, _ = self.listener.accept()
            except OSError:
                continue
            with self._lock:
                if self.sock is not None:
                    self.sock.close()
                self.sock = s
            with self._connected:
                self.connections += 1
                self._connected.notify_all()
            self._start_thread(self._reader, s)

    def wait_connected(self, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._connected:
            while self.connections < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._connected.wait(left)
            return True

    def drop_connection(self):
        """Closes the current connection, as an aircraft that goes away."""
        with self._lock:
            if self.sock is not None:
                self.sock.close()
                self.sock = None

    def close(self):
        super().close()
        self.listener.close()


class McuPeer(_Peer):
    """The controller's MCU on a pseudo-terminal; the daemon opens the slave by its path."""

    name = "mcu"

    def __init__(self):
        super().__init__()
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self._start_thread(self._reader)

    def _reader(self):
        buf = bytearray()
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([self.master], [], [], 0.2)
                if not r:
                    continue
                data = os.read(self.master, 4096)
            except OSError:
                # No process has the slave open at the moment; try again shortly.
                time.sleep(0.05)
                continue
            if not data:
                continue
            now = time.monotonic()
            with self.received.cond:
                self.received.reads += 1
                self.received.raw += data
                buf += data
                # Frames from the daemon are whole; cut them by start byte and length byte.
                while True:
                    start = buf.find(bytes([FRAME_START]))
                    if start < 0:
                        buf.clear()
                        break
                    del buf[:start]
                    if len(buf) < 3 or len(buf) < buf[2] + 2:
                        break
                    n = buf[2] + 2
                    self.received.frames.append((now, bytes(buf[:n]), self.received.reads))
                    del buf[:n]
                self.received.cond.notify_all()

    def send(self, data):
        os.write(self.master, bytes(data))

    send_frame = send

    def close(self):
        super().close()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


# --------------------------------------------------------------------------------------------
# The daemon


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """The daemon binary run in a private mount namespace with a tmpfs on /tmp.

    Its standard output and error are collected line by line (`stdout`, `stderr`)."""

    def __init__(self, args, binary=None, emulator=None, state_dir=None, private_tmp=True,
                 env=None):
        self.binary = binary or os.environ.get("ROVENDALE_DAEMON") or DEFAULT_DAEMON
        if emulator is None:
            emulator = os.environ.get("ROVENDALE_EMULATOR", "")
        self.emulator = shlex.split(emulator) if isinstance(emulator, str) else list(emulator)
        self.args = [str(a) for a in args]
        self.own_state_dir = state_dir is None
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="rovendale-rig-", dir="/var/tmp")
        self.private_tmp = private_tmp
        self.extra_env = dict(env or {})
        self.proc = None
        self.pid = None
        self.stdout = []
        self.stderr = []
        self._cond = threading.Condition()
        self._threads = []

    def start(self, timeout=10.0):
        if not os.path.exists(self.binary):
            raise FileNotFoundError("daemon binary %s not built" % self.binary)
        # A restart of the module keeps committed configuration and drops staged changes.
        shutil.rmtree(os.path.join(self.state_dir, "uci", "staged"), ignore_errors=True)
        pidfile = os.path.join(self.state_dir, "daemon.pid")
        if os.path.exists(pidfile):
            os.remove(pidfile)
        env = dict(os.environ)
        env["PATH"] = STANDINS_BIN + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["STANDIN_STATE_DIR"] = self.state_dir
        env["RIG_PIDFILE"] = pidfile
        env.update(self.extra_env)
        cmd = self.emulator + [self.binary] + self.args
        script = 'echo $$ > "$RIG_PIDFILE" && exec "$@"'
        if self.private_tmp:
            script = "mount -t tmpfs tmpfs /tmp && " + script
            ns = ["unshare", "--mount", "--fork", "--propagation", "private"]
            if os.geteuid() != 0:
                ns[1:1] = ["--user", "--map-root-user"]
            cmd = ns + ["sh", "-c", script, "sh"] + cmd
        else:
            cmd = ["sh", "-c", script, "sh"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        for stream, lines in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr)):
            t = threading.Thread(target=self._collect, args=(stream, lines), daemon=True)
            t.start()
            self._threads.append(t)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(pidfile) as f:
                    text = f.read().strip()
                if text:
                    self.pid = int(text)
                    return self
            except (OSError, ValueError):
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("daemon wrapper ended with %s: %s" %
                                   (self.proc.returncode, "".join(self.stderr)))
            time.sleep(0.02)
        raise RuntimeError("daemon did not start")

    def _collect(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._cond:
                lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=10.0, stream="stdout"):
        """Waits for an output line matching the regular expression; returns the match."""
        lines = self.stdout if stream == "stdout" else self.stderr
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.2))

    def count_lines(self, pattern, stream="stdout"):
        rx = re.compile(pattern)
        with self._cond:
            return sum(1 for line in (self.stdout if stream == "stdout" else self.stderr)
                       if rx.search(line))

    def output(self):
        with self._cond:
            return "".join(self.stdout)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the process to end; returns its exit status (None on timeout). Its output
        pipes are closed once it has ended."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._close_pipes()
        return code

    def _close_pipes(self):
        """Closes the output pipes of the ended process once their collectors have read them to
        the end. A pipe that something the daemon started still holds open is left to its
        collector (closing it under a blocked read would wait for that read)."""
        for t, stream in zip(self._threads, (self.proc.stdout, self.proc.stderr)):
            t.join(timeout=2)
            if not t.is_alive():
                stream.close()

    def journal(self):
        """The stand-ins' journal: one argv list per tool call."""
        try:
            with open(os.path.join(self.state_dir, "journal")) as f:
                return [shlex.split(line) for line in f if line.strip()]
        except OSError:
            return []

    def stop(self):
        """Ends the daemon if it still runs, and in every case reaps it and closes its output
        pipes (also when it has ended by itself), so that nothing is left open."""
        if self.proc is None:
            return
        if self.running():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
            if self.wait(timeout=10) is not None:
                return
            self.proc.kill()
        self.wait(timeout=10)

    def cleanup(self):
        self.stop()
        if self.own_state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)


class Rig:
    """The daemon wired to a simulated MCU, a phone and an aircraft."""

    def __init__(self, debug=True, extra_args=(), binary=None, emulator=None, state_dir=None,
                 phone_port=None, uci=None, start=True):
        self.mcu = McuPeer()
        self.air = AircraftPeer()
        self.phone_port = phone_port or free_port()
        self.phone = PhonePeer(self.phone_port)
        args = ["-s", self.mcu.path, "-p", self.phone_port, "-i", "127.0.0.1", "-a", self.air.port]
        if debug:
            args.insert(0, "-d")
        args += list(extra_args)
        self.daemon = Daemon(args, binary=binary, emulator=emulator, state_dir=state_dir)
        for key, value in (uci or {}).items():
            self.uci_commit(key, value)
        if start:
            self.daemon.start()

    def uci_commit(self, key, value):
        """Stores a committed configuration value (as if it had been set on the module)."""
        env = dict(os.environ, STANDIN_STATE_DIR=self.daemon.state_dir)
        uci = os.path.join(STANDINS_BIN, "uci")
        subprocess.run([uci, "set", "%s=%s" % (key, value)], env=env, check=True)
        subprocess.run([uci, "commit", key.split(".")[0]], env=env, check=True)

    def peers(self):
        return (self.mcu, self.phone, self.air)

    def report(self):
        out = []
        for peer in self.peers():
            frames = peer.received.snapshot()
            out.append("%s received %d frame(s)" % (peer.name, len(frames)))
            for (_, f, _) in frames:
                out.append("  " + describe(f))
        return "\n".join(out)

    def close(self):
        self.daemon.cleanup()
        for peer in self.peers():
            peer.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --------------------------------------------------------------------------------------------
# Command line


def _print_log(daemon, pattern=None, indent="  "):
    for line in daemon.stdout:
        if pattern is None or re.search(pattern, line):
            print(indent + line.rstrip("\n"))


def cmd_demo(opts):
    print("Starting tessaline_rovendale on a simulated MCU line (debug log on)...")
    with Rig(debug=True, binary=opts.daemon, emulator=opts.emulator) as r:
        frames = r.mcu.wait_frames(3, timeout=opts.timeout)
        print("\n1. At start the daemon sends the start command to the MCU three times:")
        snap = r.mcu.received.snapshot()
        t0 = snap[0][0] if snap else 0
        for (t, f, _) in snap[:3]:
            print("  +%4.0f ms  mcu <- %s" % ((t - t0) * 1000, describe(f)))
        if len(frames) < 3:
            print("  (only %d frames arrived)" % len(frames))

        phone = r.phone.connect(timeout=3)
        print("\n   The phone %s." % ("is connected to the daemon's phone port" if phone
                                     else "link is not served by this build"))

        print("\n2. The MCU sends frames; the serial reassembly cuts them out of the byte stream:")
        steps = [
            ("a status frame in one write", build_frame(0x6E, 0x10, b"\x00\x01")),
            ("a frame split over two writes", build_frame(0x62, 0xA3, b"\x00\x05\x06")),
            ("noise, then a frame", b"\x01\x02\x03" + build_frame(0xBF, 0x20, b"\x00")),
        ]
        for label, data in steps:
            print("  mcu -> %-30s %s" % (label + ":", hexbytes(data)))
            if "split" in label:
                r.mcu.send(data[:4])
                time.sleep(0.3)
                r.mcu.send(data[4:])
            else:
                r.mcu.send(data)
            time.sleep(0.5)
        r.daemon.wait_line(r"read uart \d+ bytes.*\n", timeout=opts.timeout)
        time.sleep(0.5)
        print("\n3. The daemon's log of the serial side:")
        _print_log(r.daemon, r"uart|handle_uart_msg|main\(\)")

        if phone:
            import relay_demo  # the relay between phone, aircraft and MCU
            relay_demo.run(r, timeout=opts.timeout)

        print("\n4. What every peer received:")
        print(r.report())


def cmd_run(opts):
    with Rig(debug=opts.debug, binary=opts.daemon, emulator=opts.emulator,
             extra_args=opts.daemon_arg or ()) as r:
        r.mcu.wait_frames(3, timeout=opts.timeout)
        for step in opts.steps:
            kind, _, arg = step.partition(":")
            if kind == "sleep":
                time.sleep(float(arg))
            elif kind == "connect":
                peer = arg or "phone"
                if peer == "phone":
                    ok = r.phone.connect(timeout=opts.timeout)
                    print("phone connect: %s" % ("ok" if ok else "FAILED"))
                elif peer in ("air", "aircraft"):
                    ok = r.air.wait_connected(timeout=opts.timeout)
                    print("aircraft connected: %s" % ("yes" if ok else "NO"))
            elif kind in ("mcu", "phone", "air", "aircraft"):
                peer = {"mcu": r.mcu, "phone": r.phone, "air": r.air, "aircraft": r.air}[kind]
                raw = arg.startswith("raw:")
                data = bytes.fromhex(arg[4:]) if raw else parse_step_frame(arg)
                if peer is r.phone and peer.sock is None:
                    r.phone.connect(timeout=opts.timeout)
                if peer is r.air and peer.sock is None:
                    r.air.wait_connected(timeout=opts.timeout)
                if peer is r.mcu:
                    peer.send(data)
                elif raw:
                    peer.send_text(data)
                else:
                    peer.send_frame(data)
                print("%s -> %s" % (kind, hexbytes(data) if raw else describe(data)))
            else:
                raise SystemExit("unknown step %r" % step)
        time.sleep(opts.settle)
        print(r.report())
        if opts.log:
            print("daemon log:")
            _print_log(r.daemon)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--daemon", help="daemon binary (env ROVENDALE_DAEMON)")
    p.add_argument("--emulator", help="command prefix, e.g. 'qemu-mips -L /usr/mips-linux-gnu' "
                   "(env ROVENDALE_EMULATOR)")
    p.add_argument("--timeout", type=float, default=10.0)
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("demo", help="the daemon on the simulated MCU line")
    run = sub.add_parser("run", help="send frames from peers and show what every peer received",
                         description="Steps, in order: PEER:FRAME sends a frame from mcu, phone "
                         "or air (FRAME as hex bytes like B56E05E000CFAA, or ROUTE,TYPE[,PAYLOAD] "
                         "like n,D2,0032 with the checksum computed); PEER:raw:HEX sends bytes "
                         "as they are; connect:phone, connect:air; sleep:SECONDS.")
    run.add_argument("steps", nargs="*")
    run.add_argument("--debug", action="store_true", help="run the daemon with -d")
    run.add_argument("--log", action="store_true", help="print the daemon's output at the end")
    run.add_argument("--settle", type=float, default=1.0, help="seconds to wait after the steps")
    run.add_argument("--daemon-arg", action="append", help="extra daemon argument (repeatable)")
    opts = p.parse_args(argv)
    if opts.cmd == "demo":
        cmd_demo(opts)
    else:
        cmd_run(opts)


if __name__ == "__main__":
    main()
