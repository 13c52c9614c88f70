#!/usr/bin/env python3
"""Soak run: the daemon in the rig for a number of minutes under mixed traffic on all three
links (well-formed frames in every direction, random bytes and malformed frames, the phone's
local commands, the phone reconnecting and the aircraft dropping its connection), sampling the
daemon's resident memory, open descriptors and threads from /proc every 30 s.

Fails (exit status 1) on any sanitizer report, when the daemon ends, when its descriptors or
threads have grown at the end (compared with the first sample, both taken with the phone and
the aircraft connected and the links quiet), or when it no longer answers a version query and
relays in every direction at the end. Prints every sample and a summary line.

Usage: rig/soak.py --minutes M [--daemon PATH] [--sample-seconds S] [--seed SEED]
"""

import argparse
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "tests"))
import rovendale_rig as rig  # noqa: E402
# The storm's pieces of trouble for a text link and for the serial line.
from relay_robustness_test import serial_junk, text_junk  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                   "ERROR: LeakSanitizer")
WAIT = 20.0

FW_QUERY = rig.build_frame(0x6E, 0x06, b"\x01")
FW_REPLY = rig.build_frame(0x6E, 0x06, b"\x01T3W70715")
# Local commands of the phone that the soak sends besides the version query: the progress
# query, a transmit power and the SSIDs (through the configuration tool stand-in).
LOCAL_COMMANDS = (FW_QUERY, rig.build_frame(0x6E, 0x07, b"\x02"),
                  rig.build_frame(0x6E, 0xD2, b"\x03"), rig.build_frame(0x6E, 0x21, b"\x04\x14"),
                  rig.build_frame(0x6E, 0xD1, b"\x05"))


def sample(pid):
    """Resident memory (KiB), open descriptors and threads of the process, from /proc."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return {"rss_kib": rss, "fds": fds, "threads": threads}


def forget(peer):
    with peer.received.cond:
        peer.received.frames.clear()


def frame(route, ftype, k):
    """A well-formed frame whose payload text holds no "B5" pair."""
    return rig.build_frame(route, ftype, bytes(0x40 | ((k + i) % 10) for i in range(12)))


class Soak:
    def __init__(self, r, seed, deadline):
        self.r = r
        self.seed = seed
        self.deadline = deadline
        self.failures = []
        self.sent = {"phone": 0, "air": 0, "mcu": 0, "phone_reconnects": 0, "air_drops": 0}

    def running(self):
        return time.monotonic() < self.deadline and self.r.daemon.running()

    def send(self, sock, data):
        sock.settimeout(2.0)
        sock.sendall(data)

    def phone_traffic(self, rnd):
        r = self.r
        last_reconnect = time.monotonic()
        while self.running():
            sock = r.phone.sock
            if sock is None or time.monotonic() - last_reconnect > rnd.uniform(3, 8):
                r.phone.disconnect()
                r.phone.connect(timeout=5)
                last_reconnect = time.monotonic()
                self.sent["phone_reconnects"] += 1
                continue
            pick = rnd.random()
            if pick < 0.4:
                data = rig.to_text(frame(0x61, 0x10, rnd.randrange(100)))
            elif pick < 0.5:
                data = rig.to_text(rnd.choice(LOCAL_COMMANDS))
            else:
                data = text_junk(rnd)
            try:
                self.send(sock, data)
                self.sent["phone"] += 1
            except OSError:
                r.phone.disconnect()
            time.sleep(rnd.random() * 0.01)

    def air_traffic(self, rnd):
        r = self.r
        while self.running():
            if rnd.random() < 0.003:
                r.air.drop_connection()
                self.sent["air_drops"] += 1
            sock = r.air.sock
            data = rig.to_text(frame(0x63, 0x20, rnd.randrange(100))) if rnd.random() < 0.5 \
                else text_junk(rnd)
            try:
                if sock is not None:
                    self.send(sock, data)
                    self.sent["air"] += 1
            except OSError:
                pass
            time.sleep(rnd.random() * 0.01)

    def mcu_traffic(self, rnd):
        r = self.r
        os.set_blocking(r.mcu.master, False)
        try:
            while self.running():
                data = frame(0x6E, 0x30, rnd.randrange(100)) if rnd.random() < 0.5 \
                    else serial_junk(rnd)
                while data and self.running():
                    try:
                        data = data[os.write(r.mcu.master, data):]
                    except BlockingIOError:
                        time.sleep(0.01)
                    except OSError as e:
                        self.failures.append("mcu write: %s" % e)
                        return
                self.sent["mcu"] += 1
                time.sleep(rnd.random() * 0.02)
        finally:
            os.set_blocking(r.mcu.master, True)

    def forgetful(self):
        """Keeps the peers' records of received frames short over a long run."""
        while self.running():
            time.sleep(5)
            for peer in (self.r.phone, self.r.air, self.r.mcu):
                forget(peer)

    def run(self):
        bodies = (self.phone_traffic, self.air_traffic, self.mcu_traffic)
        threads = [threading.Thread(target=body, args=(random.Random("%s-%d" % (self.seed, k)),))
                   for k, body in enumerate(bodies)]
        threads.append(threading.Thread(target=self.forgetful))
        for t in threads:
            t.daemon = True
            t.start()
        return threads


def retry_until(send, peer, wanted):
    """Sends until the wanted frame arrives (the traffic may have left half a frame in a
    buffer); returns whether it did."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        send()
        if peer.wait_for_frame(lambda f: f == wanted, timeout=1.0) is not None:
            return True
    return False


def quiet_and_connected(r):
    """Brings the phone connected afresh, the aircraft connected (the daemon reconnects within
    a second of a drop) and the daemon answering: the state in which samples are compared.
    Returns what did not come about, or None."""
    r.phone.disconnect()
    time.sleep(0.3)
    if not r.phone.connect(timeout=WAIT):
        return "the phone cannot connect"
    deadline = time.monotonic() + WAIT
    while r.air.sock is None and time.monotonic() < deadline:
        time.sleep(0.1)
    if r.air.sock is None:
        return "the daemon does not connect to the aircraft"
    forget(r.phone)
    if not retry_until(lambda: r.phone.send_text(b"\r\n" + rig.to_text(FW_QUERY)), r.phone,
                       FW_REPLY):
        return "the daemon does not answer a version query"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, required=True)
    ap.add_argument("--daemon", help="the daemon binary (default: as the rig finds it)")
    ap.add_argument("--sample-seconds", type=float, default=30.0)
    ap.add_argument("--seed", default=None)
    args = ap.parse_args()
    seed = args.seed or str(random.randrange(1 << 30))
    print("soak: %.1f min, seed %s, daemon %s" % (args.minutes, seed,
                                                  args.daemon or "(the rig's)"), flush=True)

    problems = []
    r = rig.Rig(debug=False, binary=args.daemon)
    try:
        r.wait_start_commands(timeout=WAIT)
        missing = quiet_and_connected(r)
        if missing:
            raise rig.RigError("at the start: %s" % missing)
        pid = r.daemon.pid
        time.sleep(1.0)
        first = sample(pid)
        print("sample 0 s (quiet, before traffic): %s" % first, flush=True)
        samples = [first]

        start = time.monotonic()
        soak = Soak(r, seed, start + args.minutes * 60)
        threads = soak.run()
        next_sample = start + args.sample_seconds
        while soak.running():
            time.sleep(min(1.0, max(0.0, next_sample - time.monotonic())))
            if time.monotonic() >= next_sample and r.daemon.running():
                s = sample(pid)
                samples.append(s)
                print("sample %.0f s: %s, sent so far %s" % (time.monotonic() - start, s,
                                                            soak.sent), flush=True)
                next_sample += args.sample_seconds
        for t in threads:
            t.join(timeout=30)
        problems += soak.failures
        if not r.daemon.running():
            problems.append("the daemon ended during the soak: %s" % r.daemon.status_text())
        else:
            # Back to the first sample's state: descriptors and threads must be where they were.
            missing = quiet_and_connected(r)
            if missing:
                problems.append("at the end: %s" % missing)
            last = sample(pid)
            for _ in range(10):
                if last["fds"] <= first["fds"] and last["threads"] <= first["threads"]:
                    break
                time.sleep(0.5)  # a connection being replaced closes a moment later
                last = sample(pid)
            print("sample end (quiet): %s" % last, flush=True)
            samples.append(last)
            if last["fds"] > first["fds"]:
                problems.append("descriptors grew from %d to %d" % (first["fds"], last["fds"]))
            if last["threads"] > first["threads"]:
                problems.append("threads grew from %d to %d" % (first["threads"],
                                                                last["threads"]))
            checks = (
                ("phone -> aircraft", lambda: r.phone.send_frame(frame(0x61, 0x10, 1)), r.air,
                 frame(0x61, 0x10, 1)),
                ("aircraft -> phone", lambda: r.air.send_text(
                    b"\r\n" + rig.to_text(frame(0x63, 0x20, 2))), r.phone, frame(0x63, 0x20, 2)),
                ("MCU -> phone", lambda: r.mcu.send(frame(0x6E, 0x30, 3)), r.phone,
                 frame(0x6E, 0x30, 3)),
                ("phone -> MCU", lambda: r.phone.send_frame(frame(0x62, 0x11, 4)), r.mcu,
                 frame(0x62, 0x11, 4)),
            )
            for name, send, peer, wanted in checks:
                if not retry_until(send, peer, wanted):
                    problems.append("%s relay lost after the soak" % name)
        rss = [s["rss_kib"] for s in samples]
        print("soak summary: %.1f min, %d samples, RSS %d -> %d KiB (max %d), descriptors %d -> "
              "%d, threads %d -> %d, sent %s" % (
                  args.minutes, len(samples), rss[0], rss[-1], max(rss), samples[0]["fds"],
                  samples[-1]["fds"], samples[0]["threads"], samples[-1]["threads"], soak.sent),
              flush=True)
    except rig.RigError as e:
        problems.append(str(e))
    finally:
        r.close()
        errors = "".join(r.daemon.stderr)
        for mark in SANITIZER_MARKS:
            if mark in errors:
                problems.append("sanitizer report:\n" + errors[-6000:])
                break
    if problems:
        print("soak FAILED:\n  " + "\n  ".join(problems), flush=True)
        return 1
    print("soak passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
