"""What the rig's tests share: running the rig's tools as a user does, their one-line errors,
reading a pcapng capture back, and tshark with the dissector.

Environment (set by ctest): ROVENDALE_DAEMON (the binary), ROVENDALE_EMULATOR (qemu for MIPS).
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "rig"))
import rovendale_rig as rig  # noqa: E402

RIG = os.path.join(ROOT, "rig", "rovendale_rig.py")
COMMANDS = os.path.join(ROOT, "rig", "rovendale_commands.py")
RELAY_DEMO = os.path.join(ROOT, "rig", "relay_demo.py")
BENCH = os.path.join(ROOT, "rig", "bench_relay.py")
DISSECTOR = os.path.join(ROOT, "tools", "wireshark", "rovendale.lua")

# Generous: a small shared machine, and the daemon may run under qemu or a sanitizer.
WAIT = 30.0


def run_tool(args, timeout=240, env=None, cwd=ROOT):
    """Runs a rig tool (a script path and its arguments) with Python, as a user would."""
    return subprocess.run([sys.executable] + list(args), capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})), cwd=cwd)


class ToolAssertions:
    """Mixin for unittest.TestCase."""

    def assert_one_line_error(self, result, status, *parts):
        """The tool ended with status and exactly one line on standard error holding every part;
        no traceback anywhere."""
        where = "stdout:\n%s\nstderr:\n%s" % (result.stdout[-3000:], result.stderr[-3000:])
        self.assertEqual(result.returncode, status, where)
        self.assertNotIn("Traceback", result.stdout + result.stderr, where)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, where)
        for part in parts:
            self.assertIn(part, lines[0], where)
        return lines[0]

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, "stdout:\n%s\nstderr:\n%s" % (
            result.stdout[-6000:], result.stderr[-3000:]))
        self.assertNotIn("Traceback", result.stderr)


def free_port():
    return rig.free_port()


def wait_for(predicate, timeout=WAIT, step=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def stop(proc, sig=signal.SIGINT, timeout=WAIT):
    """Sends sig to a running tool and returns its output (stdout, stderr) and status."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return out, err, proc.returncode


def start_serve(args, env=None):
    """Starts `rovendale_rig.py serve ARGS` with --listen 127.0.0.1:0 (a later --listen in args
    wins) and waits until it listens: (process, port, output lines read so far)."""
    proc = subprocess.Popen([sys.executable, RIG, "serve", "--listen", "127.0.0.1:0"] + args,
                            cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **(env or {})))
    lines = []
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        m = re.search(r"Waiting for the phone app on [\d.]+:(\d+)", line)
        if m:
            return proc, int(m.group(1)), lines
    out, err, _ = stop(proc)
    raise AssertionError("serve did not start listening:\n%s%s\n%s" % ("".join(lines), out,
                                                                         err))


def connect(port, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.settimeout(WAIT)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def read_lines_until(sock, predicate, timeout=WAIT):
    """Reads CR LF lines from sock until one satisfies predicate(bytes); returns all read."""
    buf, lines = b"", []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            data = sock.recv(4096)
        except socket.timeout:
            break
        if not data:
            break
        buf += data
        while b"\r\n" in buf:
            line, buf = buf.split(b"\r\n", 1)
            lines.append(line)
            if predicate(line):
                return lines
    raise AssertionError("no matching line; got %r" % lines)


def read_all_of(sock, wanted, timeout=WAIT):
    """Reads CR LF lines from sock until every line in wanted has come; returns all read."""
    missing = set(wanted)

    def seen(line):
        missing.discard(line)
        return not missing

    return read_lines_until(sock, seen, timeout)


# --------------------------------------------------------------------------------------------
# pcapng


class Packet:
    def __init__(self, interface, time_us, data, flags):
        self.interface, self.time_us, self.data, self.flags = interface, time_us, data, flags


def read_pcapng(path):
    """(link types of the interfaces, packets) of a little-endian pcapng file."""
    with open(path, "rb") as f:
        blob = f.read()
    links, packets, pos = [], [], 0
    while pos < len(blob):
        btype, blen = struct.unpack_from("<II", blob, pos)
        if blen < 12 or blen % 4 or pos + blen > len(blob):
            raise AssertionError("bad block length %d at %d" % (blen, pos))
        if struct.unpack_from("<I", blob, pos + blen - 4)[0] != blen:
            raise AssertionError("trailing block length differs at %d" % pos)
        body = blob[pos + 8:pos + blen - 4]
        if btype == 0x0A0D0D0A:
            assert struct.unpack_from("<I", body)[0] == 0x1A2B3C4D
        elif btype == 1:
            links.append(struct.unpack_from("<H", body)[0])
        elif btype == 6:
            iface, hi, lo, caplen, origlen = struct.unpack_from("<IIIII", body)
            data = body[20:20 + caplen]
            flags = None
            opt = 20 + caplen + (-caplen % 4)
            while opt + 4 <= len(body):
                code, olen = struct.unpack_from("<HH", body, opt)
                if code == 0:
                    break
                if code == 2:
                    flags = struct.unpack_from("<I", body, opt + 4)[0]
                opt += 4 + olen + (-olen % 4)
            packets.append(Packet(iface, (hi << 32) | lo, data, flags))
        pos += blen
    return links, packets


def ones_complement_ok(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total == 0xFFFF


class Segment:
    """A TCP/IPv4 packet taken apart (checksums verified by the caller's assertions)."""

    def __init__(self, packet):
        ip = packet
        ihl = (ip[0] & 0x0F) * 4
        self.ip_ok = ones_complement_ok(ip[:ihl])
        self.src = (socket.inet_ntoa(ip[12:16]), struct.unpack("!H", ip[ihl:ihl + 2])[0])
        self.dst = (socket.inet_ntoa(ip[16:20]), struct.unpack("!H", ip[ihl + 2:ihl + 4])[0])
        tcp = ip[ihl:struct.unpack("!H", ip[2:4])[0]]
        pseudo = ip[12:20] + struct.pack("!BBH", 0, 6, len(tcp))
        self.tcp_ok = ones_complement_ok(pseudo + tcp)
        self.seq, self.ack = struct.unpack("!II", tcp[4:12])
        self.flags = tcp[13]
        self.payload = tcp[(tcp[12] >> 4) * 4:]


# --------------------------------------------------------------------------------------------
# tshark

TSHARK = shutil.which("tshark")


def tshark(capture, *args):
    """tshark with the dissector on a capture; returns its standard output."""
    if TSHARK is None:
        raise AssertionError("tshark not found: install the Debian package tshark "
                             "(tools/install-deps.sh does)")
    out = subprocess.run([TSHARK, "-X", "lua_script:" + DISSECTOR, "-r", capture] + list(args),
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("tshark failed (%d): %s" % (out.returncode, out.stderr))
    lua_errors = [line for line in out.stderr.splitlines() if "Lua" in line or "lua" in line]
    if lua_errors:
        raise AssertionError("the dissector reported errors: %s" % lua_errors)
    return out.stdout


def tshark_fields(capture, fields, *args):
    """One dict per packet that has rovendale fields: field name -> list of values."""
    cmd = ["-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=|"]
    for name in fields:
        cmd += ["-e", name]
    rows = []
    for line in tshark(capture, *(cmd + list(args))).splitlines():
        values = line.split("\t")
        row = {name: (v.split("|") if v else []) for name, v in zip(fields, values)}
        rows.append(row)
    return rows
