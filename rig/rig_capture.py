"""Traffic capture of a rig run as a pcapng file that Wireshark and tshark read.

The rig is an endpoint of every link, so it records what its peers send and receive rather
than sniffing:

  - interface 0, link type RAW (101, IPv4 packets): each TCP link (phone and aircraft) as a TCP
    connection between its real addresses and ports, with a three-way handshake, one segment
    per send or receive, sequence and acknowledgement numbers that follow the bytes, and a
    closing FIN exchange;
  - interface 1, link type USER0 (147): the serial link to the MCU. Each packet is one
    direction byte (0: module to MCU, 1: MCU to module) followed by the bytes of one write or
    one read, as they were; the packet's direction flag says the same (outbound, inbound).

Packets are written and flushed as they happen, so the file is whole also after an interrupt.
tools/wireshark/rovendale.lua dissects the frames in both.
"""

import random
import socket
import struct
import threading
import time

LINKTYPE_RAW = 101
LINKTYPE_USER0 = 147
IF_TCP, IF_SERIAL = 0, 1
TO_MCU, FROM_MCU = 0, 1

_SYN, _FIN, _PSH, _ACK = 0x02, 0x01, 0x08, 0x10
_SEGMENT_MAX = 32768
_EPB_INBOUND, _EPB_OUTBOUND = 1, 2


def _pad4(data):
    return data + b"\x00" * (-len(data) % 4)


def _option(code, value):
    return struct.pack("<HH", code, len(value)) + _pad4(value)


def _block(block_type, body):
    length = 12 + len(body)
    return struct.pack("<II", block_type, length) + body + struct.pack("<I", length)


def _ones_sum(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def _checksum(data):
    return ~_ones_sum(data) & 0xFFFF


class Capture:
    """A pcapng file being written; thread-safe."""

    def __init__(self, path):
        self.path = path
        self.packets = 0
        self._lock = threading.Lock()
        self._ip_id = random.randrange(1 << 16)
        self._file = open(path, "wb")
        shb = struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)
        shb += _option(4, b"rovendale simulation rig") + _option(0, b"")
        self._file.write(_block(0x0A0D0D0A, shb))
        for linktype, name, text in (
                (LINKTYPE_RAW, b"tcp", b"phone and aircraft links (text frames)"),
                (LINKTYPE_USER0, b"serial", b"MCU serial link: direction byte, then the bytes")):
            idb = struct.pack("<HHI", linktype, 0, 0)
            idb += _option(2, name) + _option(3, text) + _option(0, b"")
            self._file.write(_block(1, idb))
        self._file.flush()

    def _write(self, interface, data, flags=None):
        """Writes one packet stamped now; the caller holds the lock."""
        if self._file is None:
            return
        usec = int(time.time() * 1e6)
        body = struct.pack("<IIIII", interface, usec >> 32, usec & 0xFFFFFFFF, len(data),
                           len(data)) + _pad4(data)
        if flags is not None:
            body += _option(2, struct.pack("<I", flags)) + _option(0, b"")
        self._file.write(_block(6, body))
        self._file.flush()
        self.packets += 1

    def serial(self, direction, data):
        """Bytes on the serial link: TO_MCU (written by the module) or FROM_MCU."""
        if not data:
            return
        with self._lock:
            self._write(IF_SERIAL, bytes([direction]) + bytes(data),
                        _EPB_OUTBOUND if direction == TO_MCU else _EPB_INBOUND)

    def tcp_open(self, client, server):
        """A TCP connection between (address, port) pairs: writes the handshake and returns
        the stream to record its data and its end on."""
        return TcpStream(self, client, server)

    def _ip_packet(self, src, dst, seq, ack, flags, payload):
        tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                          5 << 4, flags, 65535, 0, 0) + payload
        s, d = socket.inet_aton(src[0]), socket.inet_aton(dst[0])
        pseudo = s + d + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
        self._ip_id = (self._ip_id + 1) & 0xFFFF
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), self._ip_id, 0x4000, 64, 6,
                         0, s, d)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        return ip + tcp

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None


class TcpStream:
    """One captured TCP connection; keeps each side's next sequence number."""

    def __init__(self, capture, client, server):
        self.capture = capture
        self.ends = (tuple(client), tuple(server))
        self.next = [random.randrange(1 << 32), random.randrange(1 << 32)]
        self.open = True
        with capture._lock:
            self._segment(0, _SYN, b"", ack=0)
            self.next[0] += 1
            self._segment(1, _SYN | _ACK, b"")
            self.next[1] += 1
            self._segment(0, _ACK, b"")

    def _segment(self, side, flags, payload, ack=None):
        other = 1 - side
        packet = self.capture._ip_packet(self.ends[side], self.ends[other], self.next[side],
                                         self.next[other] if ack is None else ack, flags, payload)
        self.capture._write(IF_TCP, packet)

    def data(self, from_client, data):
        side = 0 if from_client else 1
        with self.capture._lock:
            if not self.open:
                return
            for k in range(0, len(data), _SEGMENT_MAX):
                part = bytes(data[k:k + _SEGMENT_MAX])
                self._segment(side, _PSH | _ACK, part)
                self.next[side] += len(part)

    def close(self, by_client):
        """The end of the connection, closed first by the client or by the server."""
        side = 0 if by_client else 1
        with self.capture._lock:
            if not self.open:
                return
            self.open = False
            self._segment(side, _FIN | _ACK, b"")
            self.next[side] += 1
            self._segment(1 - side, _FIN | _ACK, b"")
            self.next[1 - side] += 1
            self._segment(side, _ACK, b"")
