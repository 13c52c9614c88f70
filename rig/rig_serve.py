"""`rovendale_rig.py serve`: the daemon with a simulated MCU and aircraft, serving a real phone
app.

The rig listens where the app connects (--listen, default 0.0.0.0:4080) and relays each phone
connection to the daemon's phone port on loopback, so that it sees, prints and captures every
byte in both directions. Frames are printed decoded as they pass: phone <-> daemon on the
relayed connection, aircraft and MCU as the simulated peers send and receive them. Scripts
(--script FILE) make the aircraft or the MCU send frames once the first phone has connected.
Runs until Ctrl-C (or SIGTERM); fails with one line when the daemon ends.
"""

import select
import signal
import socket
import subprocess
import threading
import time

import rovendale_rig as rig

SCRIPT_FORM = "DELAY PEER FRAME such as '0.5 air n,10,0001' (PEER air or mcu)"


def parse_listen(text):
    """ADDRESS:PORT or PORT (address 0.0.0.0), IPv4; raises rig.UsageError."""
    host, colon, port = text.rpartition(":")
    if not colon:
        host = "0.0.0.0"
    try:
        socket.inet_aton(host)
        if host.count(".") != 3:
            raise OSError
    except OSError:
        raise rig.UsageError("--listen %r: %r is not an IPv4 address; expected ADDRESS:PORT "
                             "such as 0.0.0.0:4080" % (text, host)) from None
    if not port.isdigit() or not 0 <= int(port) < 65536:
        raise rig.UsageError("--listen %r: %r is not a port (0 to 65535); expected "
                             "ADDRESS:PORT such as 0.0.0.0:4080" % (text, port))
    return host, int(port)


def load_script(path):
    """A script: a list of (delay, peer, bytes, raw?); raises rig.UsageError naming the line."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise rig.UsageError("cannot read the script %s: %s" % (path, e.strerror)) from None
    entries = []
    for number, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        try:
            parts = text.split()
            if len(parts) != 3:
                raise ValueError("%d fields" % len(parts))
            delay = rig.parse_seconds(parts[0])
            if parts[1] not in ("air", "aircraft", "mcu"):
                raise ValueError("PEER %r is neither air nor mcu" % parts[1])
            data, raw = rig.parse_peer_step(parts[2])
        except ValueError as e:
            raise rig.UsageError("script %s line %d %r: %s; expected %s" % (
                path, number, text, e, SCRIPT_FORM)) from None
        entries.append((delay, "mcu" if parts[1] == "mcu" else "air", data, raw))
    if not entries:
        raise rig.UsageError("script %s holds no frames; expected lines %s" % (path,
                                                                               SCRIPT_FORM))
    return entries


class Printer:
    """Prints one line per frame or event, stamped with the seconds since the start."""

    def __init__(self):
        self.t0 = time.monotonic()
        self.lock = threading.Lock()
        self.counts = {}

    def say(self, text):
        with self.lock:
            print("%8.3f  %s" % (time.monotonic() - self.t0, text), flush=True)

    def frame(self, who, arrow, frame):
        key = "%s %s daemon" % (who, arrow)
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
        self.say("%-8s %s daemon  %s" % (who, arrow, rig.describe(frame)))

    def summary(self):
        with self.lock:
            return ", ".join("%s %d" % (k, v) for k, v in sorted(self.counts.items())) or "none"


class LineSplitter:
    """Cuts a text stream into its CR LF lines and hands each on as a frame."""

    def __init__(self, emit):
        self.buf = b""
        self.emit = emit

    def feed(self, data):
        self.buf += data
        while b"\r\n" in self.buf:
            line, self.buf = self.buf.split(b"\r\n", 1)
            self.emit(rig.from_text(line))
        if len(self.buf) > 4096:  # a line without an end: show it and go on
            self.emit(rig.from_text(self.buf))
            self.buf = b""


class PhoneRelay:
    """Accepts phone apps and relays each to the daemon's phone port, printing and capturing."""

    def __init__(self, r, listener, printer, on_connect):
        self.r, self.listener, self.printer = r, listener, printer
        self.on_connect = on_connect
        self.connections = 0
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=rig.accept_each,
                                         args=(listener, self.stop, self._accepted), daemon=True)]
        self.threads[0].start()

    def _accepted(self, phone, addr):
        try:
            daemon = socket.create_connection(("127.0.0.1", self.r.phone_port), timeout=5)
            daemon.settimeout(None)
        except OSError as e:
            self.printer.say("phone from %s:%d refused: the daemon's phone port %d does not "
                             "answer (%s)" % (addr[0], addr[1], self.r.phone_port, e))
            phone.close()
            return
        for s in (phone, daemon):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connections += 1
        stream = None
        if self.r.capture is not None:
            stream = self.r.capture.tcp_open(addr[:2], phone.getsockname()[:2])
        self.printer.say("phone connected from %s:%d" % addr[:2])
        done = threading.Event()
        for src, dst, from_phone in ((phone, daemon, True), (daemon, phone, False)):
            t = threading.Thread(target=self._pump, args=(src, dst, from_phone, stream, done,
                                                          addr), daemon=True)
            t.start()
            self.threads.append(t)
        self.on_connect()

    def close(self):
        """Stops accepting and relaying; what is under way is printed before this returns."""
        self.stop.set()
        for t in list(self.threads):
            t.join(timeout=2)

    def _pump(self, src, dst, from_phone, stream, done, addr):
        lines = LineSplitter(lambda f: self.printer.frame("phone", "->" if from_phone else "<-",
                                                          f))
        while not self.stop.is_set() and not done.is_set():
            try:
                ready, _, _ = select.select([src], [], [], 0.2)
                if not ready:
                    continue
                data = src.recv(4096)
            except (OSError, ValueError):
                data = b""
            if not data:
                break
            # Shown and captured before it goes on, so that an answer never comes first.
            if stream is not None:
                stream.data(from_phone, data)
            lines.feed(data)
            try:
                dst.sendall(data)
            except OSError:
                break
        if not done.is_set():
            done.set()
            if stream is not None:
                stream.close(by_client=from_phone)
            self.printer.say("phone %s:%d disconnected%s" % (
                addr[0], addr[1], "" if from_phone else " (the daemon closed the connection)"))
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class ScriptPlayer:
    """Plays the scripts (each on a thread of its own) once started."""

    def __init__(self, r, scripts, loop, printer, timeout):
        self.r, self.scripts, self.loop = r, scripts, loop
        self.printer, self.timeout = printer, timeout
        self.stop = threading.Event()
        self.started = False

    def start(self):
        if self.started:
            return
        self.started = True
        for path, entries in self.scripts:
            threading.Thread(target=self._play, args=(path, entries), daemon=True).start()

    def _play(self, path, entries):
        while True:
            for delay, peer, data, raw in entries:
                if self.stop.wait(delay):
                    return
                name = "mcu" if peer == "mcu" else "aircraft"
                if raw:
                    self.printer.say("%-8s -> daemon  %s (raw)" % (name, rig.hexbytes(data)))
                else:
                    self.printer.frame(name, "->", data)
                try:
                    if peer == "mcu":
                        self.r.mcu.send(data)
                    elif raw:
                        self.r.air.send_text(data)
                    else:
                        self.r.air.send_frame(data)
                except (OSError, rig.RigError):
                    self.printer.say("script %s: the %s is not connected; the frame was not "
                                     "sent" % (path, name))
            if not self.loop:
                return


def local_addresses():
    """This machine's IPv4 addresses other than loopback, for the hint where to connect."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"],
                             capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    return [line.split()[3].split("/")[0] for line in out.splitlines() if len(line.split()) > 3]


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def serve(opts):
    host, port = parse_listen(opts.listen)
    scripts = [(path, load_script(path)) for path in opts.script]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((host, port))
        listener.listen(4)
        port = listener.getsockname()[1]  # the one chosen for port 0
    except OSError as e:
        listener.close()
        raise rig.RigError("cannot listen for the phone on %s:%d: %s" % (host, port,
                                                                          e.strerror)) from None
    signal.signal(signal.SIGTERM, _interrupt)
    # Ctrl-C ends the run also when the rig was started with SIGINT ignored (in the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    printer = Printer()
    try:
        with rig.Rig(debug=opts.log, binary=opts.daemon, emulator=opts.emulator,
                     capture=opts.capture) as r:
            r.mcu.on_frame = lambda f: printer.frame("mcu", "<-", f)
            r.air.on_frame = lambda f: printer.frame("aircraft", "<-", f)
            r.wait_start_commands(opts.timeout)
            r.wait_aircraft(opts.timeout)
            player = ScriptPlayer(r, scripts, opts.loop, printer, opts.timeout)
            relay = PhoneRelay(r, listener, printer, player.start)
            where = "this machine's address" if host == "0.0.0.0" else host
            addrs = local_addresses() if host == "0.0.0.0" else []
            printer.say("tessaline_rovendale runs with a simulated MCU (%s) and aircraft "
                        "(127.0.0.1:%d)" % (r.mcu.path, r.air.port))
            printer.say("Waiting for the phone app on %s:%d: connect the app to %s, port %d%s. "
                        "Ctrl-C ends." % (host, port, where, port,
                                          " (%s)" % ", ".join(addrs) if addrs else ""))
            if scripts:
                printer.say("the script%s start%s when the phone connects%s" % (
                    "s" if len(scripts) > 1 else "", "" if len(scripts) > 1 else "s",
                    ", and repeat" if opts.loop else ""))
            shown = 0
            try:
                while True:
                    if opts.log:
                        lines = list(r.daemon.stdout)
                        for line in lines[shown:]:
                            printer.say("daemon   | " + line.rstrip("\n"))
                        shown = len(lines)
                    r.check()
                    time.sleep(0.2)
            except KeyboardInterrupt:
                pass
            finally:
                player.stop.set()
                relay.close()
            printer.say("stopped: %d phone connection(s); frames: %s" % (relay.connections,
                                                                        printer.summary()))
        note = r.capture_note(port)
        if note:
            printer.say(note)
    finally:
        listener.close()
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
