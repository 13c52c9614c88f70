#!/usr/bin/env python3
"""Simulation rig for tessaline_rovendale.

Runs the daemon with simulated peers on this machine:
  - the controller's MCU on a pseudo-terminal (the daemon's -s), binary frames;
  - the phone: a TCP client to the daemon's phone port (-p) on loopback, hex text lines;
  - the aircraft: a TCP server on loopback (the daemon's -i 127.0.0.1 -a <port>), hex text lines.
The daemon runs with a private, empty /tmp (rig/private_tmp.sh: a mount namespace with a tmpfs,
into which the daemon binary, this checkout and the state directory are bound when they live
under /tmp) and with the platform tool stand-ins (standins/bin) first on PATH; their state
lives in a directory outside /tmp.

Importable (tests and scripts):
    import rovendale_rig as rig
    with rig.Rig(debug=True) as r:
        r.wait_start_commands()
        r.connect_phone()
        r.phone.send_frame(rig.build_frame(0x61, 0x10, b"\\x00"))
        r.air.wait_frames(1)
        print(r.report())

Command line:
    rovendale_rig.py demo                 the daemon's main job, every expected frame checked
    rovendale_rig.py run STEP...          scripted: send frames from peers, show what each got
    rovendale_rig.py serve                serve a real phone app, print every frame decoded
    rovendale_rig.py --capture FILE ...   also write all traffic of the run to a pcapng file
    rovendale_rig.py --help

Exit status: 0 done, 1 the daemon or a peer failed (one line on standard error says what, with
the daemon's last error output), 2 bad input (one line naming the bad step and what it expects).

Environment:
    ROVENDALE_DAEMON     daemon binary (default $ROVENDALE_BUILD_DIR/daemon/tessaline_rovendale)
    ROVENDALE_BUILD_DIR  build tree (default build/default in this checkout)
    ROVENDALE_EMULATOR   command prefix for the binary, e.g. "qemu-mips -L /usr/mips-linux-gnu"
"""

import argparse
import math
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig_capture import FROM_MCU, TO_MCU, Capture  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDINS_BIN = os.path.join(ROOT, "standins", "bin")
PRIVATE_TMP = os.path.join(ROOT, "rig", "private_tmp.sh")
DEFAULT_DAEMON = os.path.join(ROOT, "build", "default", "daemon", "tessaline_rovendale")

FRAME_START = 0xB5
FRAME_END = 0xAA
ROUTE_LOCAL = 0x6E
ROUTE_B = 0x62
MAX_PAYLOAD = 249  # the checksum is defined for frames up to 255 bytes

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


# The types the daemon knows, by route: the phone's local commands and the module's own frames
# on route 'n', the controller's status frames on route 'b'.
TYPE_NAMES = {
    ROUTE_LOCAL: {
        0x06: "get_fw_version", 0x07: "get_hw_version", 0x21: "set_txpower",
        0xAB: "set_ap_key", 0xAC: "start_upgrade", 0xD0: "set_sta_ssid_key",
        0xD1: "get_ssids", 0xD2: "get_upgrade_progress", 0xD3: "set_wifi_mode",
        0xE0: "start command", 0xE1: "reboot command", 0xE2: "upgrade command",
        0xE4: "command -f", 0xE5: "Wi-Fi LED", 0xE6: "command -n",
    },
    ROUTE_B: {0xA3: "for the phone", 0xA4: "for the phone", 0xA5: "for the phone",
              0xC6: "status", 0xC7: "phone fields"},
}


def type_name(frame):
    return TYPE_NAMES.get(frame[1], {}).get(frame[3]) if len(frame) > 3 else None


def _quoted(data):
    return '"%s"' % data.decode("latin-1").replace('"', '\\"')


def frame_detail(frame):
    """What the payload of a known frame says, or "" (a frame is known by route and type)."""
    route, ftype, n = frame[1], frame[3], len(frame)
    if route == ROUTE_LOCAL:
        body = frame[5:-2]
        if ftype in (0x06, 0x07) and n > 7:
            return "version " + _quoted(body)
        if ftype == 0xD1 and n > 7:
            ap, _, sta = body.partition(b"\x00")
            return "access point %s, station %s" % (_quoted(ap), _quoted(sta))
        if ftype == 0xD0 and b"\x00" in body:
            ssid, _, key = body.partition(b"\x00")
            return "SSID %s, key %s" % (_quoted(ssid), _quoted(key))
        if ftype == 0xAB and n != 8:
            return "password " + _quoted(body)
        if n == 8 and ftype in TYPE_NAMES[ROUTE_LOCAL]:
            return "value %d" % frame[5]
    elif route == ROUTE_B and ftype == 0xC6 and n >= 38:
        lat = int.from_bytes(frame[21:25], "big", signed=True) / 1e7
        lon = int.from_bytes(frame[25:29], "big", signed=True) / 1e7
        return "level %d, latitude %.7f, longitude %.7f, bytes 36-37 %02X %02X" % (
            int.from_bytes(frame[8:10], "big"), lat, lon, frame[36], frame[37])
    return ""


def describe(frame):
    """One line: the bytes, then route, type (with its name), payload, what a known payload
    says, and whether the checksum holds."""
    if frame is None:
        return "(not hex)"
    if len(frame) < 6 or frame[0] != FRAME_START:
        return "%s | not a frame" % hexbytes(frame)
    route = frame[1]
    route_text = "'%s'" % chr(route) if 0x20 < route < 0x7F else "   "
    ok = frame[-2] == checksum(frame) and frame[-1] == FRAME_END and frame[2] == len(frame) - 2
    name = type_name(frame)
    detail = frame_detail(frame) if ok else ""
    return "%s | route 0x%02X %s type 0x%02X%s payload [%s]%s | %s" % (
        hexbytes(frame), route, route_text, frame[3], " (%s)" % name if name else "",
        hexbytes(frame[4:-2]), ", " + detail if detail else "",
        "checksum ok" if ok else "checksum BAD" if frame[-2] != checksum(frame) else "malformed")


def _hex_bytes(text, what):
    if not text:
        raise ValueError("%s is empty" % what)
    if not re.fullmatch(r"[0-9A-Fa-f]*", text) or len(text) % 2:
        raise ValueError("%s %r is not hex bytes (an even number of digits 0-9, A-F)"
                         % (what, text))
    return bytes.fromhex(text)


def _hex_byte(text, what):
    if not re.fullmatch(r"[0-9A-Fa-f]{1,2}", text):
        raise ValueError("%s %r is not a hex byte (00 to FF)" % (what, text))
    return int(text, 16)


def parse_frame(text):
    """A frame given on the command line or in a script: "B56E05E000CFAA" (hex bytes, sent as
    they are), or "ROUTE,TYPE[,PAYLOAD]" with hex numbers and the checksum computed, e.g.
    "61,10,0001", with ROUTE also as one letter: "n,D2,0032". Raises ValueError naming what is
    wrong."""
    if "," not in text:
        if not re.fullmatch(r"[0-9A-Fa-f]+", text or "-"):
            raise ValueError("%r is neither hex bytes (like B56E05E000CFAA) nor "
                             "ROUTE,TYPE[,PAYLOAD] (like n,06,01)" % text)
        return _hex_bytes(text, "frame")
    parts = text.split(",")
    if len(parts) > 3:
        raise ValueError("%r has %d comma-separated parts; expected ROUTE,TYPE[,PAYLOAD]"
                         % (text, len(parts)))
    r = parts[0]
    if len(r) == 1 and not r.isdigit() and r.isprintable() and r != " ":
        route = ord(r)
    else:
        try:
            route = _hex_byte(r, "ROUTE")
        except ValueError:
            raise ValueError("ROUTE %r is neither one letter (like n) nor a hex byte (like 6E)"
                             % r) from None
    if route > 0xFF:
        raise ValueError("ROUTE %r is not a byte" % r)
    ftype = _hex_byte(parts[1], "TYPE")
    payload = _hex_bytes(parts[2], "PAYLOAD") if len(parts) > 2 else b""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("PAYLOAD of %d bytes is too long (at most %d)" % (len(payload),
                                                                           MAX_PAYLOAD))
    return build_frame(route, ftype, payload)


def parse_raw(text):
    """PEER:raw:HEX bytes; raises ValueError."""
    return _hex_bytes(text, "raw bytes")


parse_step_frame = parse_frame

# --------------------------------------------------------------------------------------------
# Errors and the command-line tools' common handling


class UsageError(Exception):
    """Bad input: the tool prints one line and exits with status 2."""


class RigError(RuntimeError):
    """The daemon or a peer failed: the tool prints one line and exits with status 1."""


class OneLineParser(argparse.ArgumentParser):
    """argparse whose errors are one line (no usage block), raised as UsageError."""

    def error(self, message):
        raise UsageError("%s (see %s --help)" % (message, self.prog))


def positive_float(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text) from None
    if not (v > 0 and math.isfinite(v)):
        raise argparse.ArgumentTypeError("%r must be a number above 0" % text)
    return v


def positive_int(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
    if v < 1:
        raise argparse.ArgumentTypeError("%r must be 1 or more" % text)
    return v


def run_cli(prog, body):
    """Runs body() and turns the tools' errors into one line and an exit status."""
    try:
        return body() or 0
    except UsageError as e:
        print("%s: %s" % (prog, e), file=sys.stderr)
        return 2
    except RigError as e:
        sys.stdout.flush()
        print("%s: %s" % (prog, e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of the output went away (| head): no more output, no traceback.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141


def step_error(index, step, problem, expected):
    return UsageError("step %d %r: %s; expected %s" % (index, step, problem, expected))


def parse_seconds(text):
    """A pause in seconds (sleep:SECONDS, script delays); raises ValueError."""
    try:
        v = float(text)
    except ValueError:
        raise ValueError("%r is not a number of seconds" % text) from None
    if not (v >= 0 and math.isfinite(v)):
        raise ValueError("%r is not a number of seconds of 0 or more" % text)
    return v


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

    def wait(self, predicate, timeout, abort=None):
        """Waits until predicate(frames) holds; False after the timeout, or at once when
        abort() says that nothing more can come (the daemon has ended)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.frames):
                left = deadline - time.monotonic()
                if left <= 0 or (abort is not None and abort()):
                    return False
                self.cond.wait(min(left, 0.2))
            return True


class _Peer:
    name = "peer"

    def __init__(self, capture=None):
        self.received = Received()
        self.capture = capture
        # Set by the rig: returns True once waiting is useless (the daemon has ended).
        self.abort = None
        # Called with each frame (bytes, or None for a line that is not hex) as it arrives.
        self.on_frame = None
        # Set by the rig: the daemon's state for error messages.
        self.status = None
        self._stop = threading.Event()
        self._threads = []

    @property
    def frames(self):
        return [f for (_, f, _) in self.received.snapshot()]

    def wait_frames(self, count, timeout=10.0):
        """Waits until at least count frames have arrived; returns them (all so far)."""
        self.received.wait(lambda fs: len(fs) >= count, timeout, self.abort)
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

        self.received.wait(check, timeout, self.abort)
        return found[0] if found else None

    def _announce(self, new):
        if self.on_frame is not None:
            for (_, f, _) in new:
                self.on_frame(f)

    def _aborted(self):
        return self.abort is not None and self.abort()

    def _start_thread(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=2)


class _TextPeer(_Peer):
    """A TCP peer that speaks hex text lines. is_client: which end of the TCP connection this
    peer is (for the capture)."""

    is_client = True

    def __init__(self, capture=None):
        super().__init__(capture)
        self.sock = None
        self.stream = None  # the capture's record of the current connection
        self._lock = threading.Lock()

    def _attach(self, sock):
        """Takes a new connection: records its start and reads it on a thread of its own."""
        stream = None
        if self.capture is not None:
            here, there = sock.getsockname()[:2], sock.getpeername()[:2]
            stream = self.capture.tcp_open(*((here, there) if self.is_client else (there, here)))
        with self._lock:
            if self.sock is not None:
                self._end_locked()
            self.sock, self.stream = sock, stream
        self._start_thread(self._reader, sock, stream)

    def _end_locked(self):
        """Closes the current connection from this side; the caller holds the lock."""
        if self.stream is not None:
            self.stream.close(by_client=self.is_client)
        self.sock.close()
        self.sock = self.stream = None

    def _reader(self, sock, stream):
        buf = b""
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([sock], [], [], 0.2)
                if not r:
                    continue
                data = sock.recv(4096)
            except (OSError, ValueError):
                break
            if not data:
                if stream is not None:
                    stream.close(by_client=not self.is_client)
                break
            if stream is not None:
                stream.data(not self.is_client, data)
            now = time.monotonic()
            with self.received.cond:
                self.received.reads += 1
                self.received.raw += data
                buf += data
                first = len(self.received.frames)
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    self.received.frames.append((now, from_text(line), self.received.reads))
                new = self.received.frames[first:]
                self.received.cond.notify_all()
            self._announce(new)

    def send_text(self, data):
        with self._lock:
            if self.sock is None:
                self._fail("the %s is not connected" % self.name)
            # Captured before it is sent, so that the answer never comes first in the capture.
            if self.stream is not None:
                self.stream.data(self.is_client, data)
            try:
                self.sock.sendall(data)
            except OSError as e:
                self._fail("the %s's connection is gone (%s)" % (self.name, e.strerror))

    def _fail(self, what):
        raise RigError(what + ("; " + self.status() if self.status is not None else ""))

    def send_frame(self, frame):
        self.send_text(to_text(frame))

    def close(self):
        super().close()
        with self._lock:
            if self.sock is not None:
                self._end_locked()


class PhonePeer(_TextPeer):
    """The phone: a TCP client of the daemon's phone server."""

    name = "phone"

    def __init__(self, port, host="127.0.0.1", capture=None):
        super().__init__(capture)
        self.host, self.port = host, port

    def connect(self, timeout=10.0):
        """Connects, retrying until the daemon listens; returns True when connected."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self._aborted():
            try:
                s = socket.create_connection((self.host, self.port), timeout=2)
                s.settimeout(None)
                self._attach(s)
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def disconnect(self):
        with self._lock:
            if self.sock is not None:
                self._end_locked()


def listen_queue(port):
    """Connections waiting to be accepted on the listening socket of this TCP port
    (the receive queue /proc/net/tcp shows for a socket in LISTEN state); 0 when there is no
    such socket or /proc cannot be read."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 4 and fields[3] == "0A" and \
                    int(fields[1].rsplit(":", 1)[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


def accept_each(listener, stop, handle):
    """Accepts connections on listener until the event stop is set, handing each on as
    handle(socket, address)."""
    while not stop.is_set():
        try:
            ready, _, _ = select.select([listener], [], [], 0.2)
            if not ready:
                continue
            conn, addr = listener.accept()
        except (OSError, ValueError):
            continue
        handle(conn, addr)


class AircraftPeer(_TextPeer):
    """The aircraft: a TCP server on loopback that the daemon connects to."""

    name = "aircraft"
    is_client = False

    def __init__(self, host="127.0.0.1", port=0, capture=None):
        super().__init__(capture)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(5)
        self.host, self.port = self.listener.getsockname()
        self.connections = 0
        self._connected = threading.Condition()
        self._start_thread(self._acceptor)

    def _acceptor(self):
        accept_each(self.listener, self._stop, self._accepted)

    def _accepted(self, sock, _addr):
        self._attach(sock)
        with self._connected:
            self.connections += 1
            self._connected.notify_all()

    def wait_connected(self, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._connected:
            while self.connections < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._aborted():
                    return False
                self._connected.wait(min(left, 0.2))
            return True

    def drop_connection(self):
        """Closes the current connection, as an aircraft that goes away."""
        with self._lock:
            if self.sock is not None:
                self._end_locked()

    def close(self):
        super().close()
        self.listener.close()


class McuPeer(_Peer):
    """The controller's MCU on a pseudo-terminal; the daemon opens the slave by its path."""

    name = "mcu"

    def __init__(self, capture=None):
        super().__init__(capture)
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
            if self.capture is not None:
                self.capture.serial(TO_MCU, data)
            now = time.monotonic()
            with self.received.cond:
                self.received.reads += 1
                self.received.raw += data
                buf += data
                first = len(self.received.frames)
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
                new = self.received.frames[first:]
                self.received.cond.notify_all()
            self._announce(new)

    def send(self, data):
        if self.capture is not None:
            self.capture.serial(FROM_MCU, data)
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


def check_built(binary, how="cmake --build build/default --target tessaline_rovendale, or name "
                "it with ROVENDALE_DAEMON"):
    """Raises RigError unless the daemon binary is there; how says how to build it."""
    if not os.path.isfile(binary):
        raise RigError("the daemon binary %s is not built (%s)" % (binary, how))


def default_daemon():
    """The daemon binary: $ROVENDALE_DAEMON, else in $ROVENDALE_BUILD_DIR (relative to the
    current directory), else in this checkout's build/default."""
    if os.environ.get("ROVENDALE_DAEMON"):
        return os.path.abspath(os.environ["ROVENDALE_DAEMON"])
    if os.environ.get("ROVENDALE_BUILD_DIR"):
        return os.path.join(os.path.abspath(os.environ["ROVENDALE_BUILD_DIR"]), "daemon",
                            "tessaline_rovendale")
    return DEFAULT_DAEMON


SANITIZER_SUMMARY = re.compile(r"^SUMMARY: \w+Sanitizer|runtime error:")
LOG_ERROR = re.compile(r"error|fail", re.IGNORECASE)


class Daemon:
    """The daemon binary run with a private /tmp (rig/private_tmp.sh).

    Its standard output and error are collected line by line (`stdout`, `stderr`)."""

    def __init__(self, args, binary=None, emulator=None, state_dir=None, private_tmp=True,
                 env=None):
        self.binary = os.path.abspath(binary) if binary else default_daemon()
        if emulator is None:
            emulator = os.environ.get("ROVENDALE_EMULATOR", "")
        self.emulator = shlex.split(emulator) if isinstance(emulator, str) else list(emulator)
        self.args = [str(a) for a in args]
        self.own_state_dir = state_dir is None
        self.state_dir = os.path.abspath(
            state_dir or tempfile.mkdtemp(prefix="rovendale-rig-", dir="/var/tmp"))
        self.private_tmp = private_tmp
        self.extra_env = dict(env or {})
        self.proc = None
        self.pid = None
        self.stdout = []
        self.stderr = []
        self._cond = threading.Condition()
        self._threads = []

    def start(self, timeout=10.0):
        check_built(self.binary)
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
        cmd = ["sh", "-c", 'echo $$ > "$RIG_PIDFILE" && exec "$@"', "sh"] + self.emulator + \
            [self.binary] + self.args
        if self.private_tmp:
            cmd = [PRIVATE_TMP, "--keep-rw", self.state_dir, "--"] + cmd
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
                raise RigError("the daemon did not start: " + self.status_text())
            time.sleep(0.02)
        raise RigError("the daemon did not start within %g s: %s" % (timeout, self.status_text()))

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

    def last_error(self):
        """The daemon's own last error output: a sanitizer's summary when there is one,
        otherwise the last non-empty line on standard error, otherwise the last error line
        of its log; None without any."""
        with self._cond:
            lines = [line.strip() for line in self.stderr if line.strip()]
            log = [line.strip() for line in self.stdout if LOG_ERROR.search(line)]
        for line in reversed(lines):
            if SANITIZER_SUMMARY.search(line):
                return line
        if lines:
            return lines[-1]
        return log[-1] if log else None

    def status_text(self):
        """Whether the daemon runs or how it ended, and its last error output."""
        if self.proc is None:
            return "the daemon was not started"
        code = self.proc.poll()
        if code is None:
            state = "the daemon is running"
        else:
            self.wait(timeout=2)  # its last output is read to the end
            if code < 0:
                try:
                    name = signal.Signals(-code).name
                except ValueError:
                    name = str(-code)
                state = "the daemon was killed by %s" % name
            else:
                state = "the daemon ended with status %d" % code
        err = self.last_error()
        return "%s, %s" % (state, "its last error output: %s" % err if err
                           else "it wrote no error output")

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
    """The daemon wired to a simulated MCU, a phone and an aircraft. capture: a pcapng file
    name (or a Capture) that receives all traffic of the run."""

    def __init__(self, debug=True, extra_args=(), binary=None, emulator=None, state_dir=None,
                 phone_port=None, uci=None, start=True, capture=None):
        try:
            self.capture = Capture(capture) if isinstance(capture, str) else capture
        except OSError as e:
            raise UsageError("cannot write the capture %s: %s" % (capture, e.strerror)) from None
        self.mcu = McuPeer(capture=self.capture)
        self.air = AircraftPeer(capture=self.capture)
        self.phone_port = phone_port or free_port()
        self.phone = PhonePeer(self.phone_port, capture=self.capture)
        args = ["-s", self.mcu.path, "-p", self.phone_port, "-i", "127.0.0.1", "-a", self.air.port]
        if debug:
            args.insert(0, "-d")
        args += list(extra_args)
        self.daemon = Daemon(args, binary=binary, emulator=emulator, state_dir=state_dir)
        for peer in self.peers():
            peer.abort = self.daemon_ended
            peer.status = self.daemon.status_text
        for key, value in (uci or {}).items():
            self.uci_commit(key, value)
        if start:
            self.start()

    def start(self):
        try:
            self.daemon.start()
        except RigError:
            self.close()
            raise

    def daemon_ended(self):
        return self.daemon.proc is not None and not self.daemon.running()

    def fail(self, what):
        """Raises RigError: what went wrong, and the daemon's state and last error output."""
        raise RigError("%s; %s" % (what, self.daemon.status_text()))

    def check(self):
        """Raises RigError when the daemon has ended."""
        if self.daemon_ended():
            raise RigError(self.daemon.status_text())

    def wait_start_commands(self, timeout=10.0):
        """Waits for the three start commands on the MCU line."""
        start = command_frame(0xE0)
        self.mcu.received.wait(lambda fs: [f for (_, f, _) in fs].count(start) >= 3, timeout,
                               self.daemon_ended)
        got = self.mcu.frames.count(start)
        if got < 3:
            self.fail("the MCU received %d of the 3 start commands within %g s" % (got, timeout))

    def connect_phone(self, timeout=10.0):
        if not self.phone.connect(timeout=timeout):
            self.fail("the phone could not connect to the daemon's port %d within %g s"
                      % (self.phone_port, timeout))
        # The connection is complete once the kernel has queued it, which may be well before the
        # daemon accepts it (on a loaded machine, or under an emulator); until then the daemon
        # drops what the MCU sends for the phone. Wait until its listening socket's queue is
        # empty, then give the phone thread a moment to mark the phone connected.
        deadline = time.monotonic() + timeout
        while listen_queue(self.phone_port) > 0:
            if time.monotonic() > deadline:
                self.fail("the daemon did not accept the phone on port %d within %g s"
                          % (self.phone_port, timeout))
            time.sleep(0.01)
        time.sleep(0.05)

    def wait_aircraft(self, timeout=10.0):
        if not self.air.wait_connected(timeout=timeout):
            self.fail("the daemon did not connect to the aircraft at 127.0.0.1:%d within %g s"
                      % (self.air.port, timeout))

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

    def capture_note(self, phone_port=None):
        """Where the capture went and how to look at it, or "" without a capture. phone_port:
        the server port of the captured phone connection (default the daemon's)."""
        if self.capture is None:
            return ""
        ports = (phone_port or self.phone_port, self.air.port)
        lua = os.path.relpath(DISSECTOR)
        lua = DISSECTOR if lua.startswith("..") else lua
        return ("capture: %d packets in %s (phone link on port %d, aircraft link on port %d); "
                "look at it with: tshark -X lua_script:%s -o rovendale.tcp_ports:4080,%d,%d "
                "-r %s" % ((self.capture.packets, self.capture.path) + ports +
                           (lua,) + ports + (self.capture.path,)))

    def close(self):
        self.daemon.cleanup()
        for peer in self.peers():
            peer.close()
        if self.capture is not None:
            self.capture.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


DISSECTOR = os.path.join(ROOT, "tools", "wireshark", "rovendale.lua")


class Checks:
    """Expected frames of a scripted run: each is waited for and shown as its receiver got it;
    finish() fails the run when one did not arrive."""

    def __init__(self, rig, timeout):
        self.rig, self.timeout = rig, timeout
        self.total = 0
        self.missing = []

    def expect(self, peer, frame, note=""):
        """Waits until peer has received frame; prints the line; returns True if it came."""
        self.total += 1
        got = peer.wait_for_frame(lambda f: f == frame, timeout=self.timeout)
        print("    %-8s <- %s%s" % (peer.name, describe(got) if got else
                                    "(nothing arrived: expected %s)" % hexbytes(frame), note))
        if not got:
            self.missing.append("%s <- %s" % (peer.name, hexbytes(frame)))
            self.rig.check()
        return got is not None

    def finish(self):
        if self.missing:
            self.rig.fail("%d of %d expected frames did not arrive: %s" % (
                len(self.missing), self.total, "; ".join(self.missing)))
        return self.total


# --------------------------------------------------------------------------------------------
# Command line

PEERS = ("mcu", "phone", "air", "aircraft")
RUN_STEPS = ("PEER:FRAME, PEER:raw:HEX (PEER mcu, phone or air; FRAME hex bytes like "
             "B56E05E000CFAA or ROUTE,TYPE[,PAYLOAD] like n,06,01), connect:phone, connect:air "
             "or sleep:SECONDS")


def parse_peer_step(arg):
    """The FRAME or raw:HEX part of a PEER step: (bytes, raw?); raises ValueError."""
    if arg.startswith("raw:"):
        return parse_raw(arg[4:]), True
    return parse_frame(arg), False


def parse_run_steps(steps):
    """Checks every step of `run` before anything starts: a list of (kind, value)."""
    out = []
    for i, step in enumerate(steps, 1):
        kind, sep, arg = step.partition(":")
        try:
            if kind == "sleep" and sep:
                out.append(("sleep", parse_seconds(arg)))
            elif kind == "connect" and arg in ("phone", "air", "aircraft", ""):
                out.append(("connect", "air" if arg == "aircraft" else arg or "phone"))
            elif kind in PEERS and sep:
                data, raw = parse_peer_step(arg)
                out.append(("air" if kind == "aircraft" else kind, (data, raw)))
            elif kind == "connect":
                raise ValueError("%r is not a peer to connect" % arg)
            else:
                raise ValueError("unknown step")
        except ValueError as e:
            raise step_error(i, step, str(e), RUN_STEPS) from None
    return out


def _print_log(daemon, pattern=None, indent="  "):
    for line in list(daemon.stdout):
        if pattern is None or re.search(pattern, line):
            print(indent + line.rstrip("\n"))


def _rig(opts, **kw):
    return Rig(binary=opts.daemon, emulator=opts.emulator, capture=opts.capture, **kw)


def _finish_capture(r):
    note = r.capture_note()
    if note:
        print("\n" + note)


def cmd_demo(opts):
    import relay_demo  # the relay between phone, aircraft and MCU

    print("Starting tessaline_rovendale on a simulated MCU line (debug log on)...")
    with _rig(opts, debug=True) as r:
        checks = Checks(r, opts.timeout)
        print("\n1. At start the daemon sends the start command to the MCU three times:")
        r.wait_start_commands(opts.timeout)
        snap = r.mcu.received.snapshot()
        t0 = snap[0][0]
        for (t, f, _) in snap[:3]:
            print("  +%4.0f ms  mcu <- %s" % ((t - t0) * 1000, describe(f)))
        checks.total += 3

        r.connect_phone(opts.timeout)
        print("\n   The phone is connected to the daemon's phone port %d." % r.phone_port)

        print("\n2. The MCU sends frames; the serial reassembly cuts them out of the byte stream"
              "\n   and hands them on by route ('n' and 'b' 0xA3 to the phone, 0xBF back to the"
              " MCU):")
        status = build_frame(0x6E, 0x10, b"\x00\x01")
        split = build_frame(0x62, 0xA3, b"\x00\x05\x06")
        echo = build_frame(0xBF, 0x20, b"\x00")
        for label, data, receiver, frame in (
                ("a status frame in one write", status, r.phone, status),
                ("a frame split over two writes", split, r.phone, split),
                ("noise, then a frame", b"\x01\x02\x03" + echo, r.mcu, echo)):
            print("  mcu -> %-30s %s" % (label + ":", hexbytes(data)))
            if data is split:
                r.mcu.send(data[:4])
                time.sleep(0.3)
                r.mcu.send(data[4:])
            else:
                r.mcu.send(data)
            checks.expect(receiver, frame)
        r.daemon.wait_line(r"read uart \d+ bytes", timeout=opts.timeout)
        time.sleep(0.3)
        print("\n3. The daemon's log of the serial side:")
        _print_log(r.daemon, r"uart|handle_uart_msg|main\(\)")

        relay_demo.run(r, checks)

        print("\n4. What every peer received:")
        print(r.report())
        total = checks.finish()
        r.check()
        print("\nDemo passed: all %d expected frames arrived." % total)
    _finish_capture(r)


def cmd_run(opts):
    steps = parse_run_steps(opts.steps)
    with _rig(opts, debug=opts.debug, extra_args=opts.daemon_arg or ()) as r:
        r.wait_start_commands(opts.timeout)
        for kind, value in steps:
            if kind == "sleep":
                time.sleep(value)
            elif kind == "connect":
                if value == "phone":
                    r.connect_phone(opts.timeout)
                    print("phone connected")
                else:
                    r.wait_aircraft(opts.timeout)
                    print("aircraft connected")
            else:
                data, raw = value
                if kind == "phone" and r.phone.sock is None:
                    r.connect_phone(opts.timeout)
                if kind == "air" and r.air.sock is None:
                    r.wait_aircraft(opts.timeout)
                if kind == "mcu":
                    r.mcu.send(data)
                elif raw:
                    (r.phone if kind == "phone" else r.air).send_text(data)
                else:
                    (r.phone if kind == "phone" else r.air).send_frame(data)
                print("%s -> %s" % (kind, hexbytes(data) if raw else describe(data)))
            r.check()
        time.sleep(opts.settle)
        print(r.report())
        if opts.log:
            print("daemon log:")
            _print_log(r.daemon)
        r.check()
    _finish_capture(r)


def cmd_serve(opts):
    import rig_serve

    rig_serve.serve(opts)


def add_common_options(p, suppress):
    """Options taken before or after the command name."""
    d = {"default": argparse.SUPPRESS} if suppress else {}
    p.add_argument("--daemon", help="daemon binary (env ROVENDALE_DAEMON)", **d)
    p.add_argument("--emulator", help="command prefix, e.g. 'qemu-mips -L /usr/mips-linux-gnu' "
                   "(env ROVENDALE_EMULATOR)", **d)
    p.add_argument("--timeout", type=positive_float, help="seconds to wait for each peer and "
                   "frame (default 30)", **d)
    p.add_argument("--capture", metavar="FILE", help="write all traffic of the run to FILE "
                   "(pcapng: TCP links as TCP/IP, the serial link as link type USER0)", **d)


def main(argv=None):
    p = OneLineParser(prog="rovendale_rig.py", description=__doc__.split("\n\n")[0],
                      epilog="Exit status: 0 done, 1 the daemon or a peer failed, 2 bad input.")
    add_common_options(p, suppress=False)
    sub = p.add_subparsers(dest="cmd", required=True, metavar="{demo,run,serve}")
    demo = sub.add_parser("demo", help="the daemon's main job, every expected frame checked")
    run = sub.add_parser("run", help="send frames from peers and show what every peer received",
                         description="Steps, in order: " + RUN_STEPS + ".")
    run.add_argument("steps", nargs="*")
    run.add_argument("--debug", action="store_true", help="run the daemon with -d")
    run.add_argument("--log", action="store_true", help="print the daemon's output at the end")
    run.add_argument("--settle", type=parse_settle, default=1.0,
                     help="seconds to wait after the steps")
    run.add_argument("--daemon-arg", action="append", help="extra daemon argument (repeatable)")
    serve = sub.add_parser("serve", help="serve a real phone app: the daemon with a simulated "
                           "MCU and aircraft, every frame printed decoded until Ctrl-C",
                           description=SERVE_HELP)
    serve.add_argument("--listen", default="0.0.0.0:4080", metavar="ADDRESS:PORT",
                       help="where the phone app connects (default 0.0.0.0:4080)")
    serve.add_argument("--script", action="append", default=[], metavar="FILE",
                       help="frames the simulated aircraft and MCU send, with delays "
                       "(repeatable; see above)")
    serve.add_argument("--loop", action="store_true", help="repeat the scripts until Ctrl-C")
    serve.add_argument("--log", action="store_true", help="also print the daemon's log lines")
    for sp in (demo, run, serve):
        add_common_options(sp, suppress=True)
    opts = p.parse_args(argv)
    if opts.timeout is None:
        opts.timeout = 30.0
    {"demo": cmd_demo, "run": cmd_run, "serve": cmd_serve}[opts.cmd](opts)


def parse_settle(text):
    try:
        return parse_seconds(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


SERVE_HELP = """Starts the daemon with a simulated MCU and aircraft and waits for a real phone
app on ADDRESS:PORT (default 0.0.0.0:4080: point the app at this machine's address, port 4080).
Every frame that passes is printed decoded as it happens, in both directions, until Ctrl-C.
A script (--script FILE) makes the aircraft or the MCU send frames once the phone has
connected: one frame a line, "DELAY PEER FRAME" with DELAY the seconds to wait before it,
PEER air or mcu, FRAME as in run (hex bytes, ROUTE,TYPE[,PAYLOAD] or raw:HEX); '#' starts a
comment."""


if __name__ == "__main__":
    # One module object for the rig's classes, shared with rig_serve and relay_demo.
    import rovendale_rig
    sys.exit(rovendale_rig.run_cli("rovendale_rig.py", rovendale_rig.main))
