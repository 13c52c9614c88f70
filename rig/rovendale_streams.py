#!/usr/bin/env python3
"""Random-payload frame streams through the real daemon, counted frame by frame.

Frames carry 32 uniformly random payload bytes, as real telemetry does, so their bytes hold the
start and end byte values and their text holds "B5" pairs at both alignments. A stream is sent
from one peer (in bursts, or one frame per write) and what arrives at another peer is compared
with what was sent: lost, corrupt (a line or frame that was never sent, or out of order) and in
order. A peer can stop reading for a while and read again.

Used by daemon/tests/relay_streams_test.py and rig/bench_relay.py:
    import rovendale_streams as streams
    with streams.StreamRig() as s:
        frames = streams.random_frames(0x61, 0x10, 20000, seed=1)
        result = s.run("phone", "air", frames, "bursts")
        print(result.line("phone -> aircraft, bursts"))
"""

import os
import pty
import random
import select
import socket
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rovendale_rig as rig  # noqa: E402

FRAME_SIZE = 38
BURST_FRAMES = 400

# The directions a frame can take through the daemon, each with a route and type that the
# daemon relays there (and only there, apart from the 0xC6 status frames of the aircraft, which
# go to the phone as well).
DIRECTIONS = {
    ("phone", "air"): (0x61, 0x10),    # route 'a': relayed to the aircraft
    ("air", "phone"): (0x61, 0x10),    # route 'a': relayed to the phone
    ("mcu", "phone"): (0x6E, 0x10),    # route 'n': relayed to the phone
    ("mcu", "air"): (0x62, 0x10),      # route 'b', not a status frame: relayed to the aircraft
    ("phone", "mcu"): (0x6E, 0x55),    # route 'n', not a local command: to the MCU
    ("air", "mcu"): (0x62, 0xC6),      # route 'b' status frame: to the MCU (and the phone)
}
NAMES = {"phone": "phone", "air": "aircraft", "mcu": "MCU"}


def random_frames(route, ftype, count, seed):
    """count distinct 38-byte frames with 32 random payload bytes, checksums filled in."""
    rnd = random.Random(seed)
    head = bytes([rig.FRAME_START, route, FRAME_SIZE - 2, ftype])
    frames = []
    seen = set()
    while len(frames) < count:
        payload = rnd.randbytes(32)
        a = b = 0
        for x in head[2:] + payload:
            a = (a + x) & 0xFF
            b = (b + a) & 0xFF
        frame = head + payload + bytes([b, rig.FRAME_END])
        if frame not in seen:
            seen.add(frame)
            frames.append(frame)
    return frames


class Result:
    """What arrived of a stream: counts, and the first few unexpected items for a message."""

    def __init__(self, sent, got):
        index = {f: k for k, f in enumerate(sent)}
        self.sent = len(sent)
        self.received = 0
        self.corrupt = 0
        self.out_of_order = 0
        self.examples = []
        last = -1
        for item in got:
            k = index.get(item)
            if k is None:
                self.corrupt += 1
            elif k <= last:
                self.out_of_order += 1
            else:
                self.received += 1
                last = k
                continue
            if len(self.examples) < 3:
                self.examples.append(item.hex().upper())
        self.lost = self.sent - self.received

    def intact(self):
        return self.lost == 0 and self.corrupt == 0 and self.out_of_order == 0

    def line(self, name):
        return "%-38s sent %7d  received %7d  lost %6d  corrupt %5d  out of order %d" % (
            name, self.sent, self.received, self.lost, self.corrupt, self.out_of_order)

    def __str__(self):
        return self.line("stream") + ("" if not self.examples else
                                      "\n  e.g. " + "\n  e.g. ".join(self.examples))


class _Collector:
    """Reads one peer's side in a thread and cuts what arrives into frames: text lines on the
    TCP links (any line, whole or not, is kept as the bytes it decodes to, or as itself when it
    is not hex), binary frames by their length byte on the serial link."""

    def __init__(self, read, text):
        self._read = read
        self._text = text
        self.items = []
        self.cond = threading.Condition()
        self.reading = threading.Event()
        self.reading.set()
        self._stop = False
        self._buf = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop:
            if not self.reading.wait(0.2):
                continue
            data = self._read()
            if data is None:
                continue
            if data == b"":
                break
            self._buf += data
            new = self._cut()
            if new:
                with self.cond:
                    self.items.extend(new)
                    self.cond.notify_all()

    def _cut(self):
        out = []
        buf = self._buf
        if self._text:
            start = 0
            while True:
                end = buf.find(b"\r\n", start)
                if end < 0:
                    break
                line = bytes(buf[start:end])
                try:
                    out.append(bytes.fromhex(line.decode("ascii")))
                except (UnicodeDecodeError, ValueError):
                    out.append(line)
                start = end + 2
            del buf[:start]
            return out
        while buf:
            if buf[0] != rig.FRAME_START:
                # Bytes outside any frame: kept as one unexpected item up to the next start.
                nxt = buf.find(bytes([rig.FRAME_START]))
                cut = nxt if nxt > 0 else len(buf)
                out.append(bytes(buf[:cut]))
                del buf[:cut]
                continue
            if len(buf) < 3 or len(buf) < buf[2] + 2:
                break
            n = buf[2] + 2
            out.append(bytes(buf[:n]))
            del buf[:n]
        return out

    def mark(self):
        with self.cond:
            return len(self.items)

    def since(self, mark):
        with self.cond:
            return list(self.items[mark:])

    def wait_quiet(self, mark, want, keep, timeout, quiet):
        """Waits until want items that keep() accepts have arrived since mark, or nothing has
        arrived for quiet seconds, or timeout; returns the accepted items."""
        deadline = time.monotonic() + timeout
        seen = -1
        last_change = time.monotonic()
        while True:
            with self.cond:
                got = [x for x in self.items[mark:] if keep(x)]
                if len(got) >= want:
                    return got
                if len(self.items) != seen:
                    seen = len(self.items)
                    last_change = time.monotonic()
                now = time.monotonic()
                if now >= deadline or now - last_change >= quiet:
                    return got
                self.cond.wait(min(0.1, deadline - now))

    def close(self):
        self._stop = True
        self.reading.set()


def _reader(waitable, receive, ended):
    """One wait of at most 0.2 s and one read: the bytes, None when nothing came, b"" at the
    end (ended: whether a failing read means the end; a pseudo-terminal fails while the daemon
    has not opened its side yet)."""
    def read():
        try:
            r, _, _ = select.select([waitable], [], [], 0.2)
            return receive() if r else None
        except OSError:
            if ended:
                return b""
            time.sleep(0.05)
            return None
    return read


def _daemon_binary():
    default = getattr(rig, "default_daemon", None)
    if callable(default):
        return default()
    return os.environ.get("ROVENDALE_DAEMON") or rig.DEFAULT_DAEMON


class StreamRig:
    """The daemon with the MCU on a pseudo-terminal, an aircraft server and one phone, each
    peer's side read into a collector. phone_rcvbuf / air_rcvbuf set a small receive buffer on
    that peer's socket (so that a peer that stops reading soon holds the daemon back)."""

    def __init__(self, binary=None, emulator=None, debug=False, phone_rcvbuf=None,
                 air_rcvbuf=None, timeout=30.0):
        self.timeout = timeout
        self.mcu_master, self.mcu_slave = pty.openpty()
        tty.setraw(self.mcu_slave)
        self.air_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.air_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if air_rcvbuf:
            self.air_listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, air_rcvbuf)
        self.air_listener.bind(("127.0.0.1", 0))
        self.air_listener.listen(5)
        self.phone_port = rig.free_port()
        args = ["-s", os.ttyname(self.mcu_slave), "-p", self.phone_port, "-i", "127.0.0.1",
                "-a", self.air_listener.getsockname()[1]]
        if debug:
            args.insert(0, "-d")
        self.daemon = rig.Daemon(args, binary=binary or _daemon_binary(), emulator=emulator)
        self.air = self.phone = None
        self.collectors = {}
        try:
            self.daemon.start()
            self.air_listener.settimeout(timeout)
            self.air, _ = self.air_listener.accept()
            self.air.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.phone = self._connect_phone(phone_rcvbuf)
            self.collectors = {
                "phone": _Collector(_reader(self.phone, lambda: self.phone.recv(262144), True),
                                    True),
                "air": _Collector(_reader(self.air, lambda: self.air.recv(262144), True), True),
                "mcu": _Collector(_reader(self.mcu_master,
                                          lambda: os.read(self.mcu_master, 65536), False), False),
            }
            self._wait_served()
        except BaseException:
            self.close()
            raise

    def _connect_phone(self, rcvbuf):
        deadline = time.monotonic() + self.timeout
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            try:
                s.connect(("127.0.0.1", self.phone_port))
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def _wait_served(self):
        """The phone is served once a version query is answered; the aircraft link reads once a
        frame from it has reached the phone (the daemon pauses a second after connecting)."""
        query = rig.build_frame(0x6E, 0x06, b"\x01")
        mark = self.collectors["phone"].mark()
        self.phone.sendall(rig.to_text(query))
        got = self.collectors["phone"].wait_quiet(mark, 1, lambda f: f[3:4] == b"\x06",
                                                  self.timeout, self.timeout)
        if not got:
            raise RuntimeError("the daemon did not answer the phone")
        probe = rig.build_frame(0x61, 0x7F, b"\x00")
        deadline = time.monotonic() + self.timeout
        while True:
            mark = self.collectors["phone"].mark()
            self.air.sendall(rig.to_text(probe))
            if self.collectors["phone"].wait_quiet(mark, 1, lambda f: f == probe, 1.0, 1.0):
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon did not relay from the aircraft")

    # ---- sending ----

    def wire(self, peer, frame):
        return frame if peer == "mcu" else rig.to_text(frame)

    def _write(self, peer, data):
        if peer == "mcu":
            view = memoryview(data)
            while view:
                n = os.write(self.mcu_master, view)
                view = view[n:]
        else:
            (self.phone if peer == "phone" else self.air).sendall(data)

    def send(self, peer, frames, mode):
        """mode "bursts": BURST_FRAMES frames per write; "single": one frame per write."""
        if mode == "single":
            for f in frames:
                self._write(peer, self.wire(peer, f))
            return
        for k in range(0, len(frames), BURST_FRAMES):
            self._write(peer, b"".join(self.wire(peer, f) for f in frames[k:k + BURST_FRAMES]))

    # ---- streams ----

    @staticmethod
    def _keeper(route, ftype):
        # Frames of the daemon's own (start commands, replies) are not part of a stream; any
        # item that is not a well-formed frame of another kind counts.
        def keep(item):
            return not (len(item) >= 6 and item[0] == rig.FRAME_START and
                        item[-1] == rig.FRAME_END and item[2] == len(item) - 2 and
                        item[-2] == rig.checksum(item) and
                        (item[1], item[3]) != (route, ftype))
        return keep

    def run(self, src, dst, frames, mode, quiet=3.0):
        """Sends frames from src; returns the Result of what dst received."""
        route, ftype = frames[0][1], frames[0][3]
        collector = self.collectors[dst]
        mark = collector.mark()
        self.send(src, frames, mode)
        got = collector.wait_quiet(mark, len(frames), self._keeper(route, ftype),
                                   self.timeout + len(frames) / 1000.0, quiet)
        return Result(frames, got)

    def run_stalled(self, src, dst, frames, stall=2.0, alongside=None, quiet=3.0):
        """dst stops reading while src sends frames as fast as the daemon takes them, for
        stall seconds; then dst reads again. alongside = (src2, dst2, frames2): a stream on
        other links meanwhile. Returns (stalled Result, frames sent, alongside Result)."""
        route, ftype = frames[0][1], frames[0][3]
        collector = self.collectors[dst]
        mark = collector.mark()
        side = {}
        if alongside is not None:
            src2, dst2, frames2 = alongside
            mark2 = self.collectors[dst2].mark()

            def other():
                self.send(src2, frames2, "bursts")
            side_thread = threading.Thread(target=other, daemon=True)
        collector.reading.clear()
        time.sleep(0.3)  # the collector's current wait ends
        if alongside is not None:
            side_thread.start()
        start = time.monotonic()
        sent = 0
        while sent < len(frames) and time.monotonic() - start < stall:
            chunk = frames[sent:sent + BURST_FRAMES]
            self._write(src, b"".join(self.wire(src, f) for f in chunk))
            sent += len(chunk)
        time.sleep(max(0.0, stall - (time.monotonic() - start)))
        collector.reading.set()
        got = collector.wait_quiet(mark, sent, self._keeper(route, ftype),
                                   self.timeout + sent / 1000.0, quiet)
        if alongside is not None:
            side_thread.join(self.timeout)
            got2 = self.collectors[dst2].wait_quiet(
                mark2, len(frames2), self._keeper(frames2[0][1], frames2[0][3]),
                self.timeout + len(frames2) / 1000.0, quiet)
            side["result"] = Result(frames2, got2)
        return Result(frames[:sent], got), sent, side.get("result")

    def close(self):
        for c in self.collectors.values():
            c.close()
        for s in (self.phone, self.air, self.air_listener):
            if s is not None:
                s.close()
        self.daemon.cleanup()
        for c in self.collectors.values():
            c.thread.join(2)
        for fd in (self.mcu_master, self.mcu_slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
